// quipdat dedupe [--dry-run]: later copies of a thought removed in one
// rewrite, each named with the thought it copies. The check reads the whole
// collection once to find them, and once more to write it anew (or, in a
// dry run, to name them).
#include <string>

#include "quipdat/command_line.h"
#include "keeper/record_digests.h"
#include "keeper/record_scan.h"
#include "keeper/rewrite.h"

namespace quipwell::quipdat {

int Dedupe(const Options& options, const CollectionPaths& paths, Ending&) {
  const platform::File data = OpenData(paths);
  const DataIdentity seen = IdentityOf(data);
  const std::int64_t count = seen.size / store::kRecordSize;

  // The digests of every record (16 bytes each) are all that is held; the
  // copies are found again, in order, as the records go by once more.
  RecordDigests digests;
  ForEachRecord(data, [&](std::int64_t n, const store::ThoughtRecord& record) {
    digests.Add(record, static_cast<std::uint32_t>(n - 1));
  });
  digests.Seal();
  const std::int64_t removing = digests.LaterCopies(0);
  if (removing == 0) {
    Out("No thought is there twice; " + QuoteName(paths.data) + " is unchanged.\n");
    return kExitOk;
  }
  OutputBuffer out;
  // True, after saying so, when record n is a later copy.
  const auto copy = [&](std::int64_t n, const store::ThoughtRecord& record) {
    if (n > count) return false;  // appended meanwhile: not looked at
    const std::int64_t first = digests.FirstCopy(record) + 1;
    if (first == n) return false;
    out.text() += "thought " + std::to_string(n) + " is a copy of thought " + std::to_string(first) + "\n";
    out.MaybeFlush();
    return true;
  };
  if (options.dry_run) {
    ForEachRecord(data, [&](std::int64_t n, const store::ThoughtRecord& record) { copy(n, record); });
    out.text() += "Would remove " + Plural(removing, "thought") + "; " + QuoteName(paths.data) + " would hold " +
                  Plural(count - removing, "thought") + ". Nothing was changed (--dry-run).\n";
    return kExitOk;
  }

  // A refusal or failure unwinds through `out`, which writes what was
  // named before the refusal is said.
  const RewriteOutcome outcome = FilterRecords(
      paths.data,
      [&](const platform::File& locked, std::int64_t now) {
        return OnlyAppendedTo(seen, IdentityOf(locked), now) ? std::string() : ChangedMeanwhile(paths.data);
      },
      [&](std::int64_t n, store::ThoughtRecord& record) { return !copy(n, record); });
  if (!outcome.refused.empty()) {
    out.Flush();
    throw CollectionRefusal{"", outcome.refused};
  }
  out.text() += "Removed " + Plural(removing, "thought") + "; " + QuoteName(paths.data) + " holds " +
                Plural(outcome.count, "thought") + ".\n";
  out.Flush();
  Warning(paths.data, outcome.warning);
  return kExitOk;
}

}  // namespace quipwell::quipdat
