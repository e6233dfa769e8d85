// faultfs: a FUSE file system for the reliability tests that shows a
// backing directory as it is and fails chosen operations on chosen files
// with a chosen error, the way a failing disk or device would: the one way
// to meet EIO ("Device I/O error") and ENXIO ("Device unavailable") from a
// real file system.
//
//   reliability_faultfs BACKING MOUNTPOINT NAME:OP:ERROR...
//
// A NAME that ends in * stands for every name that starts with the rest.
// OP is open, read, write, fsync or rename (of the file named NAME); ERROR is EIO, ENXIO or ENOSPC. Runs in
// the foreground, single-threaded, until the file system is unmounted.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Rule {
  std::string name;
  std::string op;
  int error;
};

int backing = -1;
std::vector<Rule> rules;

// The path relative to the backing directory ("." for the root).
std::string Relative(const char* path) {
  while (*path == '/') ++path;
  return *path == '\0' ? std::string(".") : std::string(path);
}

// The error to give for `op` on `path`, or 0.
int Injected(const char* path, const char* op) {
  const std::string name = Relative(path);
  for (const Rule& rule : rules) {
    const bool prefix = !rule.name.empty() && rule.name.back() == '*';
    const bool matches = prefix ? name.compare(0, rule.name.size() - 1, rule.name, 0, rule.name.size() - 1) == 0
                                : rule.name == name;
    if (matches && rule.op == op) return rule.error;
  }
  return 0;
}

int Result(int value) { return value < 0 ? -errno : value; }

int GetAttr(const char* path, struct stat* info, fuse_file_info* file) {
  if (file != nullptr) return Result(fstat(static_cast<int>(file->fh), info));
  return Result(fstatat(backing, Relative(path).c_str(), info, AT_SYMLINK_NOFOLLOW));
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  const int fd = openat(backing, Relative(path).c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -errno;
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    close(fd);
    return -errno;
  }
  while (const dirent* entry = readdir(listing)) fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  closedir(listing);
  return 0;
}

int Open(const char* path, fuse_file_info* file) {
  if (int error = Injected(path, "open")) return -error;
  const int fd = openat(backing, Relative(path).c_str(), file->flags & ~O_NOFOLLOW);
  if (fd < 0) return -errno;
  file->fh = static_cast<std::uint64_t>(fd);
  file->direct_io = 1;  // every read and write reaches this process
  return 0;
}

int Create(const char* path, mode_t mode, fuse_file_info* file) {
  if (int error = Injected(path, "open")) return -error;
  const int fd = openat(backing, Relative(path).c_str(), file->flags | O_CREAT, mode);
  if (fd < 0) return -errno;
  file->fh = static_cast<std::uint64_t>(fd);
  file->direct_io = 1;
  return 0;
}

int Read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* file) {
  if (int error = Injected(path, "read")) return -error;
  return Result(static_cast<int>(pread(static_cast<int>(file->fh), buffer, size, offset)));
}

int Write(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* file) {
  if (int error = Injected(path, "write")) return -error;
  return Result(static_cast<int>(pwrite(static_cast<int>(file->fh), buffer, size, offset)));
}

int Fsync(const char* path, int, fuse_file_info* file) {
  if (int error = Injected(path, "fsync")) return -error;
  return Result(fsync(static_cast<int>(file->fh)));
}

int Release(const char*, fuse_file_info* file) {
  close(static_cast<int>(file->fh));
  return 0;
}

int Truncate(const char* path, off_t size, fuse_file_info* file) {
  if (file != nullptr) return Result(ftruncate(static_cast<int>(file->fh), size));
  const int fd = openat(backing, Relative(path).c_str(), O_WRONLY);
  if (fd < 0) return -errno;
  const int result = Result(ftruncate(fd, size));
  close(fd);
  return result;
}

int Unlink(const char* path) { return Result(unlinkat(backing, Relative(path).c_str(), 0)); }
int Rmdir(const char* path) { return Result(unlinkat(backing, Relative(path).c_str(), AT_REMOVEDIR)); }
int Mkdir(const char* path, mode_t mode) { return Result(mkdirat(backing, Relative(path).c_str(), mode)); }
int Rename(const char* from, const char* to, unsigned int flags) {
  if (flags != 0) return -EINVAL;
  if (int error = Injected(from, "rename")) return -error;
  return Result(renameat(backing, Relative(from).c_str(), backing, Relative(to).c_str()));
}
int Chmod(const char* path, mode_t mode, fuse_file_info*) {
  return Result(fchmodat(backing, Relative(path).c_str(), mode, 0));
}
int Chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
  return Result(fchownat(backing, Relative(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
}
int Utimens(const char* path, const timespec times[2], fuse_file_info*) {
  return Result(utimensat(backing, Relative(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}
int StatFs(const char*, struct statvfs* info) { return Result(fstatvfs(backing, info)); }

int ErrorNumber(const std::string& name) {
  if (name == "EIO") return EIO;
  if (name == "ENXIO") return ENXIO;
  if (name == "ENOSPC") return ENOSPC;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s BACKING MOUNTPOINT NAME:OP:ERROR...\n", argv[0]);
    return 2;
  }
  backing = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (backing < 0) {
    std::perror(argv[1]);
    return 1;
  }
  for (int i = 3; i < argc; ++i) {
    const std::string rule_text = argv[i];
    const auto first = rule_text.find(':');
    const auto second = rule_text.find(':', first + 1);
    const int error = ErrorNumber(rule_text.substr(second + 1));
    if (first == std::string::npos || second == std::string::npos || error == 0) {
      std::fprintf(stderr, "bad fault: %s\n", argv[i]);
      return 2;
    }
    rules.push_back({rule_text.substr(0, first), rule_text.substr(first + 1, second - first - 1), error});
  }

  fuse_operations operations{};
  operations.getattr = GetAttr;
  operations.readdir = ReadDir;
  operations.open = Open;
  operations.create = Create;
  operations.read = Read;
  operations.write = Write;
  operations.fsync = Fsync;
  operations.release = Release;
  operations.truncate = Truncate;
  operations.unlink = Unlink;
  operations.rmdir = Rmdir;
  operations.mkdir = Mkdir;
  operations.rename = Rename;
  operations.chmod = Chmod;
  operations.chown = Chown;
  operations.utimens = Utimens;
  operations.statfs = StatFs;
  // No flock operation: the kernel then keeps the locks itself, as on any
  // local file system.

  // Foreground, single-threaded, open to every user (the tests run
  // programs as nobody too), permissions checked by the kernel.
  std::vector<char*> fuse_argv = {argv[0], argv[2], const_cast<char*>("-f"), const_cast<char*>("-s"),
                                  const_cast<char*>("-o"),
                                  const_cast<char*>("allow_other,default_permissions,fsname=faultfs")};
  return fuse_main(static_cast<int>(fuse_argv.size()), fuse_argv.data(), &operations, nullptr);
}
