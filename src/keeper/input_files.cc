#include "keeper/input_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quipwell::keeper {

std::vector<std::string> FilesInDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw DirectoryUnreadable{errno};
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int error = errno;
    ::close(fd);
    throw DirectoryUnreadable{error};
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    struct stat info {};
    if (::fstatat(fd, entry->d_name, &info, 0) == 0 && S_ISREG(info.st_mode)) names.emplace_back(entry->d_name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(listing);
  if (error != 0) throw DirectoryUnreadable{error};
  std::sort(names.begin(), names.end());
  const std::string prefix = directory.ends_with('/') ? directory : directory + "/";
  for (std::string& name : names) name.insert(0, prefix);
  return names;
}

bool LooksBinary(int fd) {
  char start[kBinaryProbeBytes];
  std::size_t got = 0;
  while (got < sizeof start) {
    const ssize_t n = ::pread(fd, start + got, sizeof start - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return std::memchr(start, '\0', got) != nullptr;
}

}  // namespace quipwell::keeper
