#include "platform/file_size.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quipwell::platform {

ProbedFile OpenIfPresent(const char* name) {
  // Read-only and non-blocking, so that a FIFO never holds up the probe;
  // O_NOCTTY, so that probing a terminal device never makes it ours.
  ProbedFile probed;
  int fd;
  do {
    fd = ::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    probed.open_error = errno;
    if (probed.open_error == ENOTDIR || (probed.open_error == ENOENT && DirectoryOfPathMissing(name))) {
      probed.size = -1;
    }
    return probed;
  }
  File file(fd);
  struct stat info {};
  if (fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) return probed;
  probed.size = static_cast<std::int64_t>(info.st_size);
  probed.mode = info.st_mode & 07777;
  probed.file = std::move(file);
  return probed;
}

std::int64_t FileSize(const char* name) { return OpenIfPresent(name).size; }

bool HoldsBytes(const char* name) {
  struct stat info {};
  return ::stat(name, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

}  // namespace quipwell::platform
