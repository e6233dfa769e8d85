#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quipwell::platform {

namespace {

std::string DirectoryOf(const char* name) {
  std::string_view path(name);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string(".")
         : slash == 0                    ? std::string("/")
                                         : std::string(path.substr(0, slash));
}

}  // namespace

bool DirectoryOfPathMissing(const char* name) {
  const std::string directory = DirectoryOf(name);
  struct stat info {};
  if (stat(directory.c_str(), &info) != 0) return errno == ENOENT || errno == ENOTDIR;
  // A directory that was removed while still in use keeps its inode but has
  // no links; nothing can be created in it.
  return !S_ISDIR(info.st_mode) || info.st_nlink == 0;
}

Failure FailureForErrno(int error, FileOp op, FileKind kind, const char* name) {
  const bool opening = op == FileOp::OpenRead || op == FileOp::OpenWrite;
  switch (error) {
    case ENOENT:
      if (DirectoryOfPathMissing(name)) return Failure::PathNotFound;
      if (op == FileOp::OpenRead && kind == FileKind::Text) return Failure::FileNotFound;
      if (op == FileOp::Delete) return Failure::FileNotFound;
      return Failure::PathFileAccessError;
    case ENOTDIR:
      return Failure::PathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
      return Failure::PathFileAccessError;
    case EAGAIN:
    case EBUSY:
    case ETXTBSY:
    case EROFS:
      // Another process holds the file, or the medium is write-protected.
      return Failure::PermissionDenied;
    case EMFILE:
    case ENFILE:
      return Failure::TooManyFiles;
    case ENOSPC:
    case EDQUOT:
      return opening ? Failure::TooManyFiles : Failure::DiskFull;
    case EFBIG:
      return Failure::DiskFull;
    case EIO:
      return Failure::DeviceIOError;
    case ENXIO:
    case ENODEV:
      return Failure::DeviceUnavailable;
    case ENOMEM:
      return Failure::OutOfStringSpace;
    default:
      if (op == FileOp::OpenRead && kind == FileKind::Text) return Failure::FileNotFound;
      return Failure::PathFileAccessError;
  }
}

namespace {

[[noreturn]] void FailWithErrno(int error, FileOp op, FileKind kind, const char* name,
                                SourcePoint where = SourcePoint()) {
  Fail(FailureForErrno(error, op, kind, name), where);
}

}  // namespace

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void File::Close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

File Open(const char* name, int flags, FileKind kind, mode_t mode, std::int64_t* size) {
  const FileOp op = (flags & O_ACCMODE) == O_RDONLY ? FileOp::OpenRead : FileOp::OpenWrite;
  int fd;
  do {
    fd = ::open(name, flags | O_CLOEXEC | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) FailWithErrno(errno, op, kind, name);
  File file(fd);
  struct stat info {};
  if (fstat(fd, &info) != 0) FailWithErrno(errno, op, kind, name);
  if (!S_ISREG(info.st_mode) && !S_ISCHR(info.st_mode)) Fail(Failure::PathFileAccessError);
  if (size != nullptr) *size = static_cast<std::int64_t>(info.st_size);
  return file;
}

std::size_t ReadUpTo(const File& file, void* buffer, std::size_t size, FileKind kind) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(file.fd(), bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      FailWithErrno(errno, FileOp::Read, kind, "");
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void WriteAll(const File& file, const void* buffer, std::size_t size, FileKind kind) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(file.fd(), bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      FailWithErrno(errno, FileOp::Write, kind, "");
    }
    // A write that stores nothing will not store more on a retry.
    if (n == 0) Fail(Failure::DiskFull);
    done += static_cast<std::size_t>(n);
  }
}

std::int64_t Seek(const File& file, std::int64_t offset, int whence, FileKind kind) {
  off_t position = ::lseek(file.fd(), static_cast<off_t>(offset), whence);
  if (position < 0) FailWithErrno(errno, FileOp::Seek, kind, "");
  return position;
}

void Remove(const char* name, FileKind kind) {
  if (::unlink(name) != 0) FailWithErrno(errno, FileOp::Delete, kind, name);
}

void LockExclusive(const File& file, FileKind kind) {
  while (::flock(file.fd(), LOCK_EX) != 0) {
    if (errno != EINTR) FailWithErrno(errno, FileOp::Lock, kind, "");
  }
}

File LockDirectoryOf(const char* name) {
  File directory(::open(DirectoryOf(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.is_open()) return {};
  while (::flock(directory.fd(), LOCK_EX) != 0) {
    if (errno != EINTR) return {};
  }
  return directory;
}

}  // namespace quipwell::platform
