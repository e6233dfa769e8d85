#include "platform/name_walk.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string_view>
#include <vector>

#include "platform/ownership.h"
#include "platform/quoting.h"

namespace quipwell::platform {

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

int OpenPath(int directory, const char* name, int extra = 0) {
  int fd;
  do {
    fd = ::openat(directory, name, O_PATH | O_CLOEXEC | extra);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string Join(const std::string& directory, std::string_view part) {
  if (directory == "/") return "/" + std::string(part);
  if (directory == ".") return std::string(part);
  return directory + "/" + std::string(part);
}

std::deque<std::string> Parts(std::string_view path) {
  std::deque<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end > at) parts.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// The display path of `part` taken from `directory`.
std::string Step(const std::string& directory, const std::string& part) {
  if (part == ".") return directory;
  return Join(directory, part);
}

bool ProcOffered() {
  static const bool offered = ::access("/proc/self/fd", X_OK) == 0;
  return offered;
}

// Root by that name even where the user database lacks it.
std::string NameOfUser(uid_t uid) { return uid == 0 ? "root" : UserName(uid); }

// A link followed, judged once the last part of its target has been taken.
struct PendingLink {
  std::size_t after;  // judged when this many parts are left
  uid_t owner;
  std::string path;
};

// Judges the links whose target ends at the part just taken, by what
// stands there (`found`, `info`). False, with the refusal in `walk`, when
// one is not trusted.
bool JudgeLinksEndingHere(std::vector<PendingLink>& pending, std::size_t left, bool found, const struct stat& info,
                          uid_t me, NameWalk& walk) {
  while (!pending.empty() && pending.back().after == left) {
    const PendingLink link = pending.back();
    pending.pop_back();
    const bool trusted = link.owner == me || link.owner == 0 || (found && info.st_uid == link.owner);
    if (!trusted) {
      walk.refusal = Refusal::ForeignLink;
      walk.refused_path = link.path;
      walk.refused_owner = link.owner;
      walk.pointed_missing = !found;
      walk.pointed_owner = found ? info.st_uid : 0;
      return false;
    }
    if (link.owner != me && link.owner != 0) walk.foreign_hop = true;
  }
  return true;
}

// Puts the target of the link `link` in front of the parts still to be
// taken; an absolute target starts again from the root. False, with the
// error in `walk`, when the link or the root cannot be read.
bool TakeLinkTarget(const File& link, std::deque<std::string>& parts, File& current, std::string& current_path,
                    NameWalk& walk) {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlinkat(link.fd(), "", target.data(), target.size());
  if (length < 0) {
    walk.error = errno;
    return false;
  }
  target.resize(static_cast<std::size_t>(length));
  std::deque<std::string> inner = Parts(target);
  if (inner.empty()) inner.emplace_back(".");
  parts.insert(parts.begin(), inner.begin(), inner.end());
  if (target.starts_with('/')) {
    const int root = OpenPath(AT_FDCWD, "/", O_DIRECTORY);
    if (root < 0) {
      walk.error = errno;
      return false;
    }
    current = File(root);
    current_path = "/";
  }
  return true;
}

// True when the link held as `link` is one of /proc's: a descriptor of a
// process (/proc/self/fd/1, as /dev/stdout leads to), its directory or its
// working directory. Such a link names no path the walk could take (a pipe
// reads "pipe:[...]", a file that was removed "... (deleted)").
bool IsProcLink(const File& link) {
  struct statfs where {};
  return ::fstatfs(link.fd(), &where) == 0 && where.f_type == PROC_SUPER_MAGIC;
}

// Takes the /proc link `part` of `current` as the system takes it, one hop
// to what it stands for, and judges it by what it leads to, as any link.
// False, with the refusal or the error in `walk`, when it cannot be taken
// or is not trusted.
bool TakeProcLink(const File& current, const std::string& part, const std::string& part_path, uid_t owner,
                  uid_t me, File& held, struct stat& info, NameWalk& walk) {
  held = File(OpenPath(current.fd(), part.c_str()));
  if (!held.is_open() || ::fstat(held.fd(), &info) != 0) {
    walk.error = errno;
    return false;
  }
  if (S_ISLNK(info.st_mode)) {
    walk.error = ELOOP;
    return false;
  }
  std::vector<PendingLink> link{{0, owner, part_path}};
  if (!JudgeLinksEndingHere(link, 0, true, info, me, walk)) return false;
  return true;
}

// The end of the walk: what the name leads to, unless it is a second name
// of another user's file in a directory that user does not own.
// True when the system lets a user link only a file they own or may read
// and write (fs.protected_hardlinks 1, the default): whoever made a second
// name could reach the file already. Where it cannot be read, false.
bool HardLinksProtected() {
  static const bool on = [] {
    char value = '0';
    const File setting(::open("/proc/sys/fs/protected_hardlinks", O_RDONLY | O_CLOEXEC));
    return setting.is_open() && ::read(setting.fd(), &value, 1) == 1 && value != '0';
  }();
  return on;
}

// Whether the regular file `info`, a second name in `directory`, is used:
// it belongs to the user, to root or to the directory's owner; where any
// user may link any file, only to the owner of a directory nobody else may
// write (another user's link to the user's or root's file would be taken).
bool SecondNameTrusted(const struct stat& info, const File& directory, uid_t me) {
  const bool kernel_guards = HardLinksProtected();
  if (kernel_guards && (info.st_uid == me || info.st_uid == 0)) return true;
  struct stat holder {};
  if (::fstat(directory.fd(), &holder) != 0 || holder.st_uid != info.st_uid) return false;
  return kernel_guards || (holder.st_mode & 0022) == 0;
}

void EndWalk(NameWalk& walk, File object, File directory, const std::string& directory_path, const std::string& part,
             const std::string& part_path, const struct stat& info, uid_t me) {
  if (S_ISREG(info.st_mode) && info.st_nlink > 1) {
    if (!SecondNameTrusted(info, directory, me)) {
      walk.refusal = Refusal::SharedHardLink;
      walk.refused_path = part_path;
      walk.refused_owner = info.st_uid;
      return;
    }
  }
  walk.info = info;
  walk.object = std::move(object);
  walk.directory = std::move(directory);
  walk.directory_path = directory_path;
  walk.leaf = part;
}

}  // namespace

bool InGroup(gid_t gid) {
  if (::getegid() == gid) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<std::size_t>(i)] == gid) return true;
  }
  return false;
}

std::string NameWalk::Beside(const char* name) const {
  if (directory.is_open() && ProcOffered()) return "/proc/self/fd/" + std::to_string(directory.fd()) + "/" + name;
  return Join(directory_path, name);
}

std::string NameWalk::Path() const { return Join(directory_path, leaf); }

namespace {

// Walks `last` from the directory held as `current` (`current_path` for
// messages), filling `walk`.
void WalkFrom(File current, std::string current_path, const std::string& last, NameWalk& walk) {
  const uid_t me = ::geteuid();
  // The parts still to be taken; a link puts its target's parts in front.
  // A link waits for its judgement until the last part of its target has
  // been taken (not followed), which is what it points to.
  std::deque<std::string> parts{last};
  std::vector<PendingLink> pending;
  int links = 0;

  while (!parts.empty()) {
    const std::string part = parts.front();
    parts.pop_front();
    const std::string part_path = Step(current_path, part);
    const int hop = OpenPath(current.fd(), part.c_str(), O_NOFOLLOW);
    struct stat info {};
    const bool found = hop >= 0 && ::fstat(hop, &info) == 0;
    const int error = hop >= 0 ? (found ? 0 : errno) : errno;
    File held(hop);
    if (!JudgeLinksEndingHere(pending, parts.size(), found, info, me, walk)) return;
    if (!found) {
      if (error == ENOENT && parts.empty()) {
        walk.missing = true;
        walk.directory = std::move(current);
        walk.directory_path = current_path;
        walk.leaf = part;
        return;
      }
      walk.error = error;
      return;
    }
    if (S_ISLNK(info.st_mode)) {
      if (++links > kMaxLinks) {
        walk.error = ELOOP;
        return;
      }
      walk.through_link = true;
      if (IsProcLink(held)) {
        walk.through_proc = true;
        if (!TakeProcLink(current, part, part_path, info.st_uid, me, held, info, walk)) return;
        if (!parts.empty()) {
          if (!S_ISDIR(info.st_mode)) {
            walk.error = ENOTDIR;
            return;
          }
          current = std::move(held);
          current_path = part_path;
          continue;
        }
        EndWalk(walk, std::move(held), std::move(current), current_path, part, part_path, info, me);
        return;
      }
      pending.push_back({parts.size(), info.st_uid, part_path});
      if (!TakeLinkTarget(held, parts, current, current_path, walk)) return;
      continue;
    }
    if (!parts.empty()) {
      if (!S_ISDIR(info.st_mode)) {
        walk.error = ENOTDIR;
        return;
      }
      current = std::move(held);
      current_path = part_path == "." ? current_path : part_path;
      continue;
    }
    EndWalk(walk, std::move(held), std::move(current), current_path, part, part_path, info, me);
    return;
  }
  walk.error = ENOENT;
  return;
}

}  // namespace

NameWalk WalkName(const char* name) {
  NameWalk walk;
  walk.given = name;
  const std::string given(name);
  // The directories of the name as given, as the system finds them.
  std::string start = DirectoryOf(given);
  std::string last = given.substr(given.rfind('/') == std::string::npos ? 0 : given.rfind('/') + 1);
  if (last.empty()) {
    start = given;
    last = ".";
  }
  int fd;
  do {
    fd = ::open(start.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    walk.error = errno;
    return walk;
  }
  WalkFrom(File(fd), start, last, walk);
  return walk;
}

NameWalk WalkNameIn(const File& directory, const std::string& directory_path, const std::string& leaf) {
  NameWalk walk;
  walk.given = Join(directory_path, leaf);
  const int fd = OpenPath(directory.fd(), ".", O_DIRECTORY);
  if (fd < 0) {
    walk.error = errno;
    return walk;
  }
  WalkFrom(File(fd), directory_path, leaf, walk);
  return walk;
}

Refusal RefusalFor(const NameWalk& walk, int flags) {
  if (walk.refusal != Refusal::None || walk.missing || walk.error != 0) return walk.refusal;
  const bool device = S_ISCHR(walk.info.st_mode) || S_ISBLK(walk.info.st_mode);
  if (device && walk.foreign_hop) return Refusal::DeviceThroughLink;
  if (S_ISBLK(walk.info.st_mode) && (flags & O_ACCMODE) != O_RDONLY) return Refusal::BlockDevice;
  return Refusal::None;
}

int OpenWithoutWalk(const char* name, int flags, struct stat& info) {
  if ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0) return -1;
  int fd;
  do {
    fd = ::open(name, flags | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  if (::fstat(fd, &info) == 0 &&
      (!S_ISREG(info.st_mode) || info.st_nlink <= 1 ||
       ((info.st_uid == 0 || info.st_uid == ::geteuid()) && HardLinksProtected()))) {
    return fd;
  }
  ::close(fd);
  return -1;
}

int OpenWalked(const NameWalk& walk, int flags, mode_t mode) {
  if (RefusalFor(walk, flags) != Refusal::None) {
    errno = EACCES;
    return -1;
  }
  if (walk.error != 0) {
    errno = walk.error;
    return -1;
  }
  int fd;
  if (walk.missing) {
    // Nothing is made through a link.
    if ((flags & O_CREAT) == 0 || walk.through_link) {
      errno = ENOENT;
      return -1;
    }
    do {
      fd = ::openat(walk.directory.fd(), walk.leaf.c_str(), flags | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
  }
  if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
    errno = EEXIST;
    return -1;
  }
  const int reopen = (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_CLOEXEC;
  if (ProcOffered()) {
    const std::string self = "/proc/self/fd/" + std::to_string(walk.object.fd());
    do {
      fd = ::open(self.c_str(), reopen);
    } while (fd < 0 && errno == EINTR);
    return fd;
  }
  // Without /proc: the name in the directory held, which must still be the
  // file judged; only then is it cut.
  do {
    fd = ::openat(walk.directory.fd(), walk.leaf.c_str(), (reopen & ~O_TRUNC) | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || opened.st_dev != walk.info.st_dev || opened.st_ino != walk.info.st_ino) {
    ::close(fd);
    errno = EAGAIN;
    return -1;
  }
  if ((flags & O_TRUNC) != 0 && S_ISREG(opened.st_mode) && ::ftruncate(fd, 0) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::string RefusalText(const NameWalk& walk, int flags) {
  // A hop further on is named.
  const std::string at = walk.refused_path == walk.given ? "" : "leads to " + QuoteName(walk.refused_path) + ", ";
  switch (RefusalFor(walk, flags)) {
    case Refusal::ForeignLink:
      return at + "a symbolic link of " + NameOfUser(walk.refused_owner) +
             (walk.pointed_missing ? " to nothing" : " to a file of " + NameOfUser(walk.pointed_owner)) +
             "; not followed: it belongs neither to you, nor to root, nor to the owner of what it points to";
    case Refusal::SharedHardLink:
      return at + "a second name of a file of " + NameOfUser(walk.refused_owner) +
             (HardLinksProtected()
                  ? "; not used: a file with two names must belong to you, to root or to the directory's owner"
                  : "; not used: where any user may link any file (fs.protected_hardlinks is 0), a file with two "
                    "names must belong to the owner of a directory that nobody else may write");
    case Refusal::BlockDevice:
      return "a block device; never written";
    case Refusal::DeviceThroughLink:
      return "a device reached through another user's link; not opened";
    case Refusal::None:
      break;
  }
  return {};
}

}  // namespace quipwell::platform
