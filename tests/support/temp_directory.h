// A fresh directory under $TMPDIR (or /tmp) for one test, removed with all
// it holds when the test ends. EnterTempDirectory also makes it the current
// directory for the test's lifetime, for code that works on fixed names in
// the current directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quipwell::testing {

class TempDirectory {
 public:
  TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  ~TempDirectory();

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Path(std::string_view name) const;
  // Writes a file of the directory (mode 0644), replacing what was there.
  void Write(std::string_view name, std::string_view bytes) const;
  // The bytes of a regular file of the directory, or nullopt.
  std::optional<std::string> Read(std::string_view name) const;
  bool Exists(std::string_view name) const;  // lstat: a dangling link exists too
  // A new subdirectory; gives its path.
  std::string MakeDirectory(std::string_view name) const;
  // Lets an unprivileged user enter and write the directory.
  void OpenToEveryone() const;

 private:
  std::string path_;
};

class EnterTempDirectory {
 public:
  EnterTempDirectory();
  EnterTempDirectory(const EnterTempDirectory&) = delete;
  EnterTempDirectory& operator=(const EnterTempDirectory&) = delete;
  ~EnterTempDirectory();

  const TempDirectory& directory() const { return directory_; }
  const std::string& path() const { return directory_.path(); }

 private:
  TempDirectory directory_;
  std::string previous_;
};

// Whole-file helpers for test fixtures.
std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, std::string_view bytes);

}  // namespace quipwell::testing
