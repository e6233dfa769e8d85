// The file-size probe with which the program tests whether a file is present
// before it opens it. It never creates, changes or locks a file and never
// ends the run.
#pragma once

#include <cstdint>

#include "platform/file.h"

namespace quipwell::driver {

// The size of the named file in bytes; 0 when it is missing, empty, not a
// regular file (a directory, a FIFO) or cannot be opened or measured; -1
// when a directory on its path does not exist. Only a result above 0 means
// a present file. 64-bit, so a file of 2 GiB or more is present.
std::int64_t FileSize(const char* name);

// The probe that keeps the file open: sets `size` as FileSize would and,
// when it is above 0, gives back the open file (read-only), so a caller
// that goes on to read the file does not open it a second time. `mode`, when
// given, receives the file's permission bits when the size is above 0.
platform::File OpenIfPresent(const char* name, std::int64_t& size, unsigned* mode = nullptr);

// True when `name` is a regular file holding at least one byte, whether or
// not this process may read it. Tells a file that the probe could not open
// from one that is not there, so that an unreadable configuration is
// reported instead of being written over with the defaults.
bool HoldsBytes(const char* name);

}  // namespace quipwell::driver
