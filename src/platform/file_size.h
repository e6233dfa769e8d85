// The file-size probe with which the program tests whether a file is present
// before it opens it. It never creates, changes or locks a file and never
// ends the run.
#pragma once

#include <cstdint>

#include "platform/file.h"

namespace quipwell::platform {

// The size of the named file in bytes; 0 when it is missing, empty, not a
// regular file (a directory, a FIFO) or cannot be opened or measured; -1
// when a directory on its path does not exist. Only a result above 0 means
// a present file. 64-bit, so a file of 2 GiB or more is present.
std::int64_t FileSize(const char* name);

// What the probe that keeps the file open found.
struct ProbedFile {
  File file;               // open read-only when size is above 0
  std::int64_t size = 0;   // as FileSize gives it
  unsigned mode = 0;       // the permission bits, when size is above 0
  int open_error = 0;      // the errno of an open that failed, else 0
};

// The probe that keeps the file open, so that a caller that goes on to read
// the file does not open it a second time.
ProbedFile OpenIfPresent(const char* name);

// True when `name` is a regular file holding at least one byte, whether or
// not this process may read it. Tells a file that the probe could not open
// from one that is not there.
bool HoldsBytes(const char* name);

}  // namespace quipwell::platform
