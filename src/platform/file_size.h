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

// What stands at a name, as the probe met it. A symbolic link that may be
// followed (platform/name_walk.h) is classified by what it leads to, and
// ProbedFile::through_link tells that a link led there.
enum class Found : std::uint8_t {
  Missing,        // nothing at the name
  Regular,        // a regular file, empty or not
  Directory,
  Fifo,
  Device,         // a character or block device
  Socket,
  DanglingLink,   // a link that may be followed, to nothing
  UntrustedLink,  // what the rule for links refuses (platform/name_walk.h): not followed
  Unknown,        // could not be looked at (a directory on the way may not be searched)
};

// What the probe that keeps the file open found.
struct ProbedFile {
  File file;               // open read-only when size is above 0
  std::int64_t size = 0;   // as FileSize gives it
  unsigned mode = 0;       // the permission bits, when size is above 0
  int open_error = 0;      // the errno of an open that failed, else 0
  Found found = Found::Missing;
  bool through_link = false;   // the name is a link that was followed
  bool holds_bytes = false;    // a regular file with content, whether or not it could be opened
  bool single_name = true;     // a regular file without a second hard link
  // Fewer blocks than bytes: parts of the file may be holes (or the file
  // system keeps it in fewer blocks some other way).
  bool may_have_holes = false;
  std::string refusal;         // UntrustedLink: why, in words (platform::RefusalText)
};

// The probe that keeps the file open, so that a caller that goes on to read
// the file does not open it a second time. A regular file costs an open and
// an fstat; only what is not a readable regular file is looked at further.
// A device is opened (read-only, non-blocking, never as the controlling
// terminal) but never read.
ProbedFile OpenIfPresent(const char* name);

}  // namespace quipwell::platform
