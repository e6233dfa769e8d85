// The writers' lock's part of the health check: what stands at the lock
// file's name and who could hold every writer up, and the temporary files
// that rewrites cut off left behind.
#include "keeper/check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "config/config.h"
#include "platform/caught.h"
#include "platform/failure.h"
#include "platform/file_size.h"
#include "platform/ownership.h"
#include "platform/writers_lock.h"
#include "keeper/check_parts.h"
#include "keeper/leftovers.h"
#include "keeper/messages.h"
#include "keeper/record_scan.h"
#include "keeper/text_format.h"
#include "platform/quoting.h"


namespace quipwell::keeper::check_parts {

using platform::File;

namespace {

// Where there is no lock file and the running user may not create one,
// this user's writers lock the data file itself: every user who may read
// it can then take a read lock on it and hold them all up.
void CheckLockOnDataFile(const CollectionPaths& paths, const std::string& lock_path, Report& report) {
  const std::string directory = platform::DirectoryOf(lock_path);
  if (::faccessat(AT_FDCWD, directory.c_str(), W_OK, AT_EACCESS) == 0 || errno != EACCES) return;
  struct stat data {};
  if (::stat(paths.data.c_str(), &data) != 0 || !S_ISREG(data.st_mode)) return;
  const bool others_read = (data.st_mode & S_IROTH) != 0;
  const bool group_only_reads = (data.st_mode & S_IRGRP) != 0 && (data.st_mode & S_IWGRP) == 0;
  if (!others_read && !group_only_reads) return;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(data.st_mode & 07777));
  report.Problem(paths.data,
                 "carries the writers' lock itself: there is no " + std::string(platform::kLockFileName) +
                     " and you may not create one, as the directory " + platform::QuoteName(directory) +
                     " is not writable for you. With mode " + mode + " " +
                     (others_read ? "every user" : "every member of its group") +
                     " who may read it can lock it and hold up every import, removal and ADD save. To mend it, let "
                     "the board's writers create the lock file: give them a common group that may write a setgid "
                     "directory (quipwell(5), A BOARD OF TWO USERS), or have the directory's owner make it for them: "
                     "install -m 0660 "
                     "-g GROUP /dev/null " + ShellQuote(lock_path));
}

// Who can run a mend of the lock file `info` describes: the running user
// when it is theirs, else its owner or root.
std::string MendBy(const struct stat& info) {
  if (info.st_uid == ::geteuid()) return "";
  if (info.st_uid == 0) return "as root: ";
  return "as " + platform::UserName(info.st_uid) + " or root: ";
}

std::string KindOfEntry(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "a device";
}

// The temporary files that cut-off runs of quipwell and rewrites of the
// settings left (keeper/leftovers.h).
void CheckLeftovers(const CollectionPaths& paths, bool all, Report& report) {
  const std::vector<Leftover> found = FindLeftovers(paths);
  for (std::size_t shown = 0; shown < found.size(); ++shown) {
    if (shown == kReportsOfAKind && !all) {
      report.Problem(found[shown].path, MoreOfTheKind(static_cast<std::int64_t>(found.size()) - kReportsOfAKind));
      break;
    }
    const Leftover& leftover = found[shown];
    report.Problem(leftover.path, "a temporary file (" + Plural(leftover.bytes, "byte") + ") left by " +
                                      leftover.left_by + "; nothing uses it. The next quipdat command that "
                                      "changes the collection removes it; or: rm -- " + ShellQuote(leftover.path));
  }
}

}  // namespace

// The writers' lock file. Something other than a regular file at its name
// is judged by what the lock code itself makes of it, asked without
// waiting; one that others may open could be locked by them, holding up
// every writer; and where there is none and the running user may not make
// one, the data file carries the lock, which its readers can then hold.
void CheckLockFile(const CollectionPaths& paths, Report& report) {
  struct stat named {};
  const bool data_is_link = ::lstat(paths.data.c_str(), &named) == 0 && S_ISLNK(named.st_mode);
  const std::string path = platform::LockFilePath(paths.data, data_is_link);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) CheckLockOnDataFile(paths, path, report);
    return;
  }
  if (!S_ISREG(info.st_mode)) {
    const platform::LockWait at_once{.limit = std::chrono::milliseconds(0)};
    std::vector<std::string> endings;
    if (const std::optional<FatalFailure> failure = platform::Caught<FatalFailure>([&] {
          platform::TakeWriterLock(platform::LockPurpose::Collection, paths.data.c_str(), at_once);
        })) {
      // quipdat's own writers say it in their words, naming the lock file.
      std::string text = FailureText(*failure);
      std::optional<CollectionRefusal> refusal;
      platform::Caught<FatalFailure>([&] {
        refusal = platform::Caught<CollectionRefusal>(
            [&] { LockCollection(paths.data, platform::LockPurpose::Collection, true); });
      });
      if (refusal) text = platform::QuoteName(refusal->file) + ": " + refusal->text;
      endings.push_back("quipdat's import, add, remove and the other changes stop with " + Quoted(text) +
                        ", and an ADD save with " + Quoted(FailureMessage(failure->failure)));
    }
    if (endings.empty()) {
      report.Note(path, KindOfEntry(info.st_mode) + ", not a regular file; the writers lock it all the same. While "
                        "no writer is at work it may be removed, and the next writer makes a regular one.");
      return;
    }
    std::string text = KindOfEntry(info.st_mode) + ", not a regular file: no writer can take the lock there, so ";
    for (std::size_t i = 0; i < endings.size(); ++i) text += (i > 0 ? "; " : "") + endings[i];
    report.Problem(path, text + ". Remove it while no writer is at work; the next writer makes it anew.");
  } else if ((info.st_mode & 0007) != 0) {
    report.Problem(path, "others may open it, and any of them could lock it and hold up every import, removal and "
                         "ADD save. To fix, " + MendBy(info) + "chmod o-rwx " + ShellQuote(path));
  } else if (File lock(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
             !lock.is_open()) {
    const std::string why = ErrorText(errno);
    report.Problem(path, "you cannot open it (" + why +
                             "): your imports, removals and ADD saves stop there (normal runs do not use it). "
                             "Give the board's writers one group that may read and write it (" + MendBy(info) + "chgrp GROUP " +
                             ShellQuote(path) + "; chmod 0660 " + ShellQuote(path) + ").");
  }
}

// Temporary files of rewrites, beside the data file (beside its target).
// One is a stray, left by a rewrite that was cut off, only when no rewrite
// can be running: when the collection's lock is free at this moment.
void CheckStrays(const CollectionPaths& paths, bool all, Report& report) {
  CheckLeftovers(paths, all, report);
  const std::string target = DataTarget(paths);
  const std::string prefix = TemporaryPrefix(target);
  const std::string directory = platform::DirectoryOf(prefix);
  const std::string base = prefix.substr(prefix.rfind('/') + 1);
  std::vector<std::string> found;
  if (DIR* listing = ::opendir(directory.c_str())) {
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name.size() == base.size() + kTemporaryRandomLength && name.starts_with(base)) {
        found.push_back(directory + "/" + std::string(name));
      }
    }
    ::closedir(listing);
  }
  if (found.empty()) return;

  if (CollectionLockedNow(paths) == true) {
    report.Note(paths.data, "a rewrite is under way now (the collection is locked); " +
                                Plural(static_cast<std::int64_t>(found.size()), "temporary file") + " beside it " +
                                (found.size() == 1 ? "is" : "are") + " its work.");
    return;
  }
  std::size_t shown = 0;
  for (const std::string& stray : found) {
    if (shown++ == kReportsOfAKind && !all) {
      report.Problem(stray, MoreOfTheKind(static_cast<std::int64_t>(found.size()) - kReportsOfAKind));
      break;
    }
    struct stat info {};
    const std::int64_t bytes = ::stat(stray.c_str(), &info) == 0 ? info.st_size : 0;
    report.Problem(stray, "a temporary file (" + Plural(bytes, "byte") +
                              ") left by a rewrite that was cut off; nothing uses it. To remove it: rm -- " +
                              ShellQuote(stray));
  }
}

}  // namespace quipwell::keeper::check_parts
