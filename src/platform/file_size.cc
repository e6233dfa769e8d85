#include "platform/file_size.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/name_walk.h"

namespace quipwell::platform {

namespace {

Found Classify(mode_t mode) {
  if (S_ISREG(mode)) return Found::Regular;
  if (S_ISDIR(mode)) return Found::Directory;
  if (S_ISFIFO(mode)) return Found::Fifo;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return Found::Device;
  if (S_ISSOCK(mode)) return Found::Socket;
  return Found::Unknown;
}

void Describe(ProbedFile& probed, const struct stat& info) {
  probed.found = Classify(info.st_mode);
  probed.holds_bytes = probed.found == Found::Regular && info.st_size > 0;
  probed.single_name = info.st_nlink <= 1;
}

// What the probe keeps of the file it opened.
void Keep(ProbedFile& probed, File file, const struct stat& info) {
  Describe(probed, info);
  if (probed.found != Found::Regular || info.st_size <= 0) return;
  probed.size = static_cast<std::int64_t>(info.st_size);
  probed.mode = info.st_mode & 07777;
  probed.may_have_holes = static_cast<std::int64_t>(info.st_blocks) * 512 < probed.size;
  probed.file = std::move(file);
}

}  // namespace

ProbedFile OpenIfPresent(const char* name) {
  ProbedFile probed;
  // Read-only and non-blocking, so that a FIFO never holds up the probe;
  // O_NOCTTY, so that probing a terminal device never makes it ours.
  constexpr int kProbe = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  // A name that is no link opens as the walk would open it, without it.
  struct stat direct {};
  if (const int fd = OpenWithoutWalk(name, kProbe, direct); fd >= 0) {
    Keep(probed, File(fd), direct);
    return probed;
  }
  const NameWalk walk = WalkName(name);
  probed.through_link = walk.through_link;
  if (RefusalFor(walk, kProbe) != Refusal::None) {
    probed.found = Found::UntrustedLink;
    probed.open_error = EACCES;
    probed.refusal = RefusalText(walk, kProbe);
    return probed;
  }
  if (walk.missing || walk.error == ENOENT || walk.error == ENOTDIR) {
    probed.open_error = walk.missing ? ENOENT : walk.error;
    if (walk.missing && walk.through_link) {
      probed.found = Found::DanglingLink;
    } else if (probed.open_error == ENOTDIR || DirectoryOfPathMissing(name)) {
      probed.size = -1;
    }
    return probed;
  }
  if (walk.error != 0) {
    // Something on the way may not be looked at.
    probed.open_error = walk.error;
    probed.found = Found::Unknown;
    return probed;
  }
  Describe(probed, walk.info);
  const int fd = OpenWalked(walk, kProbe);
  if (fd < 0) {
    probed.open_error = errno;
    return probed;
  }
  File file(fd);
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) {
    probed.found = Found::Unknown;
    return probed;
  }
  Keep(probed, std::move(file), info);
  return probed;
}

// The temporary probe closes its descriptor at the end of this expression.
std::int64_t FileSize(const char* name) { return OpenIfPresent(name).size; }

}  // namespace quipwell::platform
