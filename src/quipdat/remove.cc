// quipdat remove [--dry-run] N...: several thoughts and ranges in one
// rewrite. The numbers mean the collection as the command found it; when
// another program changed it before the lock was taken, nothing is removed.
#include <string>

#include "quipdat/command_line.h"
#include "keeper/rewrite.h"

namespace quipwell::quipdat {

namespace {

// Two neighbours are written out and longer runs get a dash: the ranges 1-1, 3-4 and 6-9 give "1,
// 3, 4, 6-9".
std::string NumbersText(const std::vector<ThoughtRange>& merged) {
  std::string text;
  for (const ThoughtRange& range : merged) {
    if (!text.empty()) text += ", ";
    text += std::to_string(range.first);
    if (range.last > range.first) text += (range.last == range.first + 1 ? ", " : "-") + std::to_string(range.last);
  }
  return text;
}

}  // namespace

int Remove(const Options& options, const CollectionPaths& paths, Ending& ending) {
  const std::vector<ThoughtRange> ranges = NumberOperands(options);
  const platform::File data = OpenData(paths);
  const DataIdentity seen = IdentityOf(data);
  // The count comes from the same identity that is compared under the lock later, so the numbers
  // checked here belong to that state of the file. The division leaves out a partial record at the
  // end.
  const std::int64_t count = seen.size / store::kRecordSize;
  RequireAllThere(ranges, count, paths, ending);
  const std::vector<ThoughtRange> merged = Merged(ranges);
  const std::int64_t removing = CountOf(merged);
  const std::string which = (removing == 1 ? "thought " : "thoughts ") + NumbersText(merged);
  // A dry run ends before RemoveRanges, after the same checks of the numbers, and works out the
  // remaining count from the file as first seen.
  if (options.dry_run) {
    Out("Would remove " + which + "; " + platform::QuoteName(paths.data) + " would hold " + Plural(count - removing, "thought") +
        ". Nothing was changed (--dry-run).\n");
    return kExitOk;
  }
  const RewriteOutcome outcome = RemoveRanges(paths.data, merged, [&](const platform::File& locked, std::int64_t now) {
    // An empty string lets the rewrite go on; a text comes back in `outcome.refused` and is thrown
    // below. Thoughts merely appended meanwhile do not shift the earlier numbers, so they are no
    // reason to refuse.
    return OnlyAppendedTo(seen, IdentityOf(locked), now) ? std::string() : ChangedMeanwhile(paths.data);
  });
  if (!outcome.refused.empty()) throw CollectionRefusal{"", outcome.refused};
  // The count is the one the rewrite reports, not `count - removing`, which would miss thoughts
  // appended since the first look.
  std::string text = "Removed " + which + "; " + platform::QuoteName(paths.data) + " holds " + Plural(outcome.count, "thought") + ".\n";
  if (outcome.tail_bytes > 0) {
    text += "The " + Plural(outcome.tail_bytes, "byte") + " of a partial thought at its end were left out.\n";
  }
  if (outcome.count == 0) {
    text += "quipwell stops with \"QUIPWELL.DAT Not Found! Aborting!\" until a thought is added.\n";
  }
  Out(text);
  Warning(paths.data, outcome.warning);
  return kExitOk;
}

}  // namespace quipwell::quipdat
