/*
 * Opens a name read-only and reports what stands there. OpenIfPresent does the work: it first
 * opens without following a link, follows one only after LinkTrusted agrees, then classifies the
 * result from fstat, or from stat when the open was refused. FileSize keeps only the size from
 * that probe, while HoldsBytes asks stat alone.
 */
#include "platform/file_size.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quipwell::platform {

namespace {

Found Classify(mode_t mode) {
  if (S_ISREG(mode)) return Found::Regular;
  if (S_ISDIR(mode)) return Found::Directory;
  if (S_ISFIFO(mode)) return Found::Fifo;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return Found::Device;
  if (S_ISSOCK(mode)) return Found::Socket;
  return Found::Unknown;
}

int OpenForProbe(const char* name, int extra) {
  // Read-only and non-blocking, so that a FIFO never holds up the probe;
  // O_NOCTTY, so that probing a terminal device never makes it ours.
  int fd;
  do {
    fd = ::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extra);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void Describe(ProbedFile& probed, const struct stat& info) {
  probed.found = Classify(info.st_mode);
  probed.holds_bytes = probed.found == Found::Regular && info.st_size > 0;
  probed.single_name = info.st_nlink <= 1;
}

}  // namespace

ProbedFile OpenIfPresent(const char* name) {
  ProbedFile probed;
  int fd = OpenForProbe(name, O_NOFOLLOW);
  // O_NOFOLLOW makes open fail with ELOOP on a link, but too many links earlier in the path give
  // the same error, so lstat tells the two apart.
  if (fd < 0 && errno == ELOOP) {
    struct stat link {};
    if (::lstat(name, &link) == 0 && S_ISLNK(link.st_mode)) {
      probed.through_link = true;
      if (!LinkTrusted(name, link.st_uid)) {
        probed.found = Found::UntrustedLink;
        probed.open_error = EACCES;
        return probed;
      }
      fd = OpenForProbe(name, 0);
      if (fd < 0 && errno == ENOENT && !DirectoryOfPathMissing(name)) {
        probed.found = Found::DanglingLink;
        probed.open_error = ENOENT;
        return probed;
      }
    } else {
      // lstat may have overwritten errno, which is read below as the error of the open.
      errno = ELOOP;
    }
  }
  if (fd < 0) {
    probed.open_error = errno;
    // ENOENT alone is ambiguous: for folder/x, an existing folder leaves the size at 0, while a
    // missing folder makes it -1.
    if (probed.open_error == ENOTDIR || (probed.open_error == ENOENT && DirectoryOfPathMissing(name))) {
      probed.size = -1;
    }
    if (probed.open_error != ENOENT && probed.open_error != ENOTDIR) {
      // There is something: what, tells whether it is a file that may not
      // be read or a socket, which cannot be opened at all.
      struct stat info {};
      if (::stat(name, &info) == 0) {
        Describe(probed, info);
      } else {
        probed.found = Found::Unknown;
      }
    }
    return probed;
  }
  // From here the File owns the descriptor, so each early return closes it; only a non-empty
  // regular file is moved out to the caller.
  File file(fd);
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) {
    probed.found = Found::Unknown;
    return probed;
  }
  Describe(probed, info);
  if (probed.found != Found::Regular || info.st_size <= 0) return probed;
  probed.size = static_cast<std::int64_t>(info.st_size);
  probed.mode = info.st_mode & 07777;
  probed.file = std::move(file);
  return probed;
}

// The temporary probe closes its descriptor at the end of this expression.
std::int64_t FileSize(const char* name) { return OpenIfPresent(name).size; }

bool HoldsBytes(const char* name) {
  struct stat info {};
  return ::stat(name, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

}  // namespace quipwell::platform
