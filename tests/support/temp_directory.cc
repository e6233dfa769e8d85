/*
 * Creates uniquely named directories for tests, reads and writes files in them, and removes the
 * tree on destruction. Setup errors are thrown as exceptions, while cleanup ignores them because
 * destructors must not throw. EnterTempDirectory owns a TempDirectory and remembers the earlier
 * working directory, which it returns to before its member deletes the tree. The working directory
 * belongs to the whole process, so such objects must be nested, not interleaved.
 */
#include "support/temp_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace quipwell::testing {

TempDirectory::TempDirectory() {
  // An empty TMPDIR counts as unset.
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quipwell-test-XXXXXX";
  // mkdtemp overwrites the X characters in place, so it needs a writable, zero-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = buffer.data();
}

TempDirectory::~TempDirectory() {
  std::error_code ignored;
  // Tests may leave read-only directories behind; open them up first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // The permissions are added while the iterator stands on the directory, before the increment
    // tries to descend into it.
    if (it->is_directory(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDirectory::Path(std::string_view name) const { return path_ + "/" + std::string(name); }

void TempDirectory::Write(std::string_view name, std::string_view bytes) const {
  const std::string path = Path(name);
  WriteFileBytes(path, bytes);
  // The umask can narrow the mode of a newly created file, and an existing file keeps its old one;
  // chmod sets it exactly.
  if (::chmod(path.c_str(), 0644) != 0) throw std::system_error(errno, std::generic_category(), "chmod " + path);
}

std::optional<std::string> TempDirectory::Read(std::string_view name) const {
  struct stat info {};
  const std::string path = Path(name);
  // stat follows links, so a link to a regular file is read, while a directory or a dangling link
  // gives nullopt.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool TempDirectory::Exists(std::string_view name) const {
  struct stat info {};
  return ::lstat(Path(name).c_str(), &info) == 0;
}

std::string TempDirectory::MakeDirectory(std::string_view name) const {
  const std::string path = Path(name);
  // A name that already exists makes mkdir fail, and so throws.
  if (::mkdir(path.c_str(), 0755) != 0) throw std::system_error(errno, std::generic_category(), "mkdir " + path);
  return path;
}

void TempDirectory::OpenToEveryone() const {
  // mkdtemp creates the directory with mode 0700, which shuts other users out until this call.
  if (::chmod(path_.c_str(), 0777) != 0) throw std::system_error(errno, std::generic_category(), "chmod " + path_);
}

EnterTempDirectory::EnterTempDirectory() {
  std::error_code error;
  // On error the path stays empty, and the destructor then doesn't try to go back.
  previous_ = std::filesystem::current_path(error).string();
  // If this throws, the already built directory_ member is still destroyed, which removes the new
  // directory.
  if (::chdir(directory_.path().c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), "chdir");
  }
}

EnterTempDirectory::~EnterTempDirectory() {
  if (!previous_.empty() && ::chdir(previous_.c_str()) != 0) {
    // Nothing sensible to do in a destructor; the next test enters its own.
  }
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Unlike TempDirectory::Read, a file that can't be opened is an exception here.
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream in a failed state, so it is reported here.
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace quipwell::testing
