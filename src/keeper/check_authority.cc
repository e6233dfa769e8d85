// The part of the health check that foresees what the board's ownership
// does to its writers: a data file with a second name, file attributes that
// refuse every change, and a lock file the board's own users cannot open.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "keeper/check.h"
#include "keeper/check_parts.h"
#include "keeper/messages.h"
#include "platform/quoting.h"
#include "platform/file.h"
#include "platform/name_walk.h"
#include "platform/ownership.h"
#include "platform/writers_lock.h"

namespace quipwell::keeper::check_parts {

namespace {

// The inode flags of what `path` leads to under the rule for links (read
// with FS_IOC_GETFLAGS), or nothing when they cannot be read.
std::optional<unsigned> Attributes(const std::string& path) {
  const int fd = platform::OpenNoStrangeLink(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  const platform::File file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))) return std::nullopt;
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return std::nullopt;
  return static_cast<unsigned>(flags);
}

struct Attributed {
  const std::string& path;
  const char* effect;  // what the attribute stops
};

void CheckAttributes(const CollectionPaths& paths, Report& report) {
  const std::string lock = platform::LockFilePath(paths.data, true);
  const Attributed files[] = {
      {paths.data, "every add, import, ADD save and rewrite of the collection fails with \"Operation not permitted\""},
      {paths.menu, "every normal run fails, as it cannot replace the menu"},
      {paths.config, "quipdat fix-config and quipdat config set cannot replace the settings, and empty settings "
                     "cannot be given the defaults"},
      {lock, "every writer fails to open the writers' lock (\"Operation not permitted\")"},
      {paths.directory, "normal runs cannot replace the menu and rewrites cannot rename their new file into place"},
  };
  for (const Attributed& file : files) {
    const std::optional<unsigned> flags = Attributes(file.path);
    if (!flags) continue;
    const bool immutable = (*flags & FS_IMMUTABLE_FL) != 0;
    const bool append_only = (*flags & FS_APPEND_FL) != 0;
    if (!immutable && !append_only) continue;
    const char* letter = immutable ? "i" : "a";
    report.Problem(file.path, std::string("carries the ") + (immutable ? "immutable" : "append-only") +
                                  " attribute (lsattr -d " + ShellQuote(file.path) + " shows an " + letter +
                                  "): " + file.effect + ". To mend it, as root: chattr -" + letter + " " +
                                  ShellQuote(file.path));
  }
}

// `path` as an absolute path, the links among its directories resolved:
// the target a symbolic link made elsewhere must name. `path` itself when
// it cannot be resolved.
std::string AbsolutePath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string absolute(resolved);
  std::free(resolved);
  return absolute;
}

// The top of the file system that holds the absolute path `path`: its
// other names can only be there.
std::string MountTop(const std::string& path, dev_t device) {
  std::string top = path;
  while (top != "/") {
    const auto slash = top.rfind('/');
    const std::string up = slash == 0 ? "/" : top.substr(0, slash);
    struct stat info {};
    if (::stat(up.c_str(), &info) != 0 || info.st_dev != device) break;
    top = up;
  }
  return top;
}

// A data file with a second hard link: writers through each name have a
// lock file of their own and meet only on the data file itself, and a
// rewrite under one name would leave the other with the old collection.
void CheckSecondNames(const CollectionPaths& paths, Report& report) {
  const platform::NameWalk walk = platform::WalkName(paths.data.c_str());
  if (!walk.object.is_open() || !S_ISREG(walk.info.st_mode) || walk.info.st_nlink <= 1) return;
  const std::string kept = AbsolutePath(walk.Path());
  report.Problem(paths.data,
                 "has " + std::to_string(walk.info.st_nlink) +
                     " names (hard links): writers through each name also lock the data file itself, so every user "
                     "who may read it can hold up every add, and quipdat's rewrites (remove, dedupe, replace, edit) "
                     "refuse, as a rewrite would split them. To mend it, keep one name and make the others symbolic "
                     "links to it: find " + ShellQuote(MountTop(kept, walk.info.st_dev)) + " -xdev -samefile " +
                     ShellQuote(kept) + " lists them; for each other NAME: ln -sfn " + ShellQuote(kept) + " NAME");
}

// Whether user `uid` (its groups as the system lists them) may read and
// write a file of `info`'s owner, group and mode (a file with ACL entries
// is not judged here).
bool MayReadWrite(uid_t uid, const struct stat& info) {
  if (uid == 0) return true;
  if (info.st_uid == uid) return (info.st_mode & 0600) == 0600;
  if (platform::UserInGroup(uid, info.st_gid)) return (info.st_mode & 0060) == 0060;
  return (info.st_mode & 0006) == 0006;
}

// The lock file as the board's own users meet it: the collection's owner,
// and its group when the group may write the collection, must be able to
// open it for reading and writing, or their writers stop at it.
void CheckLockOwnership(const CollectionPaths& paths, Report& report) {
  const platform::NameWalk data = platform::WalkName(paths.data.c_str());
  if (!data.object.is_open() || !S_ISREG(data.info.st_mode)) return;
  const std::string lock = platform::LockFilePath(paths.data, data.through_link);
  struct stat info {};
  if (::lstat(lock.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  if (platform::HasAclEntries(lock)) return;
  const bool owner_writes = (data.info.st_mode & 0200) != 0;
  const bool owner_blocked = owner_writes && !MayReadWrite(data.info.st_uid, info);
  const bool group_writes = (data.info.st_mode & 0020) != 0;
  const bool group_blocked = group_writes && info.st_gid != data.info.st_gid && (info.st_mode & 0006) != 0006;
  if (!owner_blocked && !group_blocked) return;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  const std::string board = platform::UserName(data.info.st_uid) + ":" + platform::GroupName(data.info.st_gid);
  report.Problem(lock, "belongs to " + platform::UserName(info.st_uid) + ":" + platform::GroupName(info.st_gid) +
                           " with mode " + mode + ", while the collection is " + board + "'s: " +
                           (owner_blocked ? platform::UserName(data.info.st_uid)
                                          : "the members of " + platform::GroupName(data.info.st_gid)) +
                           " cannot open it, and their adds, imports, ADD saves and rewrites stop with \"" +
                           std::string(platform::kLockFileName) +
                           ": Permission denied\". To mend it: chown " + board + " " + ShellQuote(lock) +
                           " && chmod 0660 " + ShellQuote(lock));
}

}  // namespace

void CheckAuthority(const CollectionPaths& paths, Report& report) {
  CheckSecondNames(paths, report);
  CheckLockOwnership(paths, report);
  CheckAttributes(paths, report);
}

}  // namespace quipwell::keeper::check_parts
