// The plain text form of a thought collection: thoughts one after another,
// with a line holding only "%" between two thoughts (the last "%" may be
// missing). Text is UTF-8 and is stored as code page 437.
//
// Importing turns each thought into one ThoughtRecord or into a refusal that
// names the line and the reason; exporting writes a record back in the same
// form. Exporting what importing made, and importing that again, gives the
// same records byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "store/thought_store.h"

namespace quipwell::keeper {

// The width of the ADD form's fields, to which --wrap re-flows a thought
// unless it is given a width (at most a record line's 70).
inline constexpr int kWrapWidth = 70;

// Bounds on what one thought may hold in memory while it is read. Anything
// beyond cannot fit a record in any case; it is refused, not kept.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
inline constexpr std::size_t kMaxThoughtBytes = 256 * 1024;

struct ImportOptions {
  bool wrap = false;       // re-flow a thought that does not fit as it stands
  bool raw = false;        // the bytes are code page 437 already, not UTF-8
  bool strict = false;     // refuse typographic characters instead of their ASCII forms
  int width = kWrapWidth;  // of --wrap's lines, 1 to 70
  // Re-flowing was turned off (import --no-wrap), so a refusal names that,
  // not --wrap.
  bool no_wrap = false;
};

// What import changed in the thoughts it accepted, for its summary.
struct ImportNotes {
  long ascii_forms = 0;           // typographic characters given their ASCII form
  long leading_blank_lines = 0;   // blank lines dropped before a thought's text
  long reflowed = 0;              // thoughts re-flowed to fit
  long overstruck_lines = 0;      // lines whose overstrike was resolved
};

// One line of the input as read, without its line feed (a CR before it is
// still there). `truncated` when the line was longer than kMaxLineBytes and
// only its start is kept.
struct SourceLine {
  long number = 0;  // from 1
  std::string bytes;
  bool truncated = false;
};

// Why a thought was not imported, and on which input line.
// Why a thought was refused, as import's summary counts it.
enum class RefusalKind : std::uint8_t {
  TooManyLines,      // more than a record's 9 lines, re-flowed or not
  LineTooLong,       // a line over 70 characters, not re-flowed
  ControlCharacter,  // or a character that would be stored as a control byte
  NoCodePage437Form,
  InvalidUtf8,
  TooLarge,          // a line or a thought beyond what is read of it
};
inline constexpr std::size_t kRefusalKinds = 6;

struct Refusal {
  long line = 0;
  std::string reason;
  RefusalKind kind = RefusalKind::TooManyLines;
};

using ThoughtOutcome = std::variant<store::ThoughtRecord, Refusal>;

// Splits the lines of one input into thoughts at the "%" lines, turns each
// thought into a record or a refusal and hands that outcome, in input
// order, to the sink; an empty thought (no line with anything but blanks)
// is skipped, and blank lines before a thought's text are dropped. Feed
// every line in order, then call Finish(). Only the thought being read is
// held; what the accepted thoughts changed is summed up in notes().
class ThoughtCollector {
 public:
  using Sink = std::function<void(const ThoughtOutcome&)>;
  ThoughtCollector(ImportOptions options, Sink sink) : options_(options), sink_(std::move(sink)) {}

  // `bytes` without its line feed; line 1 may begin with a byte order mark.
  void AddLine(long number, std::string_view bytes, bool truncated);
  void Finish();
  const ImportNotes& notes() const { return notes_; }

 private:
  void EndThought();
  void Hold(long number, std::string_view bytes, bool truncated);

  ImportOptions options_;
  ImportNotes notes_;
  Sink sink_;
  std::vector<SourceLine> lines_;  // the first used_ are the thought's
  std::size_t used_ = 0;
  std::size_t bytes_ = 0;
  bool started_ = false;
  bool oversized_ = false;
  long first_line_ = 0;
  long blank_run_ = 0;       // blank lines not yet held, from line blank_from_
  long blank_from_ = 0;
  long leading_blanks_ = 0;  // blank lines before the thought's text
  ThoughtOutcome outcome_;   // of the last thought, its memory reused
};

// One line of input text as code page 437: UTF-8 decoded and put in
// Unicode's composed form (NFC), so that "e" and a combining acute accent
// are stored as the one character they show; or, raw, taken as it is. Tabs
// are expanded to blanks at every eighth column, trailing blanks removed.
// A typographic character without a code page 437 form (curly quotes,
// dashes, the ellipsis, unusual spaces) is given its ASCII form and counted,
// unless `strict`. `error` names the first character that cannot be stored.
struct DecodedLine {
  std::string text;
  std::string error;    // empty when the line can be stored
  RefusalKind error_kind = RefusalKind::ControlCharacter;
  long ascii_forms = 0;
};
DecodedLine DecodeLine(std::string_view bytes, bool raw, bool strict = false);
// The same into `line`, whose strings keep their memory from one line to
// the next.
void DecodeLineInto(std::string_view bytes, bool raw, bool strict, DecodedLine& line);

// A character as refusals name it: itself in quotes and its code point, or,
// where it must not be shown, its code point and name.
std::string DescribeCharacter(char32_t character);

// The ASCII form of a typographic character that has no code page 437
// form, or "" when it has none: quotation marks, dashes, the ellipsis,
// spaces and the like (Unicode's punctuation and space characters whose
// compatibility form, with look-alikes lumped together, is plain ASCII).
std::string AsciiForm(char32_t character);

// True when `bytes` hold a character of two or more bytes in valid UTF-8:
// text that --raw would store byte by byte, most likely by mistake.
bool HoldsMultiByteUtf8(std::string_view bytes);

// The export form of a record: its lines in UTF-8 without trailing blanks,
// trailing empty lines left out, then the "%" line. A line that would read
// "%" alone keeps one trailing blank, so it is not taken for a separator.
std::string ExportThought(const store::ThoughtRecord& record);
// The same appended to `out`, from a record's 630 bytes where they lie,
// followed by kReadSlack readable bytes (RecordScan gives them so).
// Returns true when the record is clean: nothing RecordProblems would name.
bool AppendExportForm(std::string& out, const char* record);

// What makes a stored record one that import would refuse: a blank first
// line, or a control byte (00h-1Fh) that the menu file would carry as a
// control code. Empty when there is nothing to say.
std::vector<std::string> RecordProblems(const store::ThoughtRecord& record);

}  // namespace quipwell::keeper
