#include "store/thought_store.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/failure.h"

namespace quipwell::store {

namespace {

using platform::FileKind;

// Record n spans 630 x (n - 1) to 630 x n - 1; n below 1, or a record that
// would end past the largest file offset, is no record at all.
std::int64_t RecordOffset(std::int64_t n) {
  if (n < 1 || n > std::numeric_limits<off_t>::max() / kRecordSize) Fail(Failure::BadRecordNumber);
  return (n - 1) * kRecordSize;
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

DataDecision DecideData(const platform::ProbedFile& probe) {
  using Step = DataDecision::Step;
  using platform::Found;
  if (probe.size > 0) return {Step::Use};
  switch (probe.found) {
    case Found::Device:
    case Found::Socket:
    case Found::UntrustedLink:
      return {Step::End, Failure::PathFileAccessError};
    default:
      return {Step::Abort};
  }
}

void ReadRecord(const ThoughtFile& thoughts, std::int64_t n, ThoughtRecord& record) {
  const std::size_t done =
      platform::ReadAt(thoughts.file, record.bytes.data(), record.bytes.size(), RecordOffset(n), FileKind::Record);
  // A record that the file ends inside or before reads as zero bytes.
  std::fill(record.bytes.begin() + static_cast<std::ptrdiff_t>(done), record.bytes.end(), '\0');
}

void AppendRecord(const ThoughtRecord& record, const char* name, const platform::LockWait& wait) {
  platform::WriterLock lock = platform::TakeWriterLock(platform::LockPurpose::Append, name, wait);
  const platform::File& file = lock.OpenFile();
  // Under the lock no other appender can move the end between the count
  // and the write.
  const std::int64_t count = platform::SizeOf(file, FileKind::Record) / kRecordSize;
  try {
    platform::WriteAt(file, record.bytes.data(), record.bytes.size(), count * kRecordSize, FileKind::Record);
  } catch (const FatalFailure&) {
    // No part of a record stays behind: the file goes back to the whole
    // records it held (a partial one that was there before goes too). Only
    // the lock holder writes, so no other record can be cut.
    static_cast<void>(::ftruncate(file.fd(), static_cast<off_t>(count * kRecordSize)));
    throw;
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
