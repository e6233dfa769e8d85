#include "store/thought_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/failure.h"

namespace quipwell::store {

namespace {

using platform::FileKind;
using platform::FileOp;

[[noreturn]] void FailWithErrno(FileOp op, const char* name,
                                SourcePoint where = SourcePoint()) {
  Fail(platform::FailureForErrno(errno, op, FileKind::Record, name), where);
}

std::int64_t SizeOf(const platform::File& file, const char* name) {
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) FailWithErrno(FileOp::Seek, name);
  return info.st_size;
}

// Record n spans 630 x (n - 1) to 630 x n - 1; n below 1, or a record that
// would end past the largest file offset, is no record at all.
std::int64_t RecordOffset(std::int64_t n) {
  if (n < 1 || n > std::numeric_limits<off_t>::max() / kRecordSize) Fail(Failure::BadRecordNumber);
  return (n - 1) * kRecordSize;
}

// True when `name` still refers to the file open on `file`. A companion
// tool that rewrites the collection does so by rename, so a descriptor
// opened before that points at a file nobody will read again.
bool StillNamed(const platform::File& file, const char* name) {
  struct stat open_file {};
  struct stat named {};
  if (::fstat(file.fd(), &open_file) != 0) FailWithErrno(FileOp::Lock, name);
  if (::stat(name, &named) != 0) return false;
  return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

void CheckLine(int k) {
  if (k < 1 || k > kLinesPerRecord) Fail(Failure::IllegalFunctionCall);
}

}  // namespace

ThoughtFile OpenThoughtFile(const char* name) {
  // O_CREAT with read-only access creates a missing file empty and opens
  // it for reading in one step; an existing file is opened as it is, even
  // on a read-only medium or in a directory the user cannot write.
  ThoughtFile thoughts;
  thoughts.file = platform::Open(name, O_RDONLY | O_CREAT, FileKind::Record, 0666, &thoughts.size);
  return thoughts;
}

std::int64_t RecordCount(const ThoughtFile& thoughts) {
  // The size taken when the file was opened: the file position is never
  // moved, and the run asks for the size only once.
  return thoughts.size / kRecordSize;
}

void ReadRecord(const ThoughtFile& thoughts, std::int64_t n, ThoughtRecord& record) {
  const std::int64_t offset = RecordOffset(n);
  std::size_t done = 0;
  while (done < record.bytes.size()) {
    ssize_t got = ::pread(thoughts.file.fd(), record.bytes.data() + done, record.bytes.size() - done,
                          static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (got < 0) {
      if (errno == EINTR) continue;
      FailWithErrno(FileOp::Read, kThoughtFileName);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  // A record that the file ends inside or before reads as zero bytes.
  std::fill(record.bytes.begin() + static_cast<std::ptrdiff_t>(done), record.bytes.end(), '\0');
}

void AppendRecord(const ThoughtRecord& record, const char* name) {
  platform::File file = platform::Open(name, O_RDWR | O_CREAT, FileKind::Record);
  platform::LockExclusive(file, FileKind::Record);
  while (!StillNamed(file, name)) {
    file = platform::Open(name, O_RDWR | O_CREAT, FileKind::Record);
    platform::LockExclusive(file, FileKind::Record);
  }

  // Under the lock no other appender can move the end between the count
  // and the write.
  const std::int64_t count = SizeOf(file, name) / kRecordSize;
  const std::int64_t offset = count * kRecordSize;
  std::size_t done = 0;
  while (done < record.bytes.size()) {
    ssize_t put = ::pwrite(file.fd(), record.bytes.data() + done, record.bytes.size() - done,
                           static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (put < 0) {
      if (errno == EINTR) continue;
      FailWithErrno(FileOp::Write, name);
    }
    if (put == 0) Fail(Failure::DiskFull);
    done += static_cast<std::size_t>(put);
  }
}

void SetLine(ThoughtRecord& record, int k, std::string_view text) {
  CheckLine(k);
  char* line = record.bytes.data() + (k - 1) * kLineLength;
  const std::size_t kept = std::min(text.size(), static_cast<std::size_t>(kLineLength));
  // copy_n, not memcpy: an empty view may carry a null pointer.
  std::copy_n(text.data(), kept, line);
  std::memset(line + kept, ' ', kLineLength - kept);
}

std::string LineText(const ThoughtRecord& record, int k) {
  CheckLine(k);
  std::string_view line(record.bytes.data() + (k - 1) * kLineLength, kLineLength);
  const auto first = line.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return std::string(line.substr(first, line.find_last_not_of(' ') - first + 1));
}

}  // namespace quipwell::store
