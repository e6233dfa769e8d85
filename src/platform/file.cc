#include "platform/file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ending_signals.h"
#include "platform/name_walk.h"
#include "platform/ownership.h"
#include "platform/writers_lock.h"

namespace quipwell::platform {

std::string DirectoryOf(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string(".")
         : slash == 0                    ? std::string("/")
                                         : std::string(path.substr(0, slash));
}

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

namespace {

// Open, with what fstat says of the file opened in `info`.
File OpenLooked(const char* name, int flags, FileKind kind, mode_t mode, struct stat& info) {
  const FileOp op = (flags & O_ACCMODE) == O_RDONLY ? FileOp::OpenRead : FileOp::OpenWrite;
  int fd;
  do {
    fd = ::open(name, flags | O_CLOEXEC | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) FailWithErrno(errno, op, kind, name);
  File file(fd);
  if (fstat(fd, &info) != 0) FailWithErrno(errno, op, kind, name);
  if (!S_ISREG(info.st_mode) && !S_ISCHR(info.st_mode)) Fail(Failure::PathFileAccessError);
  return file;
}

}  // namespace

File Open(const char* name, int flags, FileKind kind, mode_t mode, std::int64_t* size) {
  struct stat info {};
  File file = OpenLooked(name, flags, kind, mode, info);
  if (size != nullptr) *size = static_cast<std::int64_t>(info.st_size);
  return file;
}

namespace {

// Reads until `size` bytes are in or the file ends, at `offset` or, without
// one, where the file stands; a read cut short by a signal goes on.
std::size_t ReadFully(const File& file, void* buffer, std::size_t size, std::optional<std::int64_t> offset,
                      FileKind kind) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = offset ? ::pread(file.fd(), bytes + done, size - done,
                                       static_cast<off_t>(*offset) + static_cast<off_t>(done))
                             : ::read(file.fd(), bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      FailWithErrno(errno, FileOp::Read, kind, "");
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Writes all `size` bytes, the same way.
void WriteFully(const File& file, const void* buffer, std::size_t size, std::optional<std::int64_t> offset,
                FileKind kind) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = offset ? ::pwrite(file.fd(), bytes + done, size - done,
                                        static_cast<off_t>(*offset) + static_cast<off_t>(done))
                             : ::write(file.fd(), bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      FailWithErrno(errno, FileOp::Write, kind, "");
    }
    // A write that stores nothing will not store more on a retry.
    if (n == 0) Fail(Failure::DiskFull);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::size_t ReadUpTo(const File& file, void* buffer, std::size_t size, FileKind kind) {
  return ReadFully(file, buffer, size, std::nullopt, kind);
}

void WriteAll(const File& file, const void* buffer, std::size_t size, FileKind kind) {
  WriteFully(file, buffer, size, std::nullopt, kind);
}

std::size_t ReadAt(const File& file, void* buffer, std::size_t size, std::int64_t offset, FileKind kind) {
  return ReadFully(file, buffer, size, offset, kind);
}

void WriteAt(const File& file, const void* buffer, std::size_t size, std::int64_t offset, FileKind kind) {
  WriteFully(file, buffer, size, offset, kind);
}

std::int64_t SizeOf(const File& file, FileKind kind) {
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) FailWithErrno(errno, FileOp::Seek, kind, "");
  return static_cast<std::int64_t>(info.st_size);
}

void StartWriteback(const File& file, std::int64_t from, std::int64_t to, FileKind kind) {
  if (to <= from) return;
  if (::sync_file_range(file.fd(), static_cast<off_t>(from), static_cast<off_t>(to - from), SYNC_FILE_RANGE_WRITE) ==
      0) {
    return;
  }
  // Not offered here (a pipe, a device, some network file systems): the
  // fsync that follows does all the work.
  if (errno == EINVAL || errno == ESPIPE || errno == ENOSYS || errno == EOPNOTSUPP) return;
  FailWithErrno(errno, FileOp::Write, kind, "");
}

std::int64_t Seek(const File& file, std::int64_t offset, int whence, FileKind kind) {
  off_t position = ::lseek(file.fd(), static_cast<off_t>(offset), whence);
  if (position < 0) FailWithErrno(errno, FileOp::Seek, kind, "");
  return position;
}

bool LinkTrusted(const char* name) { return RefusalFor(WalkName(name), O_RDONLY) == Refusal::None; }

int OpenNoStrangeLink(const char* name, int flags, mode_t mode, bool* is_link, bool* made) {
  int fd = -1;
  // Another program may make the file between the walk and the exclusive
  // create, or (without /proc) swap it between the look and the open: walk
  // again then.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const NameWalk walk = WalkName(name);
    if (is_link != nullptr) *is_link = walk.through_link;
    fd = OpenWalked(walk, flags, mode);
    if (made != nullptr) *made = fd >= 0 && walk.missing;
    if (fd >= 0) return fd;
    const bool made_meanwhile = walk.missing && errno == EEXIST && (flags & O_EXCL) == 0;
    if (!made_meanwhile && errno != EAGAIN) return -1;
  }
  return fd;
}

void Remove(const char* name, FileKind kind) {
  if (::unlink(name) != 0) FailWithErrno(errno, FileOp::Delete, kind, name);
}

namespace {

// The data file opened under the rule for links, as a regular file; one it
// makes belongs to the board (the directory's owner and group).
File OpenDataFile(const char* name, int flags) {
  const FileOp op = (flags & O_ACCMODE) == O_RDONLY ? FileOp::OpenRead : FileOp::OpenWrite;
  bool made = false;
  const int fd = OpenNoStrangeLink(name, flags | O_NONBLOCK | O_NOCTTY, 0666, nullptr, &made);
  if (fd < 0) FailWithErrno(errno, op, FileKind::Record, name);
  File file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) FailWithErrno(errno, op, FileKind::Record, name);
  if (!S_ISREG(info.st_mode)) Fail(Failure::PathFileAccessError, EINVAL);
  if (made) {
    GiveOwnerReadWrite(fd);
    struct stat model {};
    if (BoardModel(name, "", model)) static_cast<void>(GiveToBoard(fd, model));
  }
  return file;
}

// The data file beside the menu, whose owner and group a new menu takes
// where there is no old one.
constexpr const char* kDataFileName = "QUIPWELL.DAT";

// The file `other` in the directory of `name`.
std::string Beside(const char* name, const char* other) {
  return std::string_view(name).find('/') == std::string_view::npos ? std::string(other)
                                                                      : DirectoryOf(name) + "/" + other;
}

}  // namespace

WriterLock TakeWriterLock(LockPurpose purpose, const char* name, const LockWait& wait) {
  WriterLock lock(purpose, name);
  const std::string data(name);
  // The lock file is beside the file the data file's name leads to, in the
  // directory the walk holds, so that no swap of a link after this moves it.
  const NameWalk walk = WalkName(data.c_str());
  if (RefusalFor(walk, O_RDWR) != Refusal::None) Fail(Failure::PathFileAccessError, EACCES);
  LockPlace place;
  if (walk.through_link && walk.directory.is_open()) {
    place = {walk.Beside(kLockFileName), walk.directory_path == "." ? std::string(kLockFileName)
                                                                     : walk.directory_path + "/" + kLockFileName};
  } else {
    place.open_path = place.shown_path = Beside(data.c_str(), kLockFileName);
  }
  LockHold hold = HoldLockRange(data, place, LockRange::Collection, wait);
  lock.lock_path_ = hold.path();
  switch (hold.state()) {
    case LockHold::State::Held:
      break;
    case LockHold::State::TimedOut:
      lock.timed_out_ = true;
      return lock;
    case LockHold::State::Unavailable:
      FailWithErrno(hold.error(), FileOp::OpenWrite, FileKind::Record, hold.path().c_str());
  }
  lock.held_ = hold.Release();
  switch (purpose) {
    case LockPurpose::Append: {
      lock.file_ = OpenDataFile(name, O_RDWR | O_CREAT);
      // A data file with a second name has a lock file beside each name:
      // writers through every name meet on the data file itself too.
      struct stat info {};
      if (::fstat(lock.file_.fd(), &info) == 0 && info.st_nlink > 1 &&
          HoldFarByte(lock.file_.fd(), name, wait) == LockHold::State::TimedOut) {
        lock.file_.Close();
        lock.held_.Close();
        lock.timed_out_ = true;
      }
      break;
    }
    case LockPurpose::Rewrite:
      lock.file_ = OpenDataFile(name, O_RDONLY);
      break;
    case LockPurpose::Collection:
      break;
  }
  return lock;
}

const File& WriterLock::OpenFile() {
  if (timed_out_) Fail(Failure::PermissionDenied, ETIMEDOUT);
  return file_;
}

FreshFileDecision DecideFreshFile(const struct stat* old) {
  using Step = FreshFileDecision::Step;
  if (old == nullptr) return {Step::Create};
  // A link, of any kind, is replaced like an old file: following it would
  // write wherever it points.
  if (S_ISLNK(old->st_mode)) return {Step::Replace};
  // A FIFO would hold the run, a device would take the text, a socket or
  // directory cannot be written: none of them is ours to replace.
  if (!S_ISREG(old->st_mode)) return {Step::Refuse};
  if (old->st_size > 0 && (old->st_mode & 0222) == 0) return {Step::Refuse, true};
  // An empty file with a second name elsewhere is replaced too: writing in
  // place would write there.
  if (old->st_size > 0 || old->st_nlink > 1) return {Step::Replace};
  return {Step::WriteInPlace};
}

namespace {

// The name of its own beside `name`: `.NAME.PID` in the same directory.
std::string NameBeside(const char* name) {
  const std::string_view path(name);
  const auto slash = path.rfind('/');
  const std::string_view directory = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return std::string(directory) + "." + std::string(base) + "." + std::to_string(ProcessId());
}

// A menu made anew: its owner may always read and write it, so that the
// next run can replace it whatever the umask (the other bits follow the
// umask), and
// it belongs to the board like the file it replaces (or the data file, or
// the directory). Best effort, and no call where the new file is so already.
void MakeBoardsOwn(int fd, const char* name, const struct stat* old) {
  struct stat made {};
  if (::fstat(fd, &made) != 0) return;
  if ((made.st_mode & 0600) != 0600) static_cast<void>(::fchmod(fd, (made.st_mode & 0777) | 0600));
  struct stat model {};
  if (old != nullptr && S_ISREG(old->st_mode)) {
    model = *old;
  } else if (!BoardModel(name, Beside(name, kDataFileName), model)) {
    return;
  }
  if (made.st_uid != model.st_uid || made.st_gid != model.st_gid) static_cast<void>(GiveToBoard(fd, model));
}

// How long the empty menu written in place waits for another writer of it.
constexpr std::chrono::milliseconds kInPlaceWait{2000};

}  // namespace

FreshFile::FreshFile(const char* name, FileKind kind) : name_(name), kind_(kind) {
  struct stat old {};
  const bool exists = ::lstat(name, &old) == 0;
  const FreshFileDecision::Step step = DecideFreshFile(exists ? &old : nullptr).step;
  if (step == FreshFileDecision::Step::Refuse) Fail(Failure::PathFileAccessError, EACCES);
  if (step == FreshFileDecision::Step::WriteInPlace) {
    File file = Open(name, O_RDWR | O_NOFOLLOW | O_APPEND, kind);
    // Written under a write lock on its own descriptor, which only a user
    // who may write the menu can take: two runs never write one menu
    // together. One that finds the menu written meanwhile replaces it as
    // a menu with content, and never writes into it. (The wait's timer is
    // SIGALRM: the ending signals are held only once it is over.)
    if (HoldBytes(file.fd(), 0, 0, name, {.limit = kInPlaceWait}) != LockHold::State::Held) {
      Fail(Failure::PermissionDenied, EAGAIN);
    }
    if (SizeOf(file, kind) == 0) {
      held_.emplace();
      file_ = std::move(file);
      return;
    }
    if (::fstat(file.fd(), &old) != 0) FailWithErrno(errno, FileOp::OpenWrite, kind, name);
  }
  held_.emplace();
  temporary_ = NameBeside(name);
  // In the table before the file is made, so that nothing is made that a
  // signal would leave behind.
  cleanup_ = SignalCleanup::RemovePath(temporary_);
  constexpr int kNew = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(temporary_.c_str(), kNew, 0666);
  if (fd < 0 && errno == EEXIST) {
    // Left by a run of this process id that was killed: no other run has
    // this id now.
    ::unlink(temporary_.c_str());
    fd = ::open(temporary_.c_str(), kNew, 0666);
  }
  if (fd < 0) FailWithErrno(errno, FileOp::OpenWrite, kind, temporary_.c_str());
  file_ = File(fd);
  replacing_ = exists;
  MakeBoardsOwn(fd, name, exists ? &old : nullptr);
}

namespace {

// Puts the file at `temporary` in place at `name`. Over a file that is
// there (`replacing`) the two are exchanged and the old one, now at
// `temporary`, removed: a rename over an existing file makes ext4 (its
// rule for files replaced by a rename) allocate and start writing the new
// file's blocks before the call returns, about a millisecond of every
// normal run, which the exchange leaves to the usual writeback. Where the
// system cannot exchange, or the name is free by now, a plain rename. Both
// names are in the same directory, so the menu at `name` is whole at every
// moment either way.
bool PutInPlace(const std::string& temporary, const std::string& name, bool replacing) {
  if (replacing && ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE) == 0) {
    if (::unlink(temporary.c_str()) == 0 || errno == ENOENT) return true;
    // What stood at the name cannot be removed (a directory put there
    // meanwhile): it goes back, and the run fails as a rename over it would.
    const int error = errno;
    static_cast<void>(::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE));
    errno = error;
    return false;
  }
  return ::rename(temporary.c_str(), name.c_str()) == 0;
}

}  // namespace

void FreshFile::Commit() {
  if (!temporary_.empty() && !PutInPlace(temporary_, name_, replacing_)) {
    FailWithErrno(errno, FileOp::OpenWrite, kind_, name_.c_str());
  }
  committed_ = true;
  cleanup_.Drop();
  held_.reset();
}

FreshFile::~FreshFile() {
  if (!committed_) {
    if (!temporary_.empty()) {
      file_.Close();
      ::unlink(temporary_.c_str());
    } else if (file_.is_open() && ::ftruncate(file_.fd(), 0) != 0) {
      // Nothing more to do: the run ends with the failure that brought it here.
    }
  }
  cleanup_.Drop();
  held_.reset();
}

}  // namespace quipwell::platform
