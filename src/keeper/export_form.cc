// A record in the export form, as fast as the processor allows: code page
// 437 to UTF-8 by table, eight bytes at a time where they are plain ASCII,
// and whole lines swept sixteen or thirty-two bytes at a time.
#include "keeper/record_scan.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "platform/cp437.h"

namespace quipwell::keeper {

namespace {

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

char* WriteExportFormByLine(char* w, const char* record, bool& clean) {
  std::size_t lengths[store::kLinesPerRecord];
  bool zero = false;
  unsigned control = 0;
  int last = 0;
  for (int k = 0; k < store::kLinesPerRecord; ++k) {
    lengths[k] = TrimmedLength(record + k * store::kLineLength, store::kLineLength, &zero);
    if (lengths[k] > 0) last = k + 1;
  }
  for (int k = 0; k < last; ++k) {
    const char* line = record + k * store::kLineLength;
    w = WriteCp437AsUtf8(w, line, lengths[k], &control);
    if (lengths[k] == 1 && line[0] == '%') *w++ = ' ';
    *w++ = '\n';
  }
  *w++ = '%';
  *w++ = '\n';
  clean = lengths[0] > 0 && !zero && control == 0 && record[0] != '\0';
  return w;
}

#ifdef __SSE2__
namespace {

static_assert(store::kRecordSize == 630 && store::kLineLength == 70 && store::kLinesPerRecord == 9);

// One bit a byte of a line: bytes 0-63 in `low`, 64-69 in `high`.
struct LineBits {
  std::uint64_t low;
  std::uint64_t high;
};
// A line's blanks, and its bytes that are not printable ASCII.
struct LineSweep {
  LineBits blank;
  LineBits other;
};

// A line's 70 bytes and ten more from `from` to `to`, whatever the length
// that counts: the same work for every line, and no branch to guess.
__attribute__((always_inline)) inline void CopyLine(char* to, const char* from) { std::memcpy(to, from, 80); }

// The lines of a record without control bytes, from what was found in
// each; bytes not printable ASCII go by table.
__attribute__((always_inline)) inline char* WriteSweptLines(char* w, const char* record, const LineSweep* lines,
                                                            bool& clean) {
  // Each line's length without trailing blanks, from the last byte that
  // is none; lines after the last that has any are left out.
  std::size_t lengths[store::kLinesPerRecord];
  int last = 0;
#pragma GCC unroll 9
  for (int k = 0; k < store::kLinesPerRecord; ++k) {
    const std::uint64_t text_low = ~lines[k].blank.low;
    const std::uint64_t text_high = ~lines[k].blank.high & 0x3F;
    lengths[k] = text_high != 0 ? 128 - static_cast<std::size_t>(std::countl_zero(text_high))
                                : 64 - static_cast<std::size_t>(std::countl_zero(text_low));
    last = lengths[k] > 0 ? k + 1 : last;
  }
  for (int k = 0; k < last; ++k) {
    const char* line = record + k * store::kLineLength;
    const std::size_t length = lengths[k];
    // The whole line as it is; then each byte that is not printable ASCII
    // (past the length all are blanks) is written by table and the rest
    // of the line again after it.
    CopyLine(w, line);
    std::size_t extra = 0;
    for (std::uint64_t odd = lines[k].other.low; odd != 0; odd &= odd - 1) {
      const auto at = static_cast<std::size_t>(std::countr_zero(odd));
      const auto byte = static_cast<unsigned char>(line[at]);
      std::memcpy(w + at + extra, kUtf8.bytes[byte], 4);
      extra += kUtf8.length[byte] - 1u;
      CopyLine(w + at + extra + 1, line + at + 1);
    }
    for (std::uint64_t odd = lines[k].other.high & 0x3F; odd != 0; odd &= odd - 1) {
      const auto at = 64 + static_cast<std::size_t>(std::countr_zero(odd));
      const auto byte = static_cast<unsigned char>(line[at]);
      std::memcpy(w + at + extra, kUtf8.bytes[byte], 4);
      extra += kUtf8.length[byte] - 1u;
      CopyLine(w + at + extra + 1, line + at + 1);
    }
    w += length + extra;
    if (length == 1 && line[0] == '%') *w++ = ' ';
    *w++ = '\n';
  }
  *w++ = '%';
  *w++ = '\n';
  clean = lengths[0] > 0;
  return w;
}

// Sixteen bytes at `at`: their blanks and their bytes that are not
// printable ASCII as bits, and their control bytes added to `control`.
inline void Sweep16(const char* at, __m128i& control, std::uint64_t& blanks, std::uint64_t& others) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  // Signed, bytes from 80h up are below 20h too; a control byte is one of
  // those without its top bit.
  const __m128i low = _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
  control = _mm_or_si128(control, _mm_andnot_si128(bytes, low));
  blanks = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' '))));
  others = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(low, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7F)))));
}

}  // namespace

// Each line swept sixteen bytes at a time; the last sixteen read are the
// line's bytes 54-69, of which the first ten were taken already. A record
// with a control byte goes line by line instead.
char* WriteExportForm16(char* w, const char* record, bool& clean) {
  LineSweep lines[store::kLinesPerRecord];
  __m128i control = _mm_setzero_si128();
  for (int k = 0; k < store::kLinesPerRecord; ++k) {
    const char* line = record + k * store::kLineLength;
    std::uint64_t b[5];
    std::uint64_t o[5];
#pragma GCC unroll 4
    for (int part = 0; part < 4; ++part) Sweep16(line + 16 * part, control, b[part], o[part]);
    Sweep16(line + 54, control, b[4], o[4]);
    lines[k].blank = {b[0] | (b[1] << 16) | (b[2] << 32) | (b[3] << 48), b[4] >> 10};
    lines[k].other = {o[0] | (o[1] << 16) | (o[2] << 32) | (o[3] << 48), o[4] >> 10};
  }
  if (_mm_movemask_epi8(control) != 0) return WriteExportFormByLine(w, record, clean);
  return WriteSweptLines(w, record, lines, clean);
}

namespace {

#if defined(__GNUC__) && defined(__x86_64__)
#define QUIPWELL_SWEEP32 1

// LZCNT is asked of the processor itself: not every compiler knows it as a
// feature name for __builtin_cpu_supports.
bool CpuHasLzcnt() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 5)) != 0;
}

// Thirty-two bytes at `at`, as Sweep16 does sixteen.
__attribute__((target("avx2"), always_inline)) inline void Sweep32(const char* at, __m256i& control,
                                                                   std::uint64_t& blanks, std::uint64_t& others) {
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i low = _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), bytes);
  control = _mm256_or_si256(control, _mm256_andnot_si256(bytes, low));
  blanks = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(' '))));
  others = static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_or_si256(low, _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(0x7F)))));
}

// The same, thirty-two bytes at a time, on processors that can: bytes
// 0-31, 32-63 and 38-69 of each line.
__attribute__((target("avx2,bmi,lzcnt"))) char* WriteExportForm32(char* w, const char* record, bool& clean) {
  LineSweep lines[store::kLinesPerRecord];
  __m256i control = _mm256_setzero_si256();
  for (int k = 0; k < store::kLinesPerRecord; ++k) {
    const char* line = record + k * store::kLineLength;
    std::uint64_t b[3];
    std::uint64_t o[3];
    Sweep32(line, control, b[0], o[0]);
    Sweep32(line + 32, control, b[1], o[1]);
    Sweep32(line + 38, control, b[2], o[2]);
    lines[k].blank = {b[0] | (b[1] << 32), b[2] >> 26};
    lines[k].other = {o[0] | (o[1] << 32), o[2] >> 26};
  }
  if (_mm256_movemask_epi8(control) != 0) return WriteExportFormByLine(w, record, clean);
  return WriteSweptLines(w, record, lines, clean);
}
#endif

}  // namespace
#endif

char* WriteExportForm(char* w, const char* record, bool& clean) {
#ifdef QUIPWELL_SWEEP32
  static const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && CpuHasLzcnt();
  if (wide) return WriteExportForm32(w, record, clean);
#endif
#ifdef __SSE2__
  return WriteExportForm16(w, record, clean);
#else
  return WriteExportFormByLine(w, record, clean);
#endif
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

}  // namespace quipwell::keeper
