/*
 * Reads and changes the data file in whole records and keeps it intact when a change fails midway.
 * New records gather in a RecordSpool until AppendTo writes them in one go, and RemoveRecord
 * copies all records but one into a new file that ReplaceFile puts in the old one's place. Both
 * take the writers' lock before they measure the file, because counts and offsets hold only while
 * no other writer can change it.
 */
#include "quipdat/collection.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/failure.h"

namespace quipwell::quipdat {

namespace {

using platform::File;
using platform::FileKind;
using platform::FileOp;

// Spooled records stay in memory up to this many bytes.
constexpr std::size_t kSpoolMemoryBytes = std::size_t{1} << 20;
constexpr std::size_t kCopyChunk = 64 * 1024;
// mkostemp requires these six characters at the end and overwrites them in place;
// RemoveStaleTemporaries uses just their number to recognise finished names.
constexpr std::string_view kTemporarySuffix = "XXXXXX";

// Reads errno itself, so nothing that may change errno can stand between the failed call and this
// one.
[[noreturn]] void FailOn(FileOp op, const std::string& name, SourcePoint where = SourcePoint()) {
  platform::FailWithErrno(errno, op, FileKind::Record, name.c_str(), where);
}

// "a/b" gives "a" and "b", "/b" gives "/" and "b", and a bare "b" gives "." and "b", so the
// directory part can be opened in each case.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// fsync(2); a file system that cannot sync (EINVAL) has nothing to lose.
void Sync(int fd, const std::string& name) {
  if (::fsync(fd) != 0 && errno != EINVAL) FailOn(FileOp::Write, name);
}

// Copies bytes [from, to) of `source` to the end of `target`.
void CopyRange(const File& source, std::int64_t from, std::int64_t to, const File& target) {
  std::vector<char> buffer(kCopyChunk);
  // An empty range copies nothing, which RemoveRecord relies on when it drops the first or the
  // last record.
  while (from < to) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(to - from, kCopyChunk));
    const std::size_t got = platform::ReadAt(source, buffer.data(), want, from, FileKind::Record);
    // The locked file cannot shrink under us; a short read is a failed read.
    if (got == 0) Fail(Failure::DeviceIOError);
    platform::WriteAll(target, buffer.data(), got, FileKind::Record);
    from += static_cast<std::int64_t>(got);
  }
}

// The file a name refers to, through symbolic links: a rewrite replaces
// that file, and a link to it stays a link.
std::string Resolved(const std::string& name) {
  // With a null buffer realpath allocates the result, which has to be freed here. A name that
  // cannot be resolved is used as given.
  char* resolved = ::realpath(name.c_str(), nullptr);
  if (resolved == nullptr) return name;
  std::string path = resolved;
  std::free(resolved);
  return path;
}

// Deletes temporary files that a rewrite killed before its rename left
// behind. Called under the lock, when no rewrite of `path` can be running.
void RemoveStaleTemporaries(const std::string& name) {
  // Resolved as in ReplaceFile; otherwise leftovers beside a link's target would be looked for
  // beside the link.
  const std::string path = Resolved(name);
  const auto [directory, base] = SplitPath(path);
  const std::string prefix = SplitPath(TemporaryPrefix(path)).second;
  DIR* listing = ::opendir(directory.c_str());
  // Tidying up is optional: neither an unreadable directory nor a failed unlink stops the removal
  // that follows.
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    // The length has to match exactly as well as the prefix: for "QUIPWELL.DAT" the prefix has 14
    // characters, so only names of 20 qualify.
    if (name.size() == prefix.size() + kTemporarySuffix.size() && name.starts_with(prefix)) {
      ::unlinkat(::dirfd(listing), entry->d_name, 0);
    }
  }
  ::closedir(listing);
}

}  // namespace

CollectionPaths PathsIn(std::string_view directory) {
  std::string base(directory.empty() ? "." : directory);
  // The size test keeps "/" from becoming an empty path, while "data/" is cut to "data".
  if (base.size() > 1 && base.back() == '/') base.pop_back();
  // For the current directory the bare name is used, so messages do not show "./" before it.
  const auto in = [&](const char* name) { return base == "." ? std::string(name) : base + "/" + name; };
  return {base, in(store::kThoughtFileName), in("QUIPWELL.CFG"), in("QUIPWELL.MNU")};
}

std::int64_t FileBytes(const File& file) { return platform::SizeOf(file, FileKind::Record); }

void ForEachRecord(const File& file,
                   const std::function<void(std::int64_t n, const store::ThoughtRecord& record)>& visit) {
  // Fixed on entry, so records appended during the walk are not visited; the division leaves out a
  // partial one at the end.
  const std::int64_t count = FileBytes(file) / store::kRecordSize;
  // Rounded down to whole records, so a full buffer never splits one: with records of 100 bytes,
  // 65536 becomes 65500.
  std::vector<char> buffer(kCopyChunk / store::kRecordSize * store::kRecordSize);
  store::ThoughtRecord record;
  for (std::int64_t n = 0; n < count;) {
    const std::size_t got =
        platform::ReadAt(file, buffer.data(), buffer.size(), n * store::kRecordSize, FileKind::Record);
    if (got == 0) break;  // shrunk by someone else meanwhile
    for (std::size_t at = 0; at + store::kRecordSize <= got && n < count; at += store::kRecordSize) {
      std::memcpy(record.bytes.data(), buffer.data() + at, store::kRecordSize);
      // Counting up first gives the visitor numbers from 1 and leaves n as the index of the next
      // record to read. The same record object is refilled for each call, so a visitor must copy
      // what it wants to keep.
      visit(++n, record);
    }
  }
}

std::string TemporaryPrefix(const std::string& path) {
  const auto [directory, base] = SplitPath(path);
  // Placed beside the target because rename cannot cross file systems; "/d/a" gives "/d/.a.".
  return directory + "/." + base + ".";
}

void RecordSpool::Add(const store::ThoughtRecord& record) {
  pending_.append(record.bytes.data(), record.bytes.size());
  ++count_;
  if (pending_.size() >= kSpoolMemoryBytes) Spill();
}

void RecordSpool::Spill() {
  // Opened on the first spill only; later ones write on behind it.
  if (!spill_.is_open()) {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string name = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/quipdat-spool-" +
                       std::string(kTemporarySuffix);
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) FailOn(FileOp::OpenWrite, name);
    // The descriptor alone keeps the file alive once its name is removed next, so nothing stays
    // behind if the process dies.
    spill_ = File(fd);
    ::unlink(name.c_str());
  }
  platform::WriteAll(spill_, pending_.data(), pending_.size(), FileKind::Record);
  spilled_bytes_ += static_cast<std::int64_t>(pending_.size());
  pending_.clear();
}

std::int64_t RecordSpool::AppendTo(const std::string& path) {
  platform::WriterLock lock = platform::TakeWriterLock(platform::LockPurpose::Append, path.c_str());
  const File& file = lock.OpenFile();
  const std::int64_t before = FileBytes(file) / store::kRecordSize;
  // With records of 100 bytes and a file of 250, before is 2 and start is 200: the new records
  // overwrite the 50 stray bytes, and a failed append cuts back to 200.
  const std::int64_t start = before * store::kRecordSize;
  try {
    std::int64_t offset = start;
    std::vector<char> buffer(kCopyChunk);
    for (std::int64_t from = 0; from < spilled_bytes_;) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(spilled_bytes_ - from, kCopyChunk));
      const std::size_t got = platform::ReadAt(spill_, buffer.data(), want, from, FileKind::Record);
      if (got == 0) Fail(Failure::DeviceIOError);
      platform::WriteAt(file, buffer.data(), got, offset, FileKind::Record);
      from += static_cast<std::int64_t>(got);
      offset += static_cast<std::int64_t>(got);
    }
    // What is still in memory was added last, so it has to follow the spilled part to keep the
    // order of the Add calls.
    platform::WriteAt(file, pending_.data(), pending_.size(), offset, FileKind::Record);
    Sync(file.fd(), path);
  } catch (const FatalFailure&) {
    // Leave no part of the batch behind. Only the lock holder writes, so
    // cutting back cannot lose another process's record.
    if (::ftruncate(file.fd(), static_cast<off_t>(start)) == 0) ::fsync(file.fd());
    throw;
  }
  return before + count_;
}

void ReplaceFile(const std::string& name, const File& old_file,
                 const std::function<void(const File& replacement)>& write) {
  const std::string path = Resolved(name);
  struct stat old_info {};
  if (::fstat(old_file.fd(), &old_info) != 0) FailOn(FileOp::Seek, path);

  std::string temporary = TemporaryPrefix(path) + std::string(kTemporarySuffix);
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) FailOn(FileOp::OpenWrite, temporary);
  File replacement(fd);
  try {
    // mkostemp creates the file for its owner alone; without this, others who could read the old
    // file would lose access.
    if (::fchmod(fd, old_info.st_mode & 07777) != 0) FailOn(FileOp::OpenWrite, temporary);
    // Only a privileged user may give the file away; others own what they
    // write, as they would had they created the file themselves.
    if (::geteuid() == 0) static_cast<void>(::fchown(fd, old_info.st_uid, old_info.st_gid));
    write(replacement);
    // Has to come before the rename, or a crash could leave the name on a file whose contents
    // never reached the disk.
    Sync(fd, temporary);
    replacement.Close();
    if (::rename(temporary.c_str(), path.c_str()) != 0) FailOn(FileOp::OpenWrite, path);
  } catch (const FatalFailure&) {
    ::unlink(temporary.c_str());
    throw;
  }

  const std::string directory = SplitPath(path).first;
  File listing(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.is_open()) FailOn(FileOp::OpenRead, directory);
  // The rename is a change to the directory, which needs a sync of its own to survive a crash.
  Sync(listing.fd(), directory);
}

RemoveOutcome RemoveRecord(const std::string& path, std::int64_t n) {
  platform::WriterLock lock = platform::TakeWriterLock(platform::LockPurpose::Rewrite, path.c_str());
  const File& file = lock.OpenFile();
  RemoveStaleTemporaries(path);
  const std::int64_t size = FileBytes(file);
  RemoveOutcome outcome;
  outcome.count = size / store::kRecordSize;
  outcome.tail_bytes = size % store::kRecordSize;
  // Judged under the lock, so the count is current; an n out of range leaves the records untouched
  // and removed false.
  if (n < 1 || n > outcome.count) return outcome;

  ReplaceFile(path, file, [&](const File& replacement) {
    // Removing 3 of 5 copies records 1 and 2, then 4 and 5. The second range ends at the last
    // whole record, which drops a partial tail.
    CopyRange(file, 0, (n - 1) * store::kRecordSize, replacement);
    CopyRange(file, n * store::kRecordSize, outcome.count * store::kRecordSize, replacement);
  });
  outcome.removed = true;
  --outcome.count;
  return outcome;
}

}  // namespace quipwell::quipdat
