// quipdat dedupe [--dry-run]: later copies of a thought removed in one
// rewrite, each named with the thought it copies. The check reads the whole
// collection once to find them and once more to name them, both before the
// writers' lock, and once more under it to write it anew.
#include <cstdint>
#include <string>
#include <vector>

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
    Out("No thought is there twice; " + platform::QuoteName(paths.data) + " is unchanged.\n");
    return kExitOk;
  }
  // The copies are named before the writers' lock is taken, from what was
  // read: a reader of this output that is slow holds up no other writer,
  // and one that leaves early ends the command by SIGPIPE before anything
  // changed. Which records go is kept as one bit each.
  OutputBuffer out;
  std::vector<std::uint64_t> copies(static_cast<std::size_t>((count + 63) / 64));
  const auto is_copy = [&](std::int64_t n) {
    return n <= count && (copies[static_cast<std::size_t>((n - 1) / 64)] >> ((n - 1) % 64) & 1) != 0;
  };
  ForEachRecord(data, [&](std::int64_t n, const store::ThoughtRecord& record) {
    if (n > count) return;  // appended meanwhile: not looked at
    const std::int64_t first = digests.FirstCopy(record) + 1;
    if (first == n) return;
    copies[static_cast<std::size_t>((n - 1) / 64)] |= std::uint64_t{1} << ((n - 1) % 64);
    out.text() += "thought " + std::to_string(n) + " is a copy of thought " + std::to_string(first) + "\n";
    out.MaybeFlush();
  });
  if (options.dry_run) {
    out.text() += "Would remove " + Plural(removing, "thought") + "; " + platform::QuoteName(paths.data) + " would hold " +
                  Plural(count - removing, "thought") + ". Nothing was changed (--dry-run).\n";
    return kExitOk;
  }
  out.Flush();

  // Under the lock: the collection must be the one the copies were named
  // in (records appended meanwhile are kept, and keep their numbers).
  const RewriteOutcome outcome = FilterRecords(
      paths.data,
      [&](const platform::File& locked, std::int64_t now) {
        return OnlyAppendedTo(seen, IdentityOf(locked), now) ? std::string() : ChangedMeanwhile(paths.data);
      },
      [&](std::int64_t n, store::ThoughtRecord& record) {
        if (!is_copy(n)) return true;
        // Read again under the lock, a named copy must still be one.
        if (digests.FirstCopy(record) + 1 == n) throw CollectionRefusal{"", ChangedMeanwhile(paths.data)};
        return false;
      });
  if (!outcome.refused.empty()) throw CollectionRefusal{"", outcome.refused};
  out.text() += "Removed " + Plural(removing, "thought") + "; " + platform::QuoteName(paths.data) + " holds " +
                Plural(outcome.count, "thought") + ".\n";
  out.Flush();
  Warning(paths.data, outcome.warning);
  return kExitOk;
}

}  // namespace quipwell::quipdat
