// The board's files by their names, which of them a file is, and the
// writers' lock as every quipdat command that changes the collection takes
// it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "keeper/collection.h"
#include "keeper/leftovers.h"
#include "keeper/messages.h"
#include "platform/caught.h"
#include "platform/failure.h"
#include "platform/file.h"
#include "platform/name_walk.h"
#include "platform/writers_lock.h"

namespace quipwell::keeper {

namespace {

std::chrono::seconds g_lock_limit{120};
std::function<void(const std::string&)> g_lock_notice;

}  // namespace

CollectionPaths PathsIn(std::string_view directory) {
  std::string base(directory.empty() ? "." : directory);
  if (base.size() > 1 && base.back() == '/') base.pop_back();
  const auto in = [&](const char* name) { return base == "." ? std::string(name) : base + "/" + name; };
  return {base, in(store::kThoughtFileName), in("QUIPWELL.CFG"), in("QUIPWELL.MNU")};
}

BoardFile BoardFileOf(const CollectionPaths& paths, const struct stat& info) {
  const std::pair<std::string, BoardFile> board[] = {
      {paths.data, BoardFile::Data},
      {paths.config, BoardFile::Config},
      {paths.menu, BoardFile::Menu},
      {platform::LockFilePath(paths.data, false), BoardFile::Lock},
      {platform::LockFilePath(paths.data, true), BoardFile::Lock},
  };
  for (const auto& [name, file] : board) {
    struct stat named {};
    if (::stat(name.c_str(), &named) == 0 && named.st_dev == info.st_dev && named.st_ino == info.st_ino) return file;
  }
  return BoardFile::None;
}

std::string BoardFileText(BoardFile file) {
  switch (file) {
    case BoardFile::Data:
      return "is the data file itself";
    case BoardFile::Config:
      return "is the board's configuration file";
    case BoardFile::Menu:
      return "is the board's menu file";
    case BoardFile::Lock:
      return "is the collection's lock file";
    case BoardFile::None:
      break;
  }
  return "";
}

std::string NotARegularFile(const std::string& path) {
  const platform::NameWalk walk = platform::WalkName(path.c_str());
  if (walk.refusal != platform::Refusal::None) return "";
  if (walk.missing) return walk.through_link ? "a symbolic link to nothing" : "";
  if (!walk.object.is_open()) return "";
  const mode_t mode = walk.info.st_mode;
  if (S_ISREG(mode)) return "";
  const char* kind = S_ISDIR(mode)                      ? "a directory"
                     : S_ISFIFO(mode)                   ? "a FIFO"
                     : S_ISSOCK(mode)                   ? "a socket"
                     : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                                                        : "a file of an unknown kind";
  return std::string(walk.through_link ? "a symbolic link to " : "") + kind + ", not a regular file";
}

void SetLockWait(std::chrono::seconds limit, std::function<void(const std::string& lock_path)> notice) {
  g_lock_limit = limit;
  g_lock_notice = std::move(notice);
}

platform::WriterLock LockCollection(const std::string& data_path, platform::LockPurpose purpose, bool at_once) {
  if (const std::string refused = platform::RefusalText(platform::WalkName(data_path.c_str()), O_RDWR);
      !refused.empty()) {
    throw CollectionRefusal{data_path, refused};
  }
  struct stat named {};
  static_cast<void>(::lstat(data_path.c_str(), &named));
  std::optional<platform::WriterLock> taken;
  if (const std::optional<FatalFailure> failure = platform::Caught<FatalFailure>([&] {
        taken.emplace(platform::TakeWriterLock(
            purpose, data_path.c_str(),
            at_once ? platform::LockWait{.limit = std::chrono::milliseconds(0)}
                    : platform::LockWait{.limit = g_lock_limit, .notice_after = std::chrono::seconds(1),
                                         .notice = g_lock_notice}));
      })) {
    // A lock file that refuses this user is what stopped the writer, not
    // the data file: name it (check quotes the same text).
    const std::string lock_path = platform::LockFilePath(data_path, S_ISLNK(named.st_mode));
    struct stat lock_entry {};
    if (::lstat(lock_path.c_str(), &lock_entry) == 0) {
      const int fd = ::open(lock_path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) throw CollectionRefusal{lock_path, FailureText(*failure)};
      ::close(fd);
    }
    // A data file of the wrong kind, in the words of every command.
    if (const std::string kind = NotARegularFile(data_path); !kind.empty()) throw CollectionRefusal{data_path, kind};
    throw *failure;
  }
  platform::WriterLock lock = std::move(*taken);
  if (lock.timed_out()) {
    throw CollectionRefusal{lock.lock_path(), "still locked by another program after " +
                                                  std::to_string(g_lock_limit.count()) +
                                                  " s (quipdat --wait SECONDS waits longer)"};
  }
  // What runs cut off left beside the board's files: no program of this
  // board is making one now that this one holds the lock. (A probe is no
  // writer, and changes nothing.)
  if (!at_once) RemoveLeftovers(PathsIn(platform::DirectoryOf(data_path)));
  // A rewrite makes a new file under one name: the other would keep the
  // old collection, and the two would go their own ways.
  struct stat data {};
  if (purpose == platform::LockPurpose::Rewrite && ::fstat(lock.OpenFile().fd(), &data) == 0 && data.st_nlink > 1) {
    throw CollectionRefusal{data_path, std::string(kSecondNameRefusal)};
  }
  return lock;
}

}  // namespace quipwell::keeper
