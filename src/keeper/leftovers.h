// The temporary files that programs cut off (SIGKILL, a crash) leave
// beside the board's files, other than those of a data file's rewrite
// (RemoveStaleTemporaries): each is made whole under a name of its own and
// then given the real name, so one that stays behind holds nothing anyone
// uses.
//
//   .QUIPWELL.CFG.PID[-N]  the default settings of a first normal run
//   .QUIPWELL.MNU.PID      the new menu of a normal run
//   .QUIPWELL.CFG.XXXXXX   a rewrite of the settings (fix-config, config edit);
//                          .NAME.XXXXXX where QUIPWELL.CFG is a link to NAME
//
// One named after a process is left over once that process is gone; a
// rewrite's is left over once it is an hour old (the rewrite holds the
// writers' lock and takes a moment, but a writer through another lock
// file, the settings reached by a link, could be at work). The first two
// lie in the board's directory, as quipwell names them from there; the
// third beside the file the settings' name leads to (under the rule for
// links, as the rewrite itself finds it). A normal run does
// not look for them: it would cost it a listing of the directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "keeper/collection.h"

namespace quipwell::keeper {

struct Leftover {
  std::string path;
  std::string left_by;  // "a normal run of quipwell (process 812, now gone) that was cut off while it wrote a new menu"
  std::int64_t bytes = 0;
};

// The leftovers of the board at `paths`, in the order of their names.
std::vector<Leftover> FindLeftovers(const CollectionPaths& paths);

// Removes them. Call it under the writers' lock; failures are passed over
// (a leftover that cannot be removed is for check to report).
void RemoveLeftovers(const CollectionPaths& paths);

}  // namespace quipwell::keeper
