#include "driver/file_size.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file.h"

namespace quipwell::driver {

platform::File OpenIfPresent(const char* name, std::int64_t& size, unsigned* mode) {
  // Read-only and non-blocking, so that a FIFO never holds up the probe;
  // O_NOCTTY, so that probing a terminal device never makes it ours.
  size = 0;
  int fd;
  do {
    fd = ::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOTDIR || (error == ENOENT && platform::DirectoryOfPathMissing(name))) size = -1;
    return {};
  }
  platform::File file(fd);
  struct stat info {};
  if (fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) return {};
  size = static_cast<std::int64_t>(info.st_size);
  if (mode != nullptr) *mode = info.st_mode & 07777;
  return file;
}

std::int64_t FileSize(const char* name) {
  std::int64_t size;
  OpenIfPresent(name, size);
  return size;
}

bool HoldsBytes(const char* name) {
  struct stat info {};
  return ::stat(name, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

}  // namespace quipwell::driver
