// quipdat dedupe [--dry-run]: later copies of a thought removed in one
// rewrite, each named with the thought it copies. The check reads the whole
// collection once to find them, and once more to write it anew.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "quipdat/command_line.h"
#include "quipdat/commands.h"
#include "quipdat/record_digests.h"
#include "quipdat/rewrite.h"

namespace quipwell::quipdat {

int Dedupe(const Options& options, const CollectionPaths& paths) {
  std::optional<platform::File> data = OpenData(paths);
  if (!data) return kExitProblem;
  const DataIdentity seen = IdentityOf(*data);
  const std::int64_t count = seen.size / store::kRecordSize;

  RecordDigests digests;
  ForEachRecord(*data, [&](std::int64_t n, const store::ThoughtRecord& record) {
    digests.Add(record, static_cast<std::uint32_t>(n - 1));
  });
  digests.Seal();
  // (copy, original), both numbered from 1, in the order of the copies.
  std::vector<std::pair<std::int64_t, std::int64_t>> copies;
  digests.ForEachCopy([&](std::uint32_t copy, std::uint32_t first) { copies.emplace_back(copy + 1, first + 1); });
  std::sort(copies.begin(), copies.end());

  if (copies.empty()) {
    Out("No thought is there twice; " + paths.data + " is unchanged.\n");
    return kExitOk;
  }
  std::string report;
  for (const auto& [copy, first] : copies) {
    report += (options.dry_run ? "Would remove thought " : "Removed thought ") + std::to_string(copy) +
              ", a copy of thought " + std::to_string(first) + "\n";
  }
  const auto removed = static_cast<std::int64_t>(copies.size());
  if (options.dry_run) {
    Out(report + paths.data + " would hold " + Plural(count - removed, "thought") +
        ". Nothing was changed (--dry-run).\n");
    return kExitOk;
  }

  RewriteOutcome outcome;
  try {
    auto next = copies.begin();
    outcome = FilterRecords(
        paths.data,
        [&](const platform::File& locked, std::int64_t now) {
          return OnlyAppendedTo(seen, IdentityOf(locked), now) ? std::string() : ChangedMeanwhile(paths.data);
        },
        [&](std::int64_t n, store::ThoughtRecord&) {
          if (next != copies.end() && next->first == n) {
            ++next;
            return false;
          }
          return true;
        });
  } catch (const CollectionRefusal& refusal) {
    Error(Refused(refusal, "nothing removed"));
    return kExitProblem;
  } catch (const FatalFailure& failure) {
    SystemError(paths.data, failure, "nothing removed");
    return kExitProblem;
  }
  if (!outcome.refused.empty()) {
    Error(outcome.refused + "; nothing removed");
    return kExitProblem;
  }
  Out(report + paths.data + " holds " + Plural(outcome.count, "thought") + ".\n");
  Warning(paths.data, outcome.warning);
  return kExitOk;
}

}  // namespace quipwell::quipdat
