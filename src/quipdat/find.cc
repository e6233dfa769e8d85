// quipdat find [-i] [-F] [-n] PATTERN: the thoughts with a line that
// matches, every line taken exactly as export writes it (UTF-8, trailing
// blanks and trailing empty lines left out). PATTERN is a PCRE2 regular
// expression, compiled to machine code by its JIT where the system allows;
// -F takes it as a fixed string and -i folds case as Unicode does. The
// exit status is grep's: 0 found, 1 none, 2 an error.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <pcre2.h>

#include "platform/cp437.h"
#include "quipdat/command_line.h"
#include "quipdat/commands.h"

namespace quipwell::quipdat {

namespace {

constexpr int kFound = 0;
constexpr int kNoneFound = 1;
constexpr int kFindError = 2;

// The UTF-8 form of every code page 437 byte, looked up instead of decoded.
struct Utf8Table {
  Utf8Table() {
    for (int byte = 0; byte < 256; ++byte) {
      std::string text;
      platform::AppendUtf8(text, platform::Cp437ToUnicode(static_cast<std::uint8_t>(byte)));
      length[byte] = static_cast<std::uint8_t>(text.size());
      std::memcpy(bytes[byte], text.data(), text.size());
    }
  }
  char bytes[256][4];
  std::uint8_t length[256];
};

class Matcher {
 public:
  Matcher(const std::string& pattern, const Options& options) : caseless_(options.ignore_case) {
    // The pattern itself is checked as UTF-8. With UTF, caseless matching
    // folds every character as Unicode does; UCP gives \w, \d and the POSIX
    // classes their Unicode meaning too (a literal has no classes).
    std::uint32_t flags = PCRE2_UTF;
    if (options.ignore_case) flags |= PCRE2_CASELESS;
    flags |= options.fixed ? PCRE2_LITERAL : PCRE2_UCP;
    int code = 0;
    PCRE2_SIZE offset = 0;
    compiled_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &code, &offset,
                              nullptr);
    if (compiled_ == nullptr) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(code, message, sizeof message);
      error_ = "find: the pattern is not valid at character " + std::to_string(offset + 1) + ": " +
               reinterpret_cast<const char*>(message);
      return;
    }
    jit_ = pcre2_jit_compile(compiled_, PCRE2_JIT_COMPLETE) == 0;
    data_ = pcre2_match_data_create(1, nullptr);
    // A printable ASCII literal can only match where its bytes stand in the
    // record as they are; records without them are passed over unread.
    literal_ = options.fixed && !pattern.empty() &&
               std::all_of(pattern.begin(), pattern.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    if (literal_) {
      needle_ = pattern;
      if (caseless_) {
        for (char& c : needle_) c = Lower(c);
      }
    }
  }
  ~Matcher() {
    pcre2_match_data_free(data_);
    pcre2_code_free(compiled_);
  }
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  const std::string& error() const { return error_; }

  bool Matches(const store::ThoughtRecord& record) {
    if (literal_ && !MayHold(record)) return false;
    // The export form's lines: trailing blanks cut, trailing empty lines
    // dropped, "%" alone written "% ".
    int last = store::kLinesPerRecord;
    std::size_t ends[store::kLinesPerRecord];
    for (int k = 0; k < store::kLinesPerRecord; ++k) {
      const char* line = record.bytes.data() + k * store::kLineLength;
      std::size_t end = store::kLineLength;
      while (end > 0 && line[end - 1] == ' ') --end;
      ends[k] = end;
    }
    while (last > 0 && ends[last - 1] == 0) --last;
    for (int k = 0; k < last; ++k) {
      const char* line = record.bytes.data() + k * store::kLineLength;
      std::size_t end = ends[k];
      text_.clear();
      for (std::size_t i = 0; i < end; ++i) {
        const auto byte = static_cast<std::uint8_t>(line[i]);
        text_.append(kUtf8.bytes[byte], kUtf8.length[byte]);
      }
      if (text_ == "%") text_ += ' ';
      if (MatchesLine(text_)) return true;
    }
    return false;
  }

 private:
  static char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

  bool MayHold(const store::ThoughtRecord& record) const {
    const char* bytes = record.bytes.data();
    if (!caseless_) return ::memmem(bytes, store::kRecordSize, needle_.data(), needle_.size()) != nullptr;
    char lowered[store::kRecordSize];
    for (std::size_t i = 0; i < store::kRecordSize; ++i) lowered[i] = Lower(bytes[i]);
    return ::memmem(lowered, store::kRecordSize, needle_.data(), needle_.size()) != nullptr;
  }

  bool MatchesLine(const std::string& line) {
    const auto subject = reinterpret_cast<PCRE2_SPTR>(line.data());
    const int result = jit_ ? pcre2_jit_match(compiled_, subject, line.size(), 0, 0, data_, nullptr)
                            : pcre2_match(compiled_, subject, line.size(), 0, PCRE2_NO_UTF_CHECK, data_, nullptr);
    if (result >= 0) return true;
    if (result != PCRE2_ERROR_NOMATCH) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(result, message, sizeof message);
      match_error_ = reinterpret_cast<const char*>(message);
    }
    return false;
  }

 public:
  const std::string& match_error() const { return match_error_; }

 private:
  static inline const Utf8Table kUtf8{};
  bool caseless_;
  bool jit_ = false;
  bool literal_ = false;
  std::string needle_;
  pcre2_code* compiled_ = nullptr;
  pcre2_match_data* data_ = nullptr;
  std::string text_;
  std::string error_;
  std::string match_error_;
};

}  // namespace

int Find(const Options& options, const CollectionPaths& paths) {
  Matcher matcher(options.operands[1], options);
  if (!matcher.error().empty()) {
    Error(matcher.error());
    return kFindError;
  }
  std::optional<platform::File> data = OpenData(paths);
  if (!data) return kFindError;
  const ListFormat format(FileBytes(*data) / store::kRecordSize);
  bool found = false;
  try {
    ForEachRecord(*data, [&](std::int64_t n, const store::ThoughtRecord& record) {
      if (!matcher.Matches(record)) return;
      found = true;
      Out(options.numbers_only ? std::to_string(n) + "\n" : format.Line(n, record));
    });
  } catch (const CollectionRefusal& refusal) {
    Error(Refused(refusal));
    return kFindError;
  } catch (const FatalFailure& failure) {
    SystemError(paths.data, failure);
    return kFindError;
  }
  if (!matcher.match_error().empty()) {
    Error("find: matching failed: " + matcher.match_error());
    return kFindError;
  }
  return found ? kFound : kNoneFound;
}

}  // namespace quipwell::quipdat
