#include "quipdat/record_scan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "platform/cp437.h"
#include "quipdat/collection.h"

namespace quipwell::quipdat {

namespace {

constexpr std::size_t kRecordsPerRead = 416;  // 262,080 bytes

struct Utf8Table {
  Utf8Table() {
    for (int byte = 0; byte < 256; ++byte) {
      std::string text;
      platform::AppendUtf8(text, platform::Cp437ToUnicode(static_cast<std::uint8_t>(byte)));
      length[byte] = static_cast<std::uint8_t>(text.size());
      std::memcpy(bytes[byte], text.data(), text.size());
    }
  }
  alignas(1024) char bytes[256][4] = {};
  std::uint8_t length[256] = {};
};

const Utf8Table kUtf8;

// Whether any of the eight bytes of `word` is below 20h, or above 7Eh:
// the usual bit tricks, which hold for bounds up to 80h.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
inline std::uint64_t AnyBelow20(std::uint64_t word) { return (word - 0x20 * kOnes) & ~word & kHigh; }
inline std::uint64_t AnyAbove7E(std::uint64_t word) { return ((word + (0x7F - 0x7E) * kOnes) | word) & kHigh; }

}  // namespace

RecordScan::RecordScan(const platform::File& file, std::string name)
    : file_(file), name_(std::move(name)), count_(FileBytes(file) / store::kRecordSize),
      buffer_(kRecordsPerRead * store::kRecordSize + kReadSlack) {}

bool RecordScan::Fill() {
  if (read_ == count_) return false;
  const auto records = static_cast<std::size_t>(std::min<std::int64_t>(count_ - read_, kRecordsPerRead));
  const std::size_t want = records * store::kRecordSize;
  const std::size_t got =
      platform::ReadAt(file_, buffer_.data(), want, read_ * store::kRecordSize, platform::FileKind::Record);
  if (got < want) {
    // Cut short by someone else while we read: what was counted at the
    // start is no longer there, and a result without it would lie.
    const std::int64_t now = (read_ * store::kRecordSize + static_cast<std::int64_t>(got)) / store::kRecordSize;
    throw CollectionRefusal{name_, "shrank from " + std::to_string(count_) + " to " + std::to_string(now) +
                                       " thoughts while it was read"};
  }
  read_ += static_cast<std::int64_t>(records);
  at_ = 0;
  end_ = want;
  return true;
}

char* WriteCp437AsUtf8(char* w, const char* text, std::size_t size, unsigned* control) {
  unsigned low = 0;
  std::size_t i = 0;
#ifdef __SSE2__
  // Sixteen bytes at a time (reading up to 15 past the end, which the
  // caller allows): stored as they are, then the writer moves on to the
  // first byte that is not printable ASCII, which the table gives.
  const __m128i below = _mm_set1_epi8(0x1F);
  const __m128i above = _mm_set1_epi8(0x7F);
  while (i < size) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), bytes);
    const __m128i printable = _mm_and_si128(_mm_cmpgt_epi8(bytes, below), _mm_cmplt_epi8(bytes, above));
    const std::size_t left = size - i;
    const unsigned within = left >= 16 ? 0xFFFFu : (1u << left) - 1;
    const unsigned others = (static_cast<unsigned>(_mm_movemask_epi8(printable)) ^ 0xFFFFu) & within;
    if (others == 0) {
      const std::size_t step = left >= 16 ? 16 : left;
      w += step;
      i += step;
      continue;
    }
    const auto skip = static_cast<std::size_t>(__builtin_ctz(others));
    w += skip;
    i += skip;
    const auto byte = static_cast<unsigned char>(text[i++]);
    low |= byte < 0x20;
    std::memcpy(w, kUtf8.bytes[byte], 4);
    w += kUtf8.length[byte];
  }
#endif
  while (i < size) {
    if (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, text + i, 8);
      if ((AnyBelow20(word) | AnyAbove7E(word)) == 0) {
        std::memcpy(w, &word, 8);
        w += 8;
        i += 8;
        continue;
      }
    }
    const auto byte = static_cast<unsigned char>(text[i++]);
    if (byte >= 0x20 && byte < 0x7F) {
      *w++ = static_cast<char>(byte);
    } else {
      low |= byte < 0x20;
      std::memcpy(w, kUtf8.bytes[byte], 4);
      w += kUtf8.length[byte];
    }
  }
  if (control != nullptr) *control |= low;
  return w;
}

void AppendCp437AsUtf8(std::string& out, std::string_view text) {
  char converted[3 * 256 + kReadSlack];
  char source[256 + kReadSlack];
  while (!text.empty()) {
    const std::size_t take = std::min<std::size_t>(text.size(), 256);
    std::memcpy(source, text.data(), take);
    const char* end = WriteCp437AsUtf8(converted, source, take);
    out.append(converted, static_cast<std::size_t>(end - converted));
    text.remove_prefix(take);
  }
}

bool RecordIsClean(const char* record) {
  std::size_t first = store::kLineLength;
  while (first > 0 && record[first - 1] == ' ') --first;
  if (first == 0) return false;
  std::size_t i = 0;
#ifdef __SSE2__
  // A byte below 20h is one that the unsigned minimum with 1Fh leaves as it is.
  const __m128i bound = _mm_set1_epi8(0x1F);
  __m128i control = _mm_setzero_si128();
  for (; i + 16 <= store::kRecordSize; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(record + i));
    control = _mm_or_si128(control, _mm_cmpeq_epi8(_mm_min_epu8(bytes, bound), bytes));
  }
  if (_mm_movemask_epi8(control) != 0) return false;
#endif
  std::uint64_t low = 0;
  for (; i + 8 <= store::kRecordSize; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, record + i, 8);
    low |= AnyBelow20(word);
  }
  for (; i < store::kRecordSize; ++i) low |= static_cast<unsigned char>(record[i]) < 0x20;
  return low == 0;
}

void OutputBuffer::Flush() {
  if (text_.empty()) return;
  std::fwrite(text_.data(), 1, text_.size(), stdout);
  std::fflush(stdout);
  text_.clear();
}

}  // namespace quipwell::quipdat
