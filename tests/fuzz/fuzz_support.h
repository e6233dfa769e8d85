// Helpers shared by the fuzz targets.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace quipwell::fuzz {

// A finding: says what broke and aborts, so libFuzzer keeps the input.
[[noreturn]] inline void Broken(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

#define FUZZ_CHECK(condition)                                    \
  do {                                                           \
    if (!(condition)) ::quipwell::fuzz::Broken(#condition);      \
  } while (false)

// Writes all of `bytes` to `fd`, and reads all of `fd` from offset 0.
inline void WriteAllTo(int fd, std::string_view bytes, const char* what) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) Broken(what);
    done += static_cast<std::size_t>(n);
  }
}
inline std::string ReadAllFrom(int fd, const char* what) {
  std::string out;
  char buffer[4096];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0) Broken(what);
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

// An anonymous in-memory file holding `bytes`, reachable by a path
// (/proc/self/fd/N) for code that opens files by name. Nothing touches the
// disk, so a run leaves nothing behind.
class MemoryFile {
 public:
  explicit MemoryFile(std::string_view bytes) {
    fd_ = memfd_create("quipwell-fuzz", MFD_CLOEXEC);
    if (fd_ < 0) Broken("memfd_create");
    WriteAllTo(fd_, bytes, "write to memfd");
    if (::lseek(fd_, 0, SEEK_SET) != 0) Broken("lseek on memfd");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() { ::close(fd_); }

  int fd() const { return fd_; }
  const char* path() const { return path_.c_str(); }

  std::string Contents() const { return ReadAllFrom(fd_, "pread on memfd"); }

 private:
  int fd_ = -1;
  std::string path_;
};

// A data file named as on a board, in a directory of its own, for code that
// keeps other files beside it (the writers' lock file). The directory is
// made once per process and removed when the process ends normally; each Reset
// writes the file anew with `bytes`.
class BoardFile {
 public:
  static BoardFile& Instance() {
    static BoardFile board;
    return board;
  }
  void Reset(std::string_view bytes) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Broken("open the board's data file");
    WriteAllTo(fd, bytes, "write the board's data file");
    ::close(fd);
  }
  std::string Contents() const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Broken("open the board's data file to read");
    std::string out = ReadAllFrom(fd, "read the board's data file");
    ::close(fd);
    return out;
  }
  const char* path() const { return path_.c_str(); }

 private:
  BoardFile() {
    char pattern[] = "/tmp/quipwell-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) Broken("mkdtemp");
    directory_ = pattern;
    path_ = directory_ + "/QUIPWELL.DAT";
  }
  ~BoardFile() {
    for (const char* name : {"/QUIPWELL.DAT", "/QUIPWELL.LCK"}) ::unlink((directory_ + name).c_str());
    ::rmdir(directory_.c_str());
  }
  std::string directory_;
  std::string path_;
};

}  // namespace quipwell::fuzz
