#include "platform/ownership.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/file.h"
#include "platform/name_walk.h"

namespace quipwell::platform {

namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";

std::string SelfPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The value of attribute `name` of the file at `path` (followed), or
// nothing with errno set.
bool ReadAttribute(const std::string& path, const char* name, std::vector<char>& value) {
  for (;;) {
    const ssize_t size = ::getxattr(path.c_str(), name, nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::getxattr(path.c_str(), name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;
  }
}

[[noreturn]] void FailOn(const std::string& name) { FailWithErrno(errno, FileOp::OpenWrite, FileKind::Record, name.c_str()); }

}  // namespace

bool UserInGroup(uid_t uid, gid_t gid) {
  std::vector<char> buffer(16384);
  passwd entry {};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  if (found->pw_gid == gid) return true;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) return false;
  }
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<std::size_t>(i)] == gid) return true;
  }
  return false;
}

std::string UserName(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry {};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->pw_name;
  return "user " + std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  std::vector<char> buffer(16384);
  group entry {};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->gr_name;
  return "group " + std::to_string(gid);
}

bool HasAclEntries(const std::string& path) {
  // A header of 4 bytes and 8 for each entry: owner, group and other are
  // three; any more are named entries and their mask.
  const ssize_t size = ::getxattr(path.c_str(), kAccessAcl, nullptr, 0);
  return size > 4 + 3 * 8;
}

bool GiveToBoard(int fd, const struct stat& model) {
  const bool root = ::geteuid() == 0;
  const uid_t owner = root ? model.st_uid : static_cast<uid_t>(-1);
  const gid_t group = root || InGroup(model.st_gid) ? model.st_gid : static_cast<gid_t>(-1);
  if (owner == static_cast<uid_t>(-1) && group == static_cast<gid_t>(-1)) return true;
  return ::fchown(fd, owner, group) == 0;
}

void GiveOwnerReadWrite(int fd) {
  struct stat made {};
  if (::fstat(fd, &made) != 0 || (made.st_mode & 0600) == 0600) return;
  static_cast<void>(::fchmod(fd, (made.st_mode & 0777) | 0600));
}

bool BoardModel(const std::string& path, const std::string& data_path, struct stat& model) {
  if (!data_path.empty()) {
    const NameWalk walk = WalkName(data_path.c_str());
    if (walk.object.is_open() && S_ISREG(walk.info.st_mode)) {
      model = walk.info;
      return true;
    }
  }
  return ::stat(DirectoryOf(path).c_str(), &model) == 0;
}

std::string KeepAttributes(int old_fd, int new_fd, const std::string& name) {
  struct stat old {};
  if (::fstat(old_fd, &old) != 0) FailOn(name);
  const uid_t me = ::geteuid();
  const mode_t mode = old.st_mode & 07777;
  if (me == 0) {
    // Root gives the file back to its owner; where it cannot (a user
    // namespace, a file system that keeps no owners) the rewrite stops:
    // a collection taken from the board's user would lock that user out.
    if (::fchown(new_fd, old.st_uid, old.st_gid) != 0) FailOn(name);
  } else {
    if (InGroup(old.st_gid) && ::fchown(new_fd, static_cast<uid_t>(-1), old.st_gid) != 0) FailOn(name);
    struct stat now {};
    if (::fstat(new_fd, &now) != 0) FailOn(name);
    // A group that cannot be kept (the user is not in it) matters only
    // where its members had more than everyone else.
    if (now.st_gid != old.st_gid && (((mode >> 3) & 06) & ~(mode & 06)) != 0) {
      return "its group " + GroupName(old.st_gid) + " would become " + GroupName(now.st_gid) +
             " (you are not in that group), and that group's members would lose their access";
    }
    if (old.st_uid != me && old.st_uid != 0) {
      // The new file is ours: the old owner keeps only what the group or
      // the others may.
      const unsigned had = (mode >> 6) & 06;
      const unsigned keeps = UserInGroup(old.st_uid, old.st_gid) ? (mode >> 3) & 06 : mode & 06;
      if ((had & ~keeps) != 0) {
        return "a rewrite would give it to you, and its owner " + UserName(old.st_uid) + " would lose " +
               ((had & ~keeps & 02) != 0 ? "write" : "read") + " access (only root keeps the owner)";
      }
    }
  }
  if (::fchmod(new_fd, mode) != 0) FailOn(name);

  // The ACL last: fchmod above rewrote the mask it would have set.
  const std::string old_path = SelfPath(old_fd);
  std::vector<char> value;
  if (ReadAttribute(old_path, kAccessAcl, value)) {
    if (::fsetxattr(new_fd, kAccessAcl, value.data(), value.size(), 0) != 0) {
      return std::string("its ACL entries could not be set on the new file (") + std::strerror(errno) + ")";
    }
  } else if (errno != ENODATA && errno != ENOTSUP && errno != ENOENT) {
    FailOn(name);
  }
  ssize_t size = ::listxattr(old_path.c_str(), nullptr, 0);
  if (size < 0) {
    if (errno == ENOTSUP) return {};
    FailOn(name);
  }
  std::vector<char> names(static_cast<std::size_t>(size));
  size = ::listxattr(old_path.c_str(), names.data(), names.size());
  if (size < 0) FailOn(name);
  for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
    const char* attribute = names.data() + at;
    at += std::strlen(attribute) + 1;
    if (std::strncmp(attribute, "user.", 5) != 0) continue;
    if (!ReadAttribute(old_path, attribute, value)) FailOn(name);
    if (::fsetxattr(new_fd, attribute, value.data(), value.size(), 0) != 0) {
      return std::string("its attribute ") + attribute + " could not be set on the new file (" + std::strerror(errno) +
             ")";
    }
  }
  return {};
}

}  // namespace quipwell::platform
