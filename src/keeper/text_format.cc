// Thoughts in the "%"-separated text form: lines gathered into thoughts,
// re-flowed where asked, converted into records; and a record written back
// in that form.
#include "keeper/text_format.h"
#include "platform/quoting.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <utf8proc.h>

#include "platform/cp437.h"
#include "keeper/messages.h"
#include "keeper/record_scan.h"
#include "keeper/reflow.h"

namespace quipwell::keeper {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kSeparator = "%";

// Serves the re-flowed path, whose caller has checked that there are at most nine lines; a tenth
// would be dropped here without a word. Missing lines are set from an empty view, so that SetLine
// is called for every line of the record.
store::ThoughtRecord RecordOf(const std::vector<std::string>& lines) {
  store::ThoughtRecord record;
  for (int k = 1; k <= store::kLinesPerRecord; ++k) {
    store::SetLine(record, k, static_cast<std::size_t>(k) <= lines.size() ? lines[k - 1] : std::string_view());
  }
  return record;
}

// Called where options.wrap is false, so the width to suggest is the default kWrapWidth, not
// options.width.
std::string WrapHint(const ImportOptions& options) {
  return options.no_wrap ? " (without --no-wrap the thought is re-flowed)"
                         : " (--wrap re-flows the thought to " + std::to_string(kWrapWidth) + " columns)";
}

}  // namespace

namespace {

// The lines of a thought as they are decoded, kept from one thought to the
// next so that their memory is reused.
struct DecodedThought {
  // Grows and is not cleared, in step with numbers and attributions, which share its index. The
  // first `used` entries belong to the current thought; later ones are leftovers of longer
  // thoughts.
  std::vector<DecodedLine> lines;
  std::vector<long> numbers;
  std::vector<char> attributions;  // of each line: see IsAttribution
  std::string resolved;            // a line's bytes with its overstrike resolved
  std::size_t used = 0;
};

// The record of the decoded lines from `first` on, written into `outcome`
// (in place, where it holds a record already).
void RecordOfDecoded(const DecodedThought& thought, std::size_t first, ThoughtOutcome& outcome) {
  // The caller must have checked the limits: at most nine lines from `first` on, each at most 70
  // bytes. A longer line would make the padding length below wrap around and write past the
  // record.
  auto* record = std::get_if<store::ThoughtRecord>(&outcome);
  if (record == nullptr) record = &outcome.emplace<store::ThoughtRecord>();
  char* at = record->bytes.data();
  for (std::size_t k = first; k < thought.used; ++k) {
    const std::string& text = thought.lines[k].text;
    std::memcpy(at, text.data(), text.size());
    std::memset(at + text.size(), ' ', store::kLineLength - text.size());
    at += store::kLineLength;
  }
  // Blanks for the lines the thought does not have: after two lines, 630 - 140 = 490 bytes.
  std::memset(at, ' ', static_cast<std::size_t>(record->bytes.data() + store::kRecordSize - at));
}

// The outcome of one thought into `outcome`; false for an empty thought.
bool ConvertLines(const SourceLine* lines, std::size_t count, const ImportOptions& options, ImportNotes* notes,
                  ThoughtOutcome& outcome) {
  static thread_local DecodedThought thought;
  thought.used = 0;
  std::size_t first = 0;  // the first line with text
  long ascii_forms = 0;
  long overstrikes = 0;   // lines
  for (std::size_t i = 0; i < count; ++i) {
    const SourceLine& line = lines[i];
    // One bad line refuses the whole thought, and the first one met is the one named. The counts
    // so far are locals, so a refused thought adds nothing to the notes.
    if (line.truncated) {
      outcome = Refusal{line.number, "line is longer than " + std::to_string(kMaxLineBytes) + " bytes",
                        RefusalKind::TooLarge};
      return true;
    }
    if (thought.used == thought.lines.size()) {
      thought.lines.emplace_back();
      thought.numbers.push_back(0);
      thought.attributions.push_back(0);
    }
    DecodedLine& text = thought.lines[thought.used];
    std::string_view bytes = line.bytes;
    // The line is copied before its overstrike is resolved, because the source line is const.
    // `bytes` then points into `resolved`, which holds until the next line with a backspace.
    if (bytes.find('\b') != std::string_view::npos) {
      thought.resolved.assign(bytes);
      if (ResolveOverstrike(thought.resolved, !options.raw)) ++overstrikes;
      bytes = thought.resolved;
    }
    thought.attributions[thought.used] = IsAttribution(bytes, !options.raw) ? 1 : 0;
    DecodeLineInto(bytes, options.raw, options.strict, text);
    if (!text.error.empty()) {
      outcome = Refusal{line.number, text.error, text.error_kind};
      return true;
    }
    // Blank lines before the text are no part of the thought.
    if (thought.used == first && text.text.empty()) {
      // AddLine holds back lines of blanks and tabs, but one with just a CR still gets here and
      // decodes to nothing. `first` and `used` move together until text is met; the skipped
      // entries keep stale numbers, which nothing reads.
      ++first;
      ++thought.used;
      continue;
    }
    ascii_forms += text.ascii_forms;
    thought.numbers[thought.used++] = line.number;
  }
  while (thought.used > first && thought.lines[thought.used - 1].text.empty()) --thought.used;
  // `outcome` still holds the previous thought's result here, so the caller must not pass it on.
  if (thought.used == first) return false;
  const long first_number = thought.numbers[first];
  const auto accepted = [&](bool reflowed = false) {
    if (notes != nullptr) {
      notes->overstruck_lines += overstrikes;
      notes->reflowed += reflowed ? 1 : 0;
      notes->ascii_forms += ascii_forms;
      notes->leading_blank_lines += first_number - lines[0].number;
    }
    return true;
  };

  const std::size_t used = thought.used - first;
  // thought.used stands for "no line is too long".
  std::size_t too_long = thought.used;
  for (std::size_t k = first; k < thought.used && too_long == thought.used; ++k) {
    if (thought.lines[k].text.size() > static_cast<std::size_t>(store::kLineLength)) too_long = k;
  }
  // A thought that fits is stored as it stands, even with --wrap.
  if (used <= store::kLinesPerRecord && too_long == thought.used) {
    RecordOfDecoded(thought, first, outcome);
    return accepted();
  }

  if (options.wrap) {
    std::vector<FlowLine> texts;
    texts.reserve(used);
    for (std::size_t k = first; k < thought.used; ++k) {
      texts.push_back({thought.lines[k].text, thought.attributions[k] != 0});
    }
    std::vector<std::string> wrapped = FitThought(texts, options.width, store::kLinesPerRecord);
    if (wrapped.size() <= store::kLinesPerRecord) {
      outcome = RecordOf(wrapped);
      return accepted(true);
    }
    outcome = Refusal{first_number, "thought needs " + Plural(wrapped.size(), "line") + " even when wrapped to " +
                                        std::to_string(options.width) + " columns; a record holds " +
                                        std::to_string(store::kLinesPerRecord),
                      RefusalKind::TooManyLines};
  } else if (too_long != thought.used) {
    // Width is reported before line count: twelve lines with one of 80 characters are refused for
    // that line.
    outcome = Refusal{thought.numbers[too_long], "line is " + Plural(thought.lines[too_long].text.size(), "character") +
                                                     " long; a record line holds " +
                                                     std::to_string(store::kLineLength) + WrapHint(options),
                      RefusalKind::LineTooLong};
  } else {
    outcome = Refusal{first_number, "thought has " + Plural(used, "line") + "; a record holds " +
                                        std::to_string(store::kLinesPerRecord) + WrapHint(options),
                      RefusalKind::TooManyLines};
  }
  return true;
}

}  // namespace

void ThoughtCollector::AddLine(long number, std::string_view bytes, bool truncated) {
  // In raw input these three bytes are ordinary code page 437 characters, so they stay.
  if (number == 1 && !options_.raw && bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
  std::string_view content = bytes;
  // The CR is cut for the comparison alone; "% " is still text.
  if (content.ends_with('\r')) content.remove_suffix(1);
  if (!truncated && content == kSeparator) {
    EndThought();
    return;
  }
  // A blank line starts a thought too, so a refusal for size may name a blank line as its first.
  if (!started_) {
    started_ = true;
    first_line_ = number;
  }
  // The rest of an oversized thought is passed over up to its "%" line.
  if (oversized_) return;
  // Blank lines are only counted until text follows them: those before the
  // text are dropped and those after it left out, so any number of them
  // costs no memory and makes no thought larger.
  if (!truncated && std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == ' ' || c == '\t'; })) {
    if (blank_run_ == 0) blank_from_ = number;
    ++blank_run_;
    return;
  }
  if (used_ == 0) {
    leading_blanks_ = blank_run_;
  } else {
    for (long k = 0; k < blank_run_ && !oversized_; ++k) Hold(blank_from_ + k, {}, false);
  }
  blank_run_ = 0;
  Hold(number, bytes, truncated);
}

void ThoughtCollector::Hold(long number, std::string_view bytes, bool truncated) {
  if (oversized_) return;
  // The extra byte stands for the line end, so that empty lines count too. Lines of 1000 bytes
  // cost 1001 each, and the 262nd passes the 262144 allowed.
  bytes_ += bytes.size() + 1;
  if (bytes_ > kMaxThoughtBytes) {
    oversized_ = true;
    lines_.clear();
    lines_.shrink_to_fit();
    used_ = 0;
    return;
  }
  // The lines of earlier thoughts are reused, memory and all.
  if (used_ == lines_.size()) lines_.emplace_back();
  SourceLine& line = lines_[used_++];
  line.number = number;
  line.bytes.assign(bytes);
  line.truncated = truncated;
}

void ThoughtCollector::EndThought() {
  // Tested first, because Hold has set used_ to 0 for an oversized thought, which would otherwise
  // pass for an empty one.
  if (oversized_) {
    sink_(Refusal{first_line_, "thought is larger than " + std::to_string(kMaxThoughtBytes / 1024) +
                                   " KiB; it cannot fit a record", RefusalKind::TooLarge});
  } else if (used_ > 0) {
    if (ConvertLines(lines_.data(), used_, options_, &notes_, outcome_)) {
      if (std::holds_alternative<store::ThoughtRecord>(outcome_)) notes_.leading_blank_lines += leading_blanks_;
      // The sink gets a reference to outcome_, which the next thought overwrites; it must copy
      // what it wants to keep.
      sink_(outcome_);
    }
  }
  // lines_ keeps its entries for reuse. A blank run still pending here came after the text and is
  // dropped.
  used_ = 0;
  bytes_ = 0;
  blank_run_ = 0;
  leading_blanks_ = 0;
  started_ = false;
  oversized_ = false;
}

void ThoughtCollector::Finish() {
  // After a closing "%" nothing is started, so no second outcome is given.
  if (started_) EndThought();
}

std::string ExportThought(const store::ThoughtRecord& record) {
  // The record's own array ends at 630 bytes, while AppendExportForm needs kReadSlack readable
  // bytes after them; the copy supplies these as zeros.
  char padded[store::kRecordSize + kReadSlack] = {};
  std::memcpy(padded, record.bytes.data(), store::kRecordSize);
  std::string out;
  AppendExportForm(out, padded);
  return out;
}

bool AppendExportForm(std::string& out, const char* record) {
  char text[kExportFormMax + kReadSlack];
  bool clean = false;
  // `end` marks where the form stops; what lies after it in the buffer is not appended.
  const char* end = WriteExportForm(text, record, clean);
  out.append(text, static_cast<std::size_t>(end - text));
  return clean;
}

}  // namespace quipwell::keeper
