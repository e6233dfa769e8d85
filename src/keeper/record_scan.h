// Fast passes over every record of the data file, for list, export, find
// and check: large reads into one buffer, each record handed over where it
// lies, and the code page 437 to UTF-8 step done by table. A million
// thoughts are 630 MB, so what is done per record decides the time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "store/thought_store.h"

namespace quipwell::keeper {

// Bytes that may be read past a text or a record, and written past a
// result, by the conversions below (which copy whole lines of 70 bytes and
// ten more from anywhere in a line); RecordScan's records have them after
// the last one.
inline constexpr std::size_t kReadSlack = 80;

// The whole records of an open data file, in order. The records are those
// of the size at the start: a file that shrinks below them meanwhile is a
// CollectionRefusal naming `name`.
class RecordScan {
 public:
  RecordScan(const platform::File& file, std::string name);
  std::int64_t count() const { return count_; }

  // The next record's 630 bytes (followed by at least kReadSlack readable
  // bytes), valid until the next call; nullptr at the end. `n` is its
  // number, from 1.
  const char* Next(std::int64_t& n) {
    if (at_ == end_ && !Fill()) return nullptr;
    const char* record = buffer_.data() + at_;
    at_ += store::kRecordSize;
    n = ++number_;
    return record;
  }

 private:
  bool Fill();

  const platform::File& file_;
  std::string name_;
  std::int64_t count_ = 0;
  std::int64_t number_ = 0;
  std::int64_t read_ = 0;  // records read so far
  std::vector<char> buffer_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
};

// The export form of every record of `file` (see WriteExportForm), in
// order, handed to `write` in blocks; `unclean` is told of each record
// whose form is not clean, with its number and its 630 bytes, before the
// block that holds it. The records are those of the size at the start; a
// file that shrinks below them meanwhile is a CollectionRefusal naming
// `name`. A large collection is read and converted by two threads, a block
// each in turn, so that the copy out of the page cache and the conversion
// take half as long; the blocks are written in order, by the calling thread.
void ExportForms(const platform::File& file, const std::string& name,
                 const std::function<void(std::string_view)>& write,
                 const std::function<void(std::int64_t n, const char* record)>& unclean);

// The UTF-8 form of a code page 437 text appended to `out`: printable
// ASCII as it is, eight bytes at a time where it can, other bytes by table.
void AppendCp437AsUtf8(std::string& out, std::string_view text);
// The same written at `w`, which has room for 3 bytes a byte and
// kReadSlack more; `text` may be read up to kReadSlack bytes past its end.
// Returns the end of what was written.
// `control`, when given, gets a non-zero bit for every byte below 20h met.
char* WriteCp437AsUtf8(char* w, const char* text, std::size_t size, unsigned* control = nullptr);

// The most bytes the export form of one record takes: every byte three
// in UTF-8, a kept blank and a line end for each line, and the "%" line.
inline constexpr std::size_t kExportFormMax =
    3 * store::kRecordSize + 2 * store::kLinesPerRecord + 2;

// The export form of a record (its lines in UTF-8 without trailing blanks,
// trailing empty lines left out, a line of "%" alone given one blank, then
// the "%" line) written at `w`, which has room for kExportFormMax bytes and
// kReadSlack more; the record's 630 bytes are followed by kReadSlack
// readable ones. Returns the end of what was written; `clean` tells whether
// the record holds nothing RecordProblems would name.
// A record without control bytes, the usual kind, is taken in one sweep of
// sixteen bytes at a time; the others go line by line.
char* WriteExportForm(char* w, const char* record, bool& clean);
// The same, line by line: what WriteExportForm does for records with
// control bytes, and the measure its quick sweep is held to.
char* WriteExportFormByLine(char* w, const char* record, bool& clean);
#ifdef __SSE2__
// The quick sweep sixteen bytes at a time, which WriteExportForm uses where
// the processor has no wider one.
char* WriteExportForm16(char* w, const char* record, bool& clean);
#endif

// The length of a stored line without its trailing blanks; byte 0, which
// shows as a blank, counts as one.
// `zero`, when given, is set when a zero byte was among the blanks cut.
inline std::size_t TrimmedLength(const char* line, std::size_t length, bool* zero = nullptr) {
#ifdef __SSE2__
  // Sixteen at a time from the end, to the last byte that is no blank.
  const __m128i blank = _mm_set1_epi8(' ');
  while (length >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + length - 16));
    const unsigned others = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, blank))) & 0xFFFFu;
    if (others != 0) {
      length = length - 16 + static_cast<std::size_t>(32 - __builtin_clz(others));
      break;
    }
    length -= 16;
  }
#else
  constexpr std::uint64_t kBlanks = 0x2020202020202020ULL;
  while (length >= 8) {
    std::uint64_t word;
    std::memcpy(&word, line + length - 8, 8);
    if (word != kBlanks) break;
    length -= 8;
  }
#endif
  while (length > 0 && (line[length - 1] == ' ' || line[length - 1] == '\0')) {
    if (zero != nullptr && line[length - 1] == '\0') *zero = true;
    --length;
  }
  return length;
}

// The length of a text without its trailing blanks (zero bytes stay).
inline std::size_t SpacesTrimmedLength(const char* text, std::size_t length) {
#ifdef __SSE2__
  const __m128i blank = _mm_set1_epi8(' ');
  while (length >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + length - 16));
    const unsigned others = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, blank))) & 0xFFFFu;
    if (others != 0) return length - 16 + static_cast<std::size_t>(32 - __builtin_clz(others));
    length -= 16;
  }
#endif
  while (length > 0 && text[length - 1] == ' ') --length;
  return length;
}

// True when a record has nothing that RecordProblems would name: text on
// its first line and no control byte.
bool RecordIsClean(const char* record);

}  // namespace quipwell::keeper
