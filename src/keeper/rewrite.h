// Rewrites of QUIPWELL.DAT that keep, drop or change many records in one
// pass: bulk removal, dedupe and replacing one thought. Each takes the
// collection lock, lets the command confirm that the collection is still
// the one it looked at, and then writes the new file through ReplaceFile,
// so a crash leaves the old or the new collection and nothing in between.
// A lock that cannot be had is a CollectionRefusal; a failed file operation
// ends the command through Fail().
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "keeper/thought_numbers.h"
#include "store/thought_store.h"

namespace quipwell::keeper {

// What identifies the data file as a command saw it: the same file, not
// appended to, truncated or rewritten since.
struct DataIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const DataIdentity&, const DataIdentity&) = default;
};
DataIdentity IdentityOf(const platform::File& file);

// True when the file `now` (holding `count` records) is the one `seen`
// described, at most with records appended: every number still means the
// thought it meant. Removals and rewrites always make a new file.
bool OnlyAppendedTo(const DataIdentity& seen, const DataIdentity& now, std::int64_t count);

// Why a rewrite refuses when the collection at `data` changed since the
// command read it.
std::string ChangedMeanwhile(const std::string& data);

// Under the lock: "" when the command may go on, else why it does not.
using StillValid = std::function<std::string(const platform::File& locked, std::int64_t count)>;

struct RewriteOutcome {
  std::string refused;          // non-empty: nothing was written, for this reason
  std::int64_t count = 0;       // records afterwards
  std::int64_t tail_bytes = 0;  // a trailing partial record left out of the new file
  std::string warning;          // from ReplaceFile, after the rewrite was done
};

// Writes the data file anew without the records of `merged` (sorted,
// disjoint ranges within the file), copying the runs between them.
RewriteOutcome RemoveRanges(const std::string& path, const std::vector<ThoughtRange>& merged,
                            const StillValid& still_valid);

// Writes the data file anew with the records for which `keep` returns true;
// `keep` may change the record it is given.
RewriteOutcome FilterRecords(const std::string& path, const StillValid& still_valid,
                             const std::function<bool(std::int64_t n, store::ThoughtRecord& record)>& keep);

}  // namespace quipwell::keeper
