#include "quipdat/editor.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/failure.h"
#include "platform/file.h"
#include "quipdat/command_line.h"

namespace quipwell::quipdat {

namespace {

using platform::File;

std::string EditorCommand() {
  for (const char* name : {"VISUAL", "EDITOR"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "vi";
}

}  // namespace

EditFile::EditFile(const std::string& text) {
  const char* tmpdir = std::getenv("TMPDIR");
  path_ = std::string(tmpdir != nullptr && *tmpdir == '/' ? tmpdir : "/tmp") + "/quipdat-edit-XXXXXX.txt";
  // mkostemps makes the file with mode 0600, whatever the umask.
  const int fd = ::mkostemps(path_.data(), 4, O_CLOEXEC);
  if (fd < 0) {
    error_ = SystemMessage(path_, errno);
    path_.clear();
    return;
  }
  File file(fd);
  try {
    platform::WriteAll(file, text.data(), text.size(), platform::FileKind::Text);
  } catch (const FatalFailure& failure) {
    error_ = SystemMessage(path_, failure);
  }
}

EditFile::~EditFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::string RunEditor(const std::string& path) {
  const std::string editor = EditorCommand();
  const std::string command = editor + " \"$1\"";
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::string("cannot start the editor: ") + ErrorText(errno);
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), "sh", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::string("waiting for the editor: ") + ErrorText(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  if (WIFEXITED(status)) return "the editor (" + editor + ") ended with status " + std::to_string(WEXITSTATUS(status));
  return "the editor (" + editor + ") was ended by signal " + std::to_string(WTERMSIG(status));
}

bool ReadEdited(const std::string& path, std::string& text, std::string& why) {
  // Editors often save by writing a new file under the name: open it anew.
  File file(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!file.is_open()) {
    why = SystemMessage(path, errno);
    return false;
  }
  text.clear();
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(file.fd(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      why = SystemMessage(path, errno);
      return false;
    }
    if (got == 0) return true;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > 1024 * 1024) {
      why = path + ": more than 1 MiB of text";
      return false;
    }
  }
}

bool AskAgain() {
  if (::isatty(STDIN_FILENO) == 0 || ::isatty(STDERR_FILENO) == 0) return false;
  std::fputs("Edit it again? [Y/n] ", stderr);
  std::fflush(stderr);
  char answer[16] = {};
  const ssize_t got = ::read(STDIN_FILENO, answer, sizeof answer - 1);
  return got > 0 && (answer[0] == '\n' || answer[0] == 'y' || answer[0] == 'Y');
}

}  // namespace quipwell::quipdat
