// The Linux file layer: descriptors that close themselves, and opens, reads,
// writes, seeks, deletes and locks that end the run through Fail() with the
// condition that the system error means for that operation.
//
// Every descriptor is opened O_CLOEXEC. Names are passed as given.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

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

// lseek(2) that ends the run on failure; returns the new position.
std::int64_t Seek(const File& file, std::int64_t offset, int whence, FileKind kind);

// unlink(2) that ends the run on failure.
void Remove(const char* name, FileKind kind);

// Takes an exclusive advisory lock on the whole file, waiting for it.
// Released when the descriptor is closed.
void LockExclusive(const File& file, FileKind kind);

// Takes an exclusive advisory lock on the directory that holds `name`,
// waiting for it, and keeps it while the returned descriptor is open. It
// serialises programs that replace a file of that directory by deleting and
// writing it anew. Where the directory cannot be opened or locked (no read
// permission, a file system without locks) nothing is locked and the
// returned File is not open: the lock only orders runs, it never stops one.
File LockDirectoryOf(const char* name);

}  // namespace quipwell::platform
