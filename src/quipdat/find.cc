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
#include "keeper/record_scan.h"

namespace quipwell::quipdat {

namespace {

constexpr int kFound = 0;
constexpr int kNoneFound = 1;
constexpr int kFindError = 2;

class Matcher {
 public:
  Matcher(const std::string& pattern, const Options& options) : caseless_(options.ignore_case) {
    // The pattern itself is checked as UTF-8. With UTF, caseless matching
    // folds every character as Unicode does; UCP gives \w, \d and the POSIX
    // classes their Unicode meaning too (a literal has no classes).
    std::uint32_t flags = PCRE2_UTF;
    if (options.ignore_case) flags |= PCRE2_CASELESS;
    flags |= options.fixed ? PCRE2_LITERAL : PCRE2_UCP;
    // A fixed string longer than the longest line can be never matches: it
    // is not compiled at all (the engine has a limit of its own).
    if (options.fixed && ValidUtf8(pattern) && pattern.size() > LongestLineBytes()) {
      never_ = true;
      return;
    }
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
    // A pattern may refuse the JIT ((*NO_JIT)), and the JIT may fail to
    // compile it: only code it made is run by the JIT's matcher.
    std::size_t jit_size = 0;
    jit_ = pcre2_jit_compile(compiled_, PCRE2_JIT_COMPLETE) == 0 &&
           pcre2_pattern_info(compiled_, PCRE2_INFO_JITSIZE, &jit_size) == 0 && jit_size > 0;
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

  // `record`: the 630 bytes of a record.
  bool Matches(const char* record) {
    if (never_) return false;
    if (literal_ && !MayHold(record)) return false;
    // The export form's lines: trailing blanks cut, trailing empty lines
    // dropped, "%" alone written "% ".
    std::size_t lengths[store::kLinesPerRecord];
    int last = 0;
    for (int k = 0; k < store::kLinesPerRecord; ++k) {
      lengths[k] = TrimmedLength(record + k * store::kLineLength, store::kLineLength);
      if (lengths[k] > 0) last = k + 1;
    }
    for (int k = 0; k < last; ++k) {
      const char* line = record + k * store::kLineLength;
      text_.clear();
      AppendCp437AsUtf8(text_, std::string_view(line, lengths[k]));
      if (text_ == "%") text_ += ' ';
      if (MatchesLine(text_)) return true;
    }
    return false;
  }

 private:
  // The most UTF-8 bytes a line of a record can have as export writes it.
  static std::size_t LongestLineBytes() {
    std::size_t widest = 0;
    for (int byte = 0; byte < 256; ++byte) {
      widest = std::max(widest, platform::Cp437ToUtf8(std::string(1, static_cast<char>(byte))).size());
    }
    return widest * store::kLineLength;
  }

  static bool ValidUtf8(const std::string& text) {
    platform::Utf8Decoder decoder;
    for (const char c : text) {
      const auto status = decoder.Feed(static_cast<std::uint8_t>(c)).status;
      if (status == platform::Utf8Decoder::Status::Invalid || status == platform::Utf8Decoder::Status::Broken) {
        return false;
      }
    }
    return !decoder.Pending();
  }

  static char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

  bool MayHold(const char* bytes) const {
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
  bool caseless_;
  bool jit_ = false;
  bool never_ = false;  // a fixed string no line can hold
  bool literal_ = false;
  std::string needle_;
  pcre2_code* compiled_ = nullptr;
  pcre2_match_data* data_ = nullptr;
  std::string text_;
  std::string error_;
  std::string match_error_;
};

}  // namespace

int Find(const Options& options, const CollectionPaths& paths, Ending&) {
  Matcher matcher(options.operands[1], options);
  if (!matcher.error().empty()) {
    Error(matcher.error());
    return kFindError;
  }
  const platform::File data = OpenData(paths);
  bool found = false;
  {
    RecordScan scan(data, paths.data);
    const ListFormat format(scan.count());
    OutputBuffer out;
    std::int64_t n = 0;
    while (const char* record = scan.Next(n)) {
      if (!matcher.Matches(record)) continue;
      found = true;
      if (options.numbers_only) {
        out.text() += std::to_string(n);
        out.text() += '\n';
      } else {
        format.Append(out.text(), n, record);
      }
      out.MaybeFlush();
    }
  }
  if (!matcher.match_error().empty()) {
    Error("find: matching failed: " + matcher.match_error());
    return kFindError;
  }
  return found ? kFound : kNoneFound;
}

}  // namespace quipwell::quipdat
