#include "keeper/access_foresight.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/name_walk.h"
#include "platform/ownership.h"
#include "platform/quoting.h"
#include "platform/writers_lock.h"
#include "keeper/check.h"
#include "keeper/messages.h"

namespace quipwell::keeper {

namespace {

std::string GroupName(gid_t gid) {
  if (const group* entry = ::getgrgid(gid)) return entry->gr_name;
  return std::to_string(gid);
}

std::string UserName() {
  if (const passwd* entry = ::getpwuid(::geteuid())) return entry->pw_name;
  return "uid " + std::to_string(::geteuid());
}

std::string_view Wanted(int mode) {
  switch (mode) {
    case R_OK:
      return "readable";
    case W_OK:
      return "writable";
    case X_OK:
      return "searchable";
    default:
      return "readable and writable";
  }
}

// The reasons one job cannot be done, gathered as they are found.
class Needs {
 public:
  explicit Needs(const CollectionPaths& paths) : directory_(paths.directory) {}

  // Notes why `what` (a file of the board, or the directory when empty)
  // fails `mode` for the running user, with the job's `use` of it.
  void Require(const std::string& path, std::string_view what, int mode, std::string_view use) {
    if (::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0) return;
    const int error = errno;
    const std::string subject = what.empty() ? "the directory " + platform::QuoteName(directory_) : std::string(what);
    std::string reason;
    if (error == EROFS) {
      reason = subject + " is on a read-only file system";
    } else if (error == EPERM) {
      // Only an immutable file refuses a writer whatever the mode.
      reason = subject + " carries the immutable attribute (lsattr -d " + ShellQuote(path) +
               " shows an i; as root, chattr -i " + ShellQuote(path) + " clears it)";
      by_mode_ = false;
    } else if (error == EACCES && platform::HasAclEntries(path)) {
      // The ACL decides, and its mask may refuse what the mode seems to allow.
      const std::string wanted = std::string(mode & R_OK ? "r" : "") + (mode & W_OK ? "w" : "") + (mode & X_OK ? "x" : "");
      reason = subject + " is not " + std::string(Wanted(mode)) + " for you: its ACL entries decide (getfacl " +
               ShellQuote(path) + " shows them; its owner can give you access with setfacl -m u:" + UserName() + ":" +
               wanted + " " + ShellQuote(path) + ")";
      by_mode_ = false;
    } else if (error == EACCES) {
      reason = subject + " is not " + std::string(Wanted(mode)) + " for you";
      // The usual cause on a shared board: the group may, this user is not in it.
      struct stat info {};
      const mode_t group_bits = (mode & R_OK ? S_IRGRP : 0) | (mode & W_OK ? S_IWGRP : 0) | (mode & X_OK ? S_IXGRP : 0);
      if (::stat(path.c_str(), &info) == 0 && (info.st_mode & group_bits) == group_bits && !platform::InGroup(info.st_gid)) {
        reason += " (its group " + GroupName(info.st_gid) + " may, and you are not in that group)";
      }
      by_mode_ = true;
    } else {
      reason = SystemMessage(subject, error);
    }
    reasons_.push_back(reason + ": " + std::string(use));
    mode_reasons_ = mode_reasons_ || by_mode_;
    by_mode_ = true;
  }

  void Add(std::string reason) {
    reasons_.push_back(std::move(reason));
    mode_reasons_ = true;
  }
  bool empty() const { return reasons_.empty(); }
  // True when a reason lies in the modes and groups (not in an attribute
  // or ACL entries), so that the set-up of a shared board mends it.
  bool by_mode() const { return mode_reasons_; }

  std::string Joined() const {
    std::string text;
    for (const std::string& reason : reasons_) text += (text.empty() ? "" : "; ") + reason;
    return text;
  }

 private:
  std::string directory_;
  std::vector<std::string> reasons_;
  bool by_mode_ = true;
  bool mode_reasons_ = false;
};

bool Stat(const std::string& path, struct stat& info) { return ::stat(path.c_str(), &info) == 0; }

// Reading the configuration, or writing the defaults where there is none:
// the same in both jobs.
void RequireConfig(const CollectionPaths& paths, Needs& needs) {
  struct stat info {};
  if (!Stat(paths.config, info)) {
    if (errno == ENOENT) needs.Require(paths.directory, "", W_OK, "quipwell creates QUIPWELL.CFG there first");
  } else if (S_ISREG(info.st_mode) && info.st_size == 0) {
    needs.Require(paths.config, "QUIPWELL.CFG", W_OK, "quipwell writes the default settings into it");
  } else {
    needs.Require(paths.config, "QUIPWELL.CFG", R_OK, "quipwell reads its settings");
  }
}

void RequireMenu(const CollectionPaths& paths, const struct stat& directory, Needs& needs) {
  struct stat info {};
  if (::lstat(paths.menu.c_str(), &info) != 0) {
    if (errno == ENOENT) needs.Require(paths.directory, "", W_OK, "a normal run creates QUIPWELL.MNU there");
    return;
  }
  if (S_ISREG(info.st_mode) && info.st_size == 0) {
    needs.Require(paths.menu, "QUIPWELL.MNU", W_OK, "a normal run writes the empty menu in place");
    return;
  }
  if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) return;  // check reports it for everyone
  needs.Require(paths.directory, "", W_OK,
                "a normal run writes the new QUIPWELL.MNU beside the old one and renames it into place");
  const uid_t me = ::geteuid();
  if ((directory.st_mode & S_ISVTX) != 0 && me != 0 && me != info.st_uid && me != directory.st_uid) {
    needs.Add("the directory has the sticky bit and QUIPWELL.MNU belongs to another user, so you may not "
              "replace it: a normal run renames its new menu over it (chmod -t the directory)");
  }
}

// The writers' lock for an append: QUIPWELL.LCK when it is there. Where it
// is missing it is created, or, in a directory the user may not write, the
// data file carries the lock, which the append needs writable anyway.
void RequireAppendLock(const CollectionPaths& paths, Needs& needs) {
  struct stat named {};
  const bool data_is_link = ::lstat(paths.data.c_str(), &named) == 0 && S_ISLNK(named.st_mode);
  const std::string lock = platform::LockFilePath(paths.data, data_is_link);
  struct stat info {};
  // Something else at the name is reported by check for every user.
  if (::lstat(lock.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    needs.Require(lock, "QUIPWELL.LCK", R_OK | W_OK, "every writer opens the writers' lock for reading and writing");
  }
}

}  // namespace

std::vector<Finding> ForeseeAccess(const CollectionPaths& paths) {
  const std::string who = "as " + UserName() + " you could not ";
  Needs normal(paths);
  Needs save(paths);
  normal.Require(paths.directory, "", X_OK, "every file of the board is reached through it");
  if (!normal.empty()) {
    return {{true, paths.directory, who + "make a normal run or save a new thought here: " + normal.Joined() + "."}};
  }
  struct stat directory {};
  if (::stat(paths.directory.c_str(), &directory) != 0) return {};  // check says why elsewhere

  RequireConfig(paths, normal);
  RequireConfig(paths, save);
  struct stat data {};
  if (Stat(paths.data, data)) {
    normal.Require(paths.data, "QUIPWELL.DAT", R_OK, "a normal run reads the thoughts");
    save.Require(paths.data, "QUIPWELL.DAT", R_OK | W_OK, "a save appends the thought under the writers' lock");
    RequireAppendLock(paths, save);
  }
  RequireMenu(paths, directory, normal);

  std::vector<Finding> findings;
  if (!normal.empty()) findings.push_back({true, paths.directory, who + "make a normal run here: " + normal.Joined() + "."});
  if (!save.empty()) {
    findings.push_back({true, paths.directory, who + "save a thought with quipwell ADD here: " + save.Joined() + "."});
  }
  if (!findings.empty() && (normal.by_mode() || save.by_mode())) {
    findings.back().text += " A board shared by two users needs a common group, a setgid directory and umask 002 "
                            "(quipwell(5), A BOARD OF TWO USERS).";
  }
  return findings;
}

}  // namespace quipwell::keeper
