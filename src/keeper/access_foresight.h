// Whether the running user could do quipwell's two jobs that write in a
// board's directory: a normal run and the save at the end of the ADD form.
// For a board shared by two users (the board's own and the sysop's) the
// answer depends on who runs quipdat, so `check` asks it for that user.
#pragma once

#include <vector>

#include "keeper/collection.h"
#include "keeper/finding.h"

namespace quipwell::keeper {

// One problem finding for each of the two jobs that the running user's
// effective ids could not complete in `paths.directory` now, naming every
// permission that is missing:
//   normal run: search the directory; read QUIPWELL.CFG, or create it (write
//     the directory, or an empty file); read QUIPWELL.DAT; delete and create
//     QUIPWELL.MNU (write the directory, not barred by its sticky bit), or
//     write an empty one in place;
//   ADD save: the same for the configuration; read and write QUIPWELL.DAT;
//     read and write QUIPWELL.LCK, or create it, or else lock QUIPWELL.DAT.
// Only permissions count: free space, other processes and a missing data
// file (which `check` reports on its own) are left aside.
std::vector<Finding> ForeseeAccess(const CollectionPaths& paths);

}  // namespace quipwell::keeper
