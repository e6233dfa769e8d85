// The Linux file layer: descriptors that close themselves, and opens, reads,
// writes, seeks, deletes and locks that end the run through Fail() with the
// condition that the system error means for that operation.
//
// Every descriptor is opened O_CLOEXEC. Names are passed as given.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ending_signals.h"
#include "platform/failure.h"

namespace quipwell::platform {

// A single text held in memory may be at most this long; a longer one is
// "Out of string space".
inline constexpr std::size_t kMaxTextBytes = std::size_t{1} << 20;

// What a failed call was doing. The same system error means different
// conditions for different operations (ENOSPC while creating is a full
// directory, while writing a full disk).
enum class FileOp : std::uint8_t { OpenRead, OpenWrite, Read, Write, Seek, Delete, Lock };

// Text files (configuration, menu) and the record file differ in how an
// unlisted refusal is reported: "File not found" for a text file to be read,
// "Path/File access error" for the record file.
enum class FileKind : std::uint8_t { Text, Record };

// The one table from system errors to failure conditions.
Failure FailureForErrno(int error, FileOp op, FileKind kind, const char* name);

// Ends the run with the condition that `error` means for `op` on `name`
// (FailureForErrno), the error kept in the FatalFailure.
[[noreturn]] void FailWithErrno(int error, FileOp op, FileKind kind, const char* name,
                                SourcePoint where = SourcePoint());

// The directory part of a path: "." for a bare name, "/" for a name in the
// root directory.
std::string DirectoryOf(std::string_view name);

// True when a directory on the way to `name` does not exist (including a
// current directory that has been removed).
bool DirectoryOfPathMissing(const char* name);

// An open descriptor, closed when it goes out of scope.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  ~File() { Close(); }

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Closes the descriptor; a failure to close is not reported.
  void Close() noexcept;
  // Gives up the descriptor without closing it.
  int Release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens `name` with open(2) `flags` (O_CLOEXEC and O_NONBLOCK are added, so a
// FIFO never blocks the run). Refuses, as "Path/File access error", anything
// that is not a regular file or a character device. On failure ends the run
// with the condition for `kind`. When `size` is given it receives the size
// of the file as opened.
File Open(const char* name, int flags, FileKind kind, mode_t mode = 0666, std::int64_t* size = nullptr);

// Reads up to `size` bytes, fewer only at the end of the file.
std::size_t ReadUpTo(const File& file, void* buffer, std::size_t size, FileKind kind);

// Writes all `size` bytes at the current position; a write that stores
// fewer ends the run with "Disk full".
void WriteAll(const File& file, const void* buffer, std::size_t size, FileKind kind);

// Reads up to `size` bytes from `offset` on, fewer only at the end of the
// file; the file position is not moved.
std::size_t ReadAt(const File& file, void* buffer, std::size_t size, std::int64_t offset, FileKind kind);

// Writes all `size` bytes at `offset`; the file position is not moved. A
// write that stores nothing ends the run with "Disk full".
void WriteAt(const File& file, const void* buffer, std::size_t size, std::int64_t offset, FileKind kind);

// The size of the open file now.
std::int64_t SizeOf(const File& file, FileKind kind);

// Asks the kernel to start writing bytes [from, to) of `file` to the disk
// without waiting for it, so that a long write overlaps its own writeback
// and the fsync at its end has less to wait for. Where the file system
// cannot, nothing happens; a failure to write ends the run as a write does.
void StartWriteback(const File& file, std::int64_t from, std::int64_t to, FileKind kind);

// lseek(2) that ends the run on failure; returns the new position.
std::int64_t Seek(const File& file, std::int64_t offset, int whence, FileKind kind);

// open(2) of a name of the board under the rule for links
// (platform/name_walk.h): every hop judged on its descriptor, what was
// judged reopened, nothing ever created through a link (O_CREAT then only
// opens what the link points to). What the rule refuses fails with EACCES.
// Returns the descriptor (O_CLOEXEC added) or -1 with errno set; `is_link`,
// when given, tells whether a link was met on the way, and `made` whether
// the open made the file.
int OpenNoStrangeLink(const char* name, int flags, mode_t mode = 0666, bool* is_link = nullptr, bool* made = nullptr);

// True when the rule for links lets a reader go from `name` to what it
// leads to.
bool LinkTrusted(const char* name);

// unlink(2) that ends the run on failure.
void Remove(const char* name, FileKind kind);

// What a writer holds the writers' lock for, and so how it opens the file.
// Writers take turns; readers take no lock.
enum class LockPurpose : std::uint8_t {
  Append,   // the data file, read-write and created when missing, to add records at its end
  Rewrite,  // the data file, read-only, to be replaced by a new file (by rename)
  Collection,  // no file: another file of the collection (the configuration) is replaced
};

// How long TakeWriterLock waits for a lock that another program holds.
struct LockWait {
  // Negative: as long as it takes (a signal still ends the run).
  std::chrono::milliseconds limit{-1};
  // Called once, with the path of the file that carries the lock, when the
  // lock has not come after `notice_after` (negative: never).
  std::chrono::milliseconds notice_after{-1};
  std::function<void(const std::string& lock_path)> notice{};
  // Called every `check_every` while the lock is awaited, to end the wait
  // by throwing (an ADD save whose terminal has hung up: a blocked lock
  // request sees no hang-up by itself).
  std::function<void()> while_waiting{};
  std::chrono::milliseconds check_every{250};
};

// The writers' lock, held for one purpose on one file from TakeWriterLock
// until the object is destroyed, and the file opened under it.
//
// The contract callers rely on, whatever the lock is taken on:
//   - From TakeWriterLock on, no other process appends to or rewrites the
//     data file (Append, Rewrite), or replaces another file of the
//     collection (Collection), until this object is destroyed or the process ends.
//   - OpenFile() gives the file opened under the lock for the purpose. For
//     Append and Rewrite it is the file that the name refers to while the
//     lock is held, even when a rewrite replaced the file while this writer
//     waited: nothing goes into, or is read from, a file that has been
//     replaced.
//   - A user who may only read the board's files can neither hold nor block
//     the lock (platform/writers_lock.h says how).
class WriterLock {
 public:
  WriterLock(WriterLock&&) noexcept = default;
  WriterLock& operator=(WriterLock&&) noexcept = default;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  // The file, opened under the lock. Ends the run when it cannot be opened,
  // and with "Permission denied" when the wait for the lock ran out. It
  // stays open as long as the lock.
  //   Append, Rewrite: the data file, never created through a symbolic link
  //     (a link is followed only as OpenNoStrangeLink allows); anything but
  //     a regular file is "Path/File access error".
  //   Collection: none.
  const File& OpenFile();

  // True when a bounded wait ran out with another program holding the lock.
  bool timed_out() const { return timed_out_; }
  // The file that carries the lock: QUIPWELL.LCK, or the data file itself.
  const std::string& lock_path() const { return lock_path_; }

 private:
  friend WriterLock TakeWriterLock(LockPurpose purpose, const char* name, const LockWait& wait);
  WriterLock(LockPurpose purpose, const char* name) : purpose_(purpose), name_(name) {}

  LockPurpose purpose_;
  const char* name_;
  File held_;  // the descriptor that holds the lock
  File file_;
  std::string lock_path_;
  bool timed_out_ = false;
};

// Takes the writers' lock for `purpose` on the file `name`, waiting as
// `wait` says. `name` must outlive the lock. A failure to open or lock
// ends the run. When a bounded wait runs out, timed_out() tells so and
// nothing is opened.
WriterLock TakeWriterLock(LockPurpose purpose, const char* name, const LockWait& wait = {});

// The menu's way of making a file anew, by what stands at `name`:
//   missing                         made under a name of its own beside it,
//                                   then renamed into place
//   empty regular file (one name)   written in place, opened without
//                                   following a link, and cut back to empty
//                                   when the writing fails
//   non-empty regular file          made beside it and put in its place, so
//                                   it stays whole until then (and a second
//                                   name keeps it); kept, with "Path/File
//                                   access error", when nobody may write it
//                                   (a read-only file is frozen)
//   symbolic link, of any kind      replaced by the new file, never written
//                                   where it points
//   FIFO, device, socket, directory untouched: "Path/File access error"
// The name of its own is `.NAME.PID` in the same directory (one that a run
// of the same process id left is taken over). The new file gets the mode
// and group of the regular file it replaces where it can, else the mode a
// new file gets (0666 less the umask), with the owner's write bit always.
//
// The ending signals are held from the start to Commit() or the end of the
// object (EndingSignalsHeld): one that comes meanwhile ends the run once
// the new file is in place or gone, and never leaves the name of its own
// behind. Keep the steps in between short.
class FreshFile {
 public:
  FreshFile(const char* name, FileKind kind);
  ~FreshFile();
  FreshFile(const FreshFile&) = delete;
  FreshFile& operator=(const FreshFile&) = delete;

  // Opened for writing, at its start.
  const File& file() const { return file_; }
  // Puts the new file in place. Without it the old file stays: the name of
  // its own is removed, or the file written in place is cut back to empty.
  void Commit();

 private:
  std::optional<EndingSignalsHeld> held_;
  std::string name_;
  std::string temporary_;  // empty: written in place
  bool replacing_ = false;  // something stood at the name when the run looked
  FileKind kind_;
  File file_;
  SignalCleanup cleanup_;
  bool committed_ = false;
};

// What FreshFile does, decided from lstat(2) of the name without
// touching a file (`old` is null when nothing is there).
struct FreshFileDecision {
  enum class Step : std::uint8_t { Create, WriteInPlace, Replace, Refuse };
  Step step = Step::Create;
  bool read_only = false;  // Refuse: a regular file that nobody may write
};
FreshFileDecision DecideFreshFile(const struct stat* old);

}  // namespace quipwell::platform
