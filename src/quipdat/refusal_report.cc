/*
 * Tallies refused thoughts by kind while printing the early ones, then words the totals. Refuse
 * feeds both the running total, which decides what is printed, and the count for each kind, from
 * which Summary builds its sentences through Phrase. EndShown and Summary only read these counts,
 * so they belong after the last Refuse.
 */
#include "quipdat/refusal_report.h"

#include <algorithm>
#include <vector>

#include "quipdat/command_line.h"
#include "keeper/messages.h"

namespace quipwell::quipdat {

namespace {

// What the refused thoughts are, after "that", for one (`one`) or more.
std::string Phrase(RefusalKind kind, int width, bool one) {
  // Returns a std::string, so that the literals after it can be joined with +.
  const auto verb = [one](const char* singular, const char* plural) { return std::string(one ? singular : plural); };
  switch (kind) {
    case RefusalKind::TooManyLines:
      return width > 0 ? verb("needs", "need") + " more than 9 lines even when re-flowed to " + std::to_string(width) +
                             " columns"
                       : verb("has", "have") + " more than 9 lines (leave out --no-wrap to re-flow)";
    case RefusalKind::LineTooLong:
      return verb("has", "have") + " a line of more than 70 characters (leave out --no-wrap to re-flow)";
    case RefusalKind::ControlCharacter:
      return verb("holds", "hold") + " a control character";
    case RefusalKind::NoCodePage437Form:
      return verb("holds", "hold") + " a character with no code page 437 form";
    case RefusalKind::InvalidUtf8:
      return verb("is", "are") + " not valid UTF-8";
    case RefusalKind::TooLarge:
      return verb("is", "are") + " far too large for a record";
  }
  return {};
}

}  // namespace

void RefusalReport::Refuse(std::string_view label, long line, RefusalKind kind, std::string_view reason) {
  // The total is tested before it grows: the 20th refusal sees 19 and is printed, the 21st sees 20
  // and is only counted.
  if (all_ || total_ < kShownRefusals) {
    Diagnostic(std::string(label) + ":" + std::to_string(line) + ": " + std::string(reason));
  }
  ++total_;
  // The kind is used as an index, so its values must stay within 0 to kRefusalKinds - 1.
  ++counts_[static_cast<std::size_t>(kind)];
}

void RefusalReport::EndShown() const {
  // With 23 refusals and no `all_`, 20 were printed and the line reports 3.
  if (all_ || total_ <= kShownRefusals) return;
  Diagnostic("... and " + std::to_string(total_ - kShownRefusals) + " more refused; --all shows them");
}

std::string RefusalReport::Summary() const {
  std::vector<std::size_t> kinds;
  for (std::size_t k = 0; k < kRefusalKinds; ++k) {
    if (counts_[k] > 0) kinds.push_back(k);
  }
  // Kinds with equal counts keep the order of their enum values, which makes the summary the same
  // from run to run.
  std::stable_sort(kinds.begin(), kinds.end(), [&](std::size_t a, std::size_t b) { return counts_[a] > counts_[b]; });
  std::string summary;
  for (const std::size_t k : kinds) {
    summary += "Refused " + Plural(counts_[k], "thought") + " that " + Phrase(static_cast<RefusalKind>(k), width_, counts_[k] == 1) +
               ".\n";
  }
  return summary;
}

}  // namespace quipwell::quipdat
