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

void FailWithErrno(int error, FileOp op, FileKind kind, const char* name, SourcePoint where) {
  Fail(FailureForErrno(error, op, kind, name), error, where);
}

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

std::size_t ReadAt(const File& file, void* buffer, std::size_t size, std::int64_t offset, FileKind kind) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(file.fd(), bytes + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      FailWithErrno(errno, FileOp::Read, kind, "");
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void WriteAt(const File& file, const void* buffer, std::size_t size, std::int64_t offset, FileKind kind) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(file.fd(), bytes + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      FailWithErrno(errno, FileOp::Write, kind, "");
    }
    if (n == 0) Fail(Failure::DiskFull);
    done += static_cast<std::size_t>(n);
  }
}

std::int64_t SizeOf(const File& file, FileKind kind) {
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) FailWithErrno(errno, FileOp::Seek, kind, "");
  return static_cast<std::int64_t>(info.st_size);
}

std::int64_t Seek(const File& file, std::int64_t offset, int whence, FileKind kind) {
  off_t position = ::lseek(file.fd(), static_cast<off_t>(offset), whence);
  if (position < 0) FailWithErrno(errno, FileOp::Seek, kind, "");
  return position;
}

void Remove(const char* name, FileKind kind) {
  if (::unlink(name) != 0) FailWithErrno(errno, FileOp::Delete, kind, name);
}

namespace {

void LockExclusive(const File& file, FileKind kind) {
  while (::flock(file.fd(), LOCK_EX) != 0) {
    if (errno != EINTR) FailWithErrno(errno, FileOp::Lock, kind, "");
  }
}

// True when `name` still refers to the file open on `file`. A rewrite
// replaces the data file by rename, so a descriptor opened before that
// points at a file nobody will read again.
bool StillNamed(const File& file, const char* name, FileKind kind) {
  struct stat open_file {};
  struct stat named {};
  if (::fstat(file.fd(), &open_file) != 0) FailWithErrno(errno, FileOp::Lock, kind, name);
  if (::stat(name, &named) != 0) return false;
  return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

// The data file opened with `flags` and locked, again and again until the
// locked file is the one that the name refers to.
File OpenAndLockNamed(const char* name, int flags) {
  for (;;) {
    File file = Open(name, flags, FileKind::Record);
    LockExclusive(file, FileKind::Record);
    if (StillNamed(file, name, FileKind::Record)) return file;
  }
}

// An exclusive lock on the directory that holds `name`, or a File that is
// not open where the directory cannot be opened or locked.
File LockDirectoryOf(const char* name) {
  File directory(::open(DirectoryOf(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.is_open()) return {};
  while (::flock(directory.fd(), LOCK_EX) != 0) {
    if (errno != EINTR) return {};
  }
  return directory;
}

}  // namespace

WriterLock TakeWriterLock(LockPurpose purpose, const char* name) {
  WriterLock lock(purpose, name);
  switch (purpose) {
    case LockPurpose::Append:
      // The lock is on the data file itself, so it is opened here.
      lock.file_ = OpenAndLockNamed(name, O_RDWR | O_CREAT);
      break;
    case LockPurpose::Rewrite:
      lock.file_ = OpenAndLockNamed(name, O_RDONLY);
      break;
    case LockPurpose::Menu:
      // The menu is deleted and made anew under the lock, so the lock is
      // on its directory, which stays.
      lock.held_ = LockDirectoryOf(name);
      break;
  }
  return lock;
}

const File& WriterLock::OpenFile() {
  if (purpose_ == LockPurpose::Menu && !file_.is_open()) {
    // Only the menu is opened late: nobody replaces it by rename, so there
    // is no name to check again.
    file_ = Open(name_, O_RDWR | O_CREAT | O_APPEND, FileKind::Text);
  }
  return file_;
}

}  // namespace quipwell::platform
