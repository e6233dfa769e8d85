#include "quipdat/editor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/caught.h"
#include "platform/ending_signals.h"
#include "platform/failure.h"
#include "platform/file.h"
#include "platform/quoting.h"
#include "quipdat/command_line.h"

namespace quipwell::quipdat {

namespace {

using platform::File;

// A variable set to an empty string counts as unset: with VISUAL="" and EDITOR="nano" the result
// is "nano".
std::string EditorCommand() {
  for (const char* name : {"VISUAL", "EDITOR"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "vi";
}

// The words of an editor command that is a program and its arguments
// alone (letters, digits and "-_./+,:@%" between blanks: no quoting,
// expansion or operator), so that it can be started without a shell and
// is itself the process that signals are passed on to; none otherwise.
std::vector<std::string> PlainWords(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : command + " ") {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else if (std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view("-_./+,:@%").find(c) != std::string_view::npos) {
      word += c;
    } else {
      return {};
    }
  }
  return words;
}

// Removes what stands at `path`, an empty directory included.
void RemoveAt(const char* path) {
  // Linux reports EISDIR for unlink on a directory, POSIX names EPERM. rmdir refuses a directory
  // that holds anything, so its contents stay.
  if (::unlink(path) != 0 && (errno == EISDIR || errno == EPERM)) ::rmdir(path);
}

}  // namespace

EditFile::EditFile(const std::string& text) {
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string directory = tmpdir != nullptr && *tmpdir == '/' ? tmpdir : "/tmp";
  path_ = directory + "/quipdat-edit-XXXXXX.txt";
  // mkostemps makes the file with mode 0600, whatever the umask. From the
  // moment it is there, an ending signal removes it.
  int fd = -1;
  int made = 0;
  {
    const platform::EndingSignalsHeld held;
    fd = ::mkostemps(path_.data(), 4, O_CLOEXEC);
    made = errno;
    if (fd >= 0) on_signal_ = platform::SignalCleanup::RemovePath(path_);
  }
  if (fd < 0) {
    error_ = "its private copy for the editor cannot be made in " + platform::QuoteName(directory) + " (" +
             ErrorText(made) + ")";
    path_.clear();
    return;
  }
  File file(fd);
  if (const std::optional<FatalFailure> failure = platform::Caught<FatalFailure>(
          [&] { platform::WriteAll(file, text.data(), text.size(), platform::FileKind::Text); })) {
    error_ = "its private copy for the editor cannot be written in " + platform::QuoteName(directory) + " (" +
             FailureText(*failure) + ")";
  }
}

EditFile::~EditFile() {
  if (path_.empty()) return;
  const platform::EndingSignalsHeld held;
  RemoveAt(path_.c_str());
  on_signal_.Drop();
}

std::string RunEditor(const std::string& path) {
  const std::string editor = EditorCommand();
  const std::string command = editor + " \"$1\"";
  std::vector<std::string> words = PlainWords(editor);
  words.push_back(path);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  FlushOut();
  std::fflush(stderr);
  // Until the editor has ended, an ending signal is passed on to it, and
  // then ends this run (the private file removed).
  platform::ForegroundChild editor_run;
  const pid_t pid = ::fork();
  if (pid < 0) return std::string("cannot start the editor: ") + ErrorText(errno);
  if (pid == 0) {
    editor_run.InChild();
    // A plain command that names no program (a shell builtin such as
    // "exit 3", or nothing at all) goes to the shell, which says which.
    if (argv.size() > 2) ::execvp(argv[0], argv.data());
    ::execl("/bin/sh", "sh", "-c", command.c_str(), "sh", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const int status = editor_run.Wait(pid);
  if (status < 0) return std::string("waiting for the editor: ") + ErrorText(errno);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  if (WIFEXITED(status)) return "the editor (" + platform::QuoteName(editor) + ") ended with status " + std::to_string(WEXITSTATUS(status));
  return "the editor (" + platform::QuoteName(editor) + ") was ended by signal " + std::to_string(WTERMSIG(status));
}

File OpenEdited(const std::string& path, std::string& why) {
  // Editors often save by writing a new file under the name: open it anew.
  File file(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file.is_open()) {
    why = errno == ELOOP ? "the editor left a symbolic link in place of the text; not followed"
                         : "the edited text cannot be opened (" + ErrorText(errno) + ")";
    return file;
  }
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) {
    why = "the edited text cannot be opened (" + ErrorText(errno) + ")";
    return File();
  }
  if (!S_ISREG(info.st_mode)) {
    why = "the editor left something other than a regular file in place of the text";
    return File();
  }
  return file;
}

bool ReadEdited(const File& edited, std::string& text, std::string& why) {
  text.clear();
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(edited.fd(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      why = "the edited text cannot be read (" + ErrorText(errno) + ")";
      return false;
    }
    if (got == 0) return true;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > 1024 * 1024) {
      why = "the edited text is more than 1 MiB";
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
  // Only the first byte counts: Enter alone or "yes" means yes; "no", a leading space, end of
  // input or a read error means no.
  return got > 0 && (answer[0] == '\n' || answer[0] == 'y' || answer[0] == 'Y');
}

int EditUntilTaken(const std::string& subject, const std::string& text, const TakeEdited& take) {
  const auto nothing_changed = [&](const std::string& why) {
    Error(subject + ": " + why + "; nothing changed");
    return kExitProblem;
  };
  const EditFile file(text);
  if (!file.error().empty()) return nothing_changed(file.error());
  for (;;) {
    if (const std::string failed = RunEditor(file.path()); !failed.empty()) return nothing_changed(failed);
    std::string why;
    const File edited = OpenEdited(file.path(), why);
    if (!edited.is_open()) return nothing_changed(why);
    if (const std::optional<int> status = take(edited)) return *status;
    if (!AskAgain()) {
      Error("nothing changed");
      return kExitProblem;
    }
  }
}

}  // namespace quipwell::quipdat
