#include "keeper/collection.h"

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/caught.h"
#include "platform/ending_signals.h"
#include "platform/failure.h"
#include "platform/name_walk.h"
#include "platform/ownership.h"
#include "platform/writers_lock.h"
#include "keeper/messages.h"

namespace quipwell::keeper {

namespace {

using platform::File;
using platform::FileKind;
using platform::FileOp;
constexpr FileKind kRecord = FileKind::Record;

// Spooled records stay in memory up to this many bytes.
constexpr std::size_t kSpoolMemoryBytes = std::size_t{1} << 20;
constexpr std::size_t kCopyChunk = 64 * 1024;
constexpr std::string_view kTemporarySuffix = "XXXXXX";
static_assert(kTemporarySuffix.size() == kTemporaryRandomLength);

std::pair<std::string, std::string> SplitPath(const std::string& path) {
  return {platform::DirectoryOf(path), path.substr(path.rfind('/') + 1)};
}

// fsync(2); a file system that cannot sync (EINVAL) has nothing to lose.
void Sync(int fd, const std::string& name) {
  if (::fsync(fd) != 0 && errno != EINVAL) platform::FailWithErrno(errno, FileOp::Write, kRecord, name.c_str());
}

// Copies bytes [from, to) of `source` to the end of `target`.
void CopyRange(const File& source, std::int64_t from, std::int64_t to, const File& target) {
  std::vector<char> buffer(kCopyChunk);
  while (from < to) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(to - from, kCopyChunk));
    const std::size_t got = platform::ReadAt(source, buffer.data(), want, from, FileKind::Record);
    // The locked file cannot shrink under us; a short read is a failed read.
    if (got == 0) Fail(Failure::DeviceIOError);
    platform::WriteAll(target, buffer.data(), got, FileKind::Record);
    from += static_cast<std::int64_t>(got);
  }
}

bool g_change_made = false;

}  // namespace

std::string Resolved(const std::string& name) {
  const platform::NameWalk walk = platform::WalkName(name.c_str());
  if (walk.object.is_open() || (walk.missing && !walk.through_link)) return walk.Path();
  return name;
}

CutBackUnlessKept::CutBackUnlessKept(const File& file, std::int64_t size)
    : file_(file), size_(size), on_signal_(platform::SignalCleanup::CutBack(file.fd(), size)) {}

CutBackUnlessKept::~CutBackUnlessKept() {
  if (!kept_ && ::ftruncate(file_.fd(), static_cast<off_t>(size_)) == 0) ::fsync(file_.fd());
}

void NoteChangeMade() {
  g_change_made = true;
  // A reader of the report that went away now makes its write fail, which
  // is told as a warning, instead of ending the run as if nothing was done.
  platform::IgnoreEndingSignal(SIGPIPE);
}

bool ChangeMade() { return g_change_made; }

void RemoveStaleTemporaries(const std::string& name) {
  const std::string path = Resolved(name);
  const auto [directory, base] = SplitPath(path);
  const std::string prefix = SplitPath(TemporaryPrefix(path)).second;
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.size() == prefix.size() + kTemporaryRandomLength && name.starts_with(prefix)) {
      ::unlinkat(::dirfd(listing), entry->d_name, 0);
    }
  }
  ::closedir(listing);
}


std::int64_t FileBytes(const File& file) { return platform::SizeOf(file, FileKind::Record); }

void ForEachRecord(const File& file,
                   const std::function<void(std::int64_t n, const store::ThoughtRecord& record)>& visit,
                   const std::string& name) {
  const std::int64_t count = FileBytes(file) / store::kRecordSize;
  std::vector<char> buffer(kCopyChunk / store::kRecordSize * store::kRecordSize);
  store::ThoughtRecord record;
  for (std::int64_t n = 0; n < count;) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>((count - n) * store::kRecordSize, static_cast<std::int64_t>(buffer.size())));
    const std::size_t got =
        platform::ReadAt(file, buffer.data(), want, n * store::kRecordSize, FileKind::Record);
    if (got < want) {
      // Cut short by someone else while we read: what was counted at the
      // start is no longer there, and a result without it would lie.
      const std::int64_t now = FileBytes(file) / store::kRecordSize;
      throw CollectionRefusal{name, "shrank from " + std::to_string(count) + " to " + std::to_string(now) +
                                        " thoughts while it was read"};
    }
    for (std::size_t at = 0; at + store::kRecordSize <= got; at += store::kRecordSize) {
      std::memcpy(record.bytes.data(), buffer.data() + at, store::kRecordSize);
      visit(++n, record);
    }
  }
}

std::string TemporaryPrefix(const std::string& path) {
  const auto [directory, base] = SplitPath(path);
  return directory + "/." + base + ".";
}

void RecordSpool::Add(const store::ThoughtRecord& record) {
  pending_.append(record.bytes.data(), record.bytes.size());
  ++count_;
  if (pending_.size() >= kSpoolMemoryBytes) Spill();
}

std::string RecordSpool::Directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

void RecordSpool::Spill() {
  if (!spill_.is_open()) {
    std::string name = Directory() + "/quipdat-spool-" + std::string(kTemporarySuffix);
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) platform::FailWithErrno(errno, FileOp::OpenWrite, kRecord, name.c_str());
    spill_ = File(fd);
    ::unlink(name.c_str());
  }
  platform::WriteAll(spill_, pending_.data(), pending_.size(), FileKind::Record);
  spilled_bytes_ += static_cast<std::int64_t>(pending_.size());
  pending_.clear();
}

std::int64_t RecordSpool::AppendTo(const std::string& path) {
  platform::WriterLock lock = LockCollection(path, platform::LockPurpose::Append);
  const File& file = lock.OpenFile();
  const std::int64_t before = FileBytes(file) / store::kRecordSize;
  const std::int64_t start = before * store::kRecordSize;
  {
    // Leave no part of the batch behind. Only the lock holder writes, so
    // cutting back cannot lose another process's record.
    CutBackUnlessKept cut_back(file, start);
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
    platform::WriteAt(file, pending_.data(), pending_.size(), offset, FileKind::Record);
    Sync(file.fd(), path);
    cut_back.Keep();
  }
  NoteChangeMade();
  return before + count_;
}

namespace {

// Gives `temporary` the name `path` unless something has it; false when
// something does. A rename that replaces nothing, else a second name (and
// the temporary's removed), else, where the file system has neither, a
// plain rename.
bool PlaceWithoutReplacing(const std::string& temporary, const std::string& path) {
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
  int error = errno;
  if (error == EINVAL || error == ENOSYS) {
    if (::link(temporary.c_str(), path.c_str()) == 0) {
      ::unlink(temporary.c_str());
      return true;
    }
    error = errno;
    if (error == EPERM || error == EOPNOTSUPP || error == ENOSYS) {
      if (::rename(temporary.c_str(), path.c_str()) == 0) return true;
      error = errno;
    }
  }
  if (error == EEXIST) return false;
  platform::FailWithErrno(error, FileOp::OpenWrite, kRecord, path.c_str());
}

}  // namespace

namespace {

// Removes a temporary file when it goes out of scope before it was placed.
class RemovedUnlessPlaced {
 public:
  explicit RemovedUnlessPlaced(const std::string& path) : path_(path) {}
  ~RemovedUnlessPlaced() {
    if (!placed_) ::unlink(path_.c_str());
  }
  RemovedUnlessPlaced(const RemovedUnlessPlaced&) = delete;
  RemovedUnlessPlaced& operator=(const RemovedUnlessPlaced&) = delete;
  void Placed() { placed_ = true; }

 private:
  const std::string& path_;
  bool placed_ = false;
};

}  // namespace

ReplaceOutcome ReplaceFile(const std::string& name, const File* old_file,
                           const std::function<void(const File& replacement)>& write) {
  return *ReplaceFileIf(name, old_file, [&](const File& replacement) {
    write(replacement);
    return true;
  });
}

std::optional<ReplaceOutcome> ReplaceFileIf(const std::string& name, const File* old_file,
                                            const std::function<bool(const File& replacement)>& write) {
  // The file the name leads to under the rule for links, in the directory
  // the walk holds: the new file is made and renamed there, by paths
  // pinned to that directory, whatever is swapped meanwhile.
  const platform::NameWalk walk = platform::WalkName(name.c_str());
  if (const std::string refused = platform::RefusalText(walk, O_RDWR); !refused.empty()) {
    throw CollectionRefusal{name, refused};
  }
  const bool pinned = walk.directory.is_open() && !(walk.missing && walk.through_link);
  const std::string path = pinned ? walk.Beside(walk.leaf.c_str()) : name;
  const std::string shown = pinned ? walk.Path() : name;
  struct stat old_info {};
  if (old_file != nullptr && ::fstat(old_file->fd(), &old_info) != 0) {
    platform::FailWithErrno(errno, FileOp::Seek, kRecord, shown.c_str());
  }
  if (old_file != nullptr &&
      (!walk.object.is_open() || walk.info.st_dev != old_info.st_dev || walk.info.st_ino != old_info.st_ino)) {
    throw CollectionRefusal{name, "was replaced by another program meanwhile"};
  }

  std::string temporary = pinned ? walk.Beside(("." + walk.leaf + "." + std::string(kTemporarySuffix)).c_str())
                                 : TemporaryPrefix(path) + std::string(kTemporarySuffix);
  // From the moment the temporary file is there, an ending signal removes it.
  platform::SignalCleanup on_signal;
  int fd;
  {
    const platform::EndingSignalsHeld held;
    fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) platform::FailWithErrno(errno, FileOp::OpenWrite, kRecord, temporary.c_str());
    on_signal = platform::SignalCleanup::RemovePath(temporary);
  }
  File replacement(fd);
  {
    RemovedUnlessPlaced temporary_file(temporary);
    if (old_file != nullptr) {
      // The old file's owner (root only), group, mode, ACL and user
      // attributes, or nothing changes.
      const std::string kept = platform::KeepAttributes(old_file->fd(), fd, shown);
      if (!kept.empty()) throw CollectionRefusal{name, kept};
    } else {
      // What open(2) would have given a new file, with its owner's read and
      // write bits always, and the board's owner (root only) and group.
      const mode_t mask = ::umask(0);
      ::umask(mask);
      if (::fchmod(fd, (0666 & ~mask) | 0600) != 0) {
        platform::FailWithErrno(errno, FileOp::OpenWrite, kRecord, temporary.c_str());
      }
      struct stat model {};
      if (platform::BoardModel(shown, "", model)) static_cast<void>(platform::GiveToBoard(fd, model));
    }
    if (!write(replacement)) return std::nullopt;
    Sync(fd, temporary);
    replacement.Close();
    if (old_file == nullptr) {
      // Nothing had the name when this began: what another program put
      // there meanwhile is not replaced.
      if (!PlaceWithoutReplacing(temporary, path)) {
        throw CollectionRefusal{name, "was made by another program meanwhile"};
      }
    } else if (::rename(temporary.c_str(), path.c_str()) != 0) {
      platform::FailWithErrno(errno, FileOp::OpenWrite, kRecord, path.c_str());
    }
    temporary_file.Placed();
  }
  on_signal.Drop();
  NoteChangeMade();

  // The new file is in place: from here on nothing undoes the change, and
  // reporting a failure would make a retry change it a second time.
  ReplaceOutcome outcome;
  const std::string directory = SplitPath(path).first;
  File listing(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.is_open() || (::fsync(listing.fd()) != 0 && errno != EINVAL)) {
    outcome.warning = "the change is made, but its directory could not be flushed to disk (" + ErrorText(errno) +
                      "); a crash in the next moments could bring back the old file";
  }
  return outcome;
}

RemoveOutcome RemoveRecord(const std::string& path, std::int64_t n) {
  platform::WriterLock lock = LockCollection(path, platform::LockPurpose::Rewrite);
  const File& file = lock.OpenFile();
  RemoveStaleTemporaries(path);
  const std::int64_t size = FileBytes(file);
  RemoveOutcome outcome;
  outcome.count = size / store::kRecordSize;
  outcome.tail_bytes = size % store::kRecordSize;
  if (n < 1 || n > outcome.count) return outcome;

  outcome.warning = ReplaceFile(path, file, [&](const File& replacement) {
                      CopyRange(file, 0, (n - 1) * store::kRecordSize, replacement);
                      CopyRange(file, n * store::kRecordSize, outcome.count * store::kRecordSize, replacement);
                    }).warning;
  outcome.removed = true;
  --outcome.count;
  return outcome;
}

CutOutcome CutPartialRecord(const std::string& path) {
  platform::WriterLock lock = LockCollection(path, platform::LockPurpose::Append);
  const File& file = lock.OpenFile();
  const std::int64_t size = FileBytes(file);
  CutOutcome outcome{size / store::kRecordSize, size % store::kRecordSize};
  if (outcome.cut == 0) return outcome;
  if (::ftruncate(file.fd(), static_cast<off_t>(outcome.count * store::kRecordSize)) != 0) {
    platform::FailWithErrno(errno, FileOp::Write, kRecord, path.c_str());
  }
  Sync(file.fd(), path);
  NoteChangeMade();
  return outcome;
}

}  // namespace quipwell::keeper
