// What import reads of the names it is given: a directory stands for the
// regular files directly in it, and what is not text is left out.
#pragma once

#include <string>
#include <vector>

namespace quipwell::keeper {

// Why a directory could not be listed: the errno.
struct DirectoryUnreadable {
  int error = 0;
};

// The names of the files directly in `directory` that are regular files
// (through links), in byte order of their names, each as `directory`/name;
// names starting with "." are left out. Below it nothing is read.
std::vector<std::string> FilesInDirectory(const std::string& directory);

// How much of a file's start is looked at for a NUL byte: text never holds
// one, a binary file (an index of offsets, a program) nearly always does.
inline constexpr std::size_t kBinaryProbeBytes = 4096;

// True when the regular file open as `fd` holds a NUL byte in its first
// kBinaryProbeBytes; read with pread, so its offset does not move.
bool LooksBinary(int fd);

}  // namespace quipwell::keeper
