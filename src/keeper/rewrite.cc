/*
 * Rewrites the data file under the collection lock, either by copying the runs between removed
 * ranges or by passing each record to a callback. Both ways construct Locked first, then ask
 * still_valid, and return its reason before ReplaceFile is called. Otherwise ReplaceFile gets a
 * callback that fills the new file from the locked one. Only whole records are carried over, so a
 * partial one at the end is reported in the outcome but not copied.
 */
#include "keeper/rewrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/failure.h"
#include "keeper/collection.h"

namespace quipwell::keeper {

namespace {

using platform::File;
using platform::FileKind;

// The most whole records that fit in 64 KiB; one more would make 66,150 bytes.
constexpr std::size_t kChunkRecords = 104;  // 65,520 bytes

// The kernel copies this much at a time, and is asked to start writing
// each step to the disk while it copies the next.
constexpr std::int64_t kCopyStep = 8 << 20;

// Copies bytes [from, to) of `source` to the end of `target`: in the kernel
// where it can, else through a buffer.
void CopyBytes(const File& source, std::int64_t from, std::int64_t to, const File& target, const std::string& name) {
  // Kept for the life of the thread, so a removal with many short runs does not allocate a buffer
  // for each.
  static thread_local std::vector<char> buffer(kChunkRecords * store::kRecordSize);
  bool in_kernel = true;
  // Tracks the target offset for StartWriteback alone. The copying itself uses the target's own
  // file position, so the buffered path need not update this.
  std::int64_t written = platform::Seek(target, 0, SEEK_CUR, FileKind::Record);
  while (from < to) {
    const auto want = static_cast<std::size_t>(std::min(to - from, kCopyStep));
    if (in_kernel) {
      // The kernel advances this copy and leaves the source's file position alone; `from` moves
      // only by what was really copied.
      off_t at = static_cast<off_t>(from);
      const ssize_t moved = ::copy_file_range(source.fd(), &at, target.fd(), nullptr, want, 0);
      if (moved > 0) {
        platform::StartWriteback(target, written, written + moved, FileKind::Record);
        from += moved;
        written += moved;
        continue;
      }
      if (moved < 0 && errno == EINTR) continue;
      // These four errors mean the kernel cannot copy between these files, so the buffer takes
      // over at `from`, after the bytes already moved. Any other error is a real failure.
      if (moved < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        platform::FailWithErrno(errno, platform::FileOp::Write, FileKind::Record, name.c_str());
      }
      in_kernel = false;  // not here, or the source ended early; the buffer tells which
    }
    const std::size_t got = platform::ReadAt(source, buffer.data(), std::min(want, buffer.size()), from, FileKind::Record);
    // The locked file cannot shrink under us; a short read is a failed read.
    if (got == 0) Fail(Failure::DeviceIOError);
    platform::WriteAll(target, buffer.data(), got, FileKind::Record);
    from += static_cast<std::int64_t>(got);
  }
}

// The lock is taken in the initializer, before the size is read, so the counts hold while this
// object lives. A file of 1,360 bytes gives a count of 2 and 100 tail bytes.
struct Locked {
  explicit Locked(const std::string& path)
      : lock(LockCollection(path, platform::LockPurpose::Rewrite)) {
    const File& data = lock.OpenFile();
    RemoveStaleTemporaries(path);
    const std::int64_t size = FileBytes(data);
    count = size / store::kRecordSize;
    tail_bytes = size % store::kRecordSize;
  }
  const File& file() { return lock.OpenFile(); }

  platform::WriterLock lock;
  std::int64_t count = 0;
  std::int64_t tail_bytes = 0;
};

}  // namespace

DataIdentity IdentityOf(const File& file) {
  struct stat info {};
  // Asks the open descriptor, not the path, so the answer is about the file being read even if the
  // path now names a replacement.
  if (::fstat(file.fd(), &info) != 0) platform::FailWithErrno(errno, platform::FileOp::Seek, FileKind::Record, "");
  return {info.st_dev,
          info.st_ino,
          info.st_size,
          info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec,
          info.st_ctim.tv_sec * 1'000'000'000LL + info.st_ctim.tv_nsec};
}

bool OnlyAppendedTo(const DataIdentity& seen, const DataIdentity& now, std::int64_t count) {
  // The times are not compared, because an append changes them. If 6,400 bytes were seen, that is
  // 10 whole records, so a count of 10 or more passes and 9 does not.
  return seen.device == now.device && seen.inode == now.inode && count >= seen.size / store::kRecordSize;
}

RewriteOutcome RemoveRanges(const std::string& path, const std::vector<ThoughtRange>& merged,
                            const StillValid& still_valid) {
  Locked locked(path);
  // Filled before anything is written, so a refusal still reports the count and tail of the
  // untouched file.
  RewriteOutcome outcome{still_valid(locked.file(), locked.count), locked.count, locked.tail_bytes, {}};
  if (!outcome.refused.empty()) return outcome;
  outcome.warning = ReplaceFile(path, locked.file(), [&](const File& replacement) {
    std::int64_t next = 1;  // first record not yet copied or dropped
    // With 10 records and ranges 3-4 and 7-7, the copies are records 1-2, 5-6 and, after the loop,
    // 8-10. The ranges must be sorted and disjoint, since `next` is simply set past each one. A
    // range that starts at `next` copies nothing.
    for (const ThoughtRange& range : merged) {
      CopyBytes(locked.file(), (next - 1) * store::kRecordSize, (range.first - 1) * store::kRecordSize, replacement,
                path);
      next = range.last + 1;
    }
    // Ends at the last whole record instead of the file size, which leaves the partial tail out.
    CopyBytes(locked.file(), (next - 1) * store::kRecordSize, locked.count * store::kRecordSize, replacement, path);
  }).warning;
  outcome.count = locked.count - CountOf(merged);
  return outcome;
}

RewriteOutcome FilterRecords(const std::string& path, const StillValid& still_valid,
                             const std::function<bool(std::int64_t n, store::ThoughtRecord& record)>& keep) {
  Locked locked(path);
  RewriteOutcome outcome{still_valid(locked.file(), locked.count), locked.count, locked.tail_bytes, {}};
  if (!outcome.refused.empty()) return outcome;
  std::int64_t kept = 0;
  outcome.warning = ReplaceFile(path, locked.file(), [&](const File& replacement) {
    std::vector<char> in(kChunkRecords * store::kRecordSize);
    std::vector<char> out;
    out.reserve(in.size());
    store::ThoughtRecord record;
    // The inner loop advances `n`, once per record, so here it is the number of records already
    // handled and the offset of the next read. 250 records are read as 104, 104 and 42.
    for (std::int64_t n = 0; n < locked.count;) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(locked.count - n, kChunkRecords)) *
                        store::kRecordSize;
      const std::size_t got = platform::ReadAt(locked.file(), in.data(), want, n * store::kRecordSize, FileKind::Record);
      // The inner loop steps by whole records, so a short read fails here instead of being
      // continued as in CopyBytes.
      if (got < want) Fail(Failure::DeviceIOError);
      out.clear();
      for (std::size_t at = 0; at < got; at += store::kRecordSize) {
        std::memcpy(record.bytes.data(), in.data() + at, store::kRecordSize);
        // The increment comes first, so `keep` sees numbers from 1. What is appended is the record
        // as `keep` left it.
        if (keep(++n, record)) {
          out.insert(out.end(), record.bytes.begin(), record.bytes.end());
          ++kept;
        }
      }
      platform::WriteAll(replacement, out.data(), out.size(), FileKind::Record);
    }
  }).warning;
  outcome.count = kept;
  return outcome;
}

std::string ChangedMeanwhile(const std::string& data) {
  // Never empty, so a still_valid that returns this stops the rewrite.
  return data + " changed after the command read it (another program added or removed thoughts); look again";
}

}  // namespace quipwell::keeper
