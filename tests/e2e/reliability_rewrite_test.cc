// quipdat's rewrites and appends as they meet trouble: a step that fails
// after the rename, or a report that cannot be written once the change is
// made, is only a warning (the change is made, and a retry would make it
// twice); each ending signal during each rewrite removes the temporary file,
// and during an import's appending cuts the file back, and ends the run by
// that signal; a data file that shrinks while it is read is an error.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/pty_harness.h"
#include "e2e/reliability_faults.h"

#ifdef QUIPDAT_BINARY

namespace quipwell::e2e::reliability {
namespace {

using namespace std::chrono_literals;

// Names in `directory` that start with a dot: the temporary files.
std::vector<std::string> Temporaries(const std::string& directory) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() > 2 && name[0] == '.' && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  return names;
}

// Every signal whose default action ends a process, that a user or the
// system sends. (SIGXFSZ is not among them: quipdat ignores it, so that a
// file-size limit shows as a short write.)
const int kEndingSignals[] = {SIGTERM, SIGHUP,  SIGINT,    SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1,
                              SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL, SIGPWR,  SIGSTKFLT};

// Where the standard output of a run goes.
enum class Output {
  Full,        // /dev/full: every write fails with ENOSPC
  Closed,      // no descriptor 1 at all
  BrokenPipe,  // a pipe whose reader is gone before the start
  Path,        // the file or FIFO `Started::path` names
};

struct Started {
  pid_t pid = -1;
  int errors = -1;  // the read end of its standard error
};

// Starts quipdat in `directory` with every signal at its default and none
// blocked (as a shell starts a command), standard input /dev/null, standard
// output as `output` says and standard error into a pipe.
Started StartQuipdat(const std::string& directory, const std::vector<std::string>& args, Output output,
                     const std::vector<std::string>& environment = {}, const std::string& path = {}) {
  int errors[2];
  if (::pipe2(errors, O_CLOEXEC) != 0) return {};
  int broken[2] = {-1, -1};
  if (output == Output::BrokenPipe) {
    if (::pipe2(broken, O_CLOEXEC) != 0) return {};
    ::close(broken[0]);  // before the fork: no reader ever
  }
  std::vector<std::string> argv = {QUIPDAT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = ::fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) ::signal(signal_number, SIG_DFL);
    if (::chdir(directory.c_str()) != 0) ::_exit(125);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    switch (output) {
      case Output::Full:
        ::dup2(::open("/dev/full", O_WRONLY), 1);
        break;
      case Output::Closed:
        ::close(1);
        break;
      case Output::BrokenPipe:
        ::dup2(broken[1], 1);
        break;
      case Output::Path:
        ::dup2(::open(path.c_str(), O_WRONLY), 1);
        break;
    }
    ::dup2(errors[1], 2);
    for (const std::string& entry : environment) ::putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> pointers;
    for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  ::close(errors[1]);
  if (broken[1] >= 0) ::close(broken[1]);
  return {pid, errors[0]};
}

struct Ended {
  ExitStatus status;
  std::string stderr_text;
};

// Reads what `started` says on standard error until it ends (killing it
// after 30 s), and how it ended.
Ended Finish(const Started& started) {
  Ended ended;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  char buffer[4096];
  for (;;) {
    pollfd wait_for{started.errors, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&wait_for, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(started.pid, SIGKILL);
      break;
    }
    const ssize_t got = ::read(started.errors, buffer, sizeof buffer);
    if (got <= 0) break;
    ended.stderr_text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(started.errors);
  ended.status = Wait(started.pid);
  return ended;
}

TEST(Reports, AChangeThatIsMadeIsASuccessWhenItsReportCannotBeWritten) {
  // Six settings quipwell reads, and a line after them that fix-config mends.
  const std::string config = "one\r\ntwo\r\nthree\r\nfour\r\nU\r\n2\r\nseventh\n";
  const std::string three = Records(3);
  struct Case {
    std::vector<std::string> args;
    std::string editor;                                   // VISUAL, when the command opens one
    std::function<bool(const TempDir& dir)> changed;      // the change is there
  } cases[] = {
      {{"remove", "1"}, "", [&](const TempDir& d) { return d.Read("QUIPWELL.DAT") == three.substr(630); }},
      {{"add", "A thought of its own"}, "", [](const TempDir& d) { return d.Read("QUIPWELL.DAT")->size() == 4 * 630; }},
      {{"import", "new.txt"}, "", [](const TempDir& d) { return d.Read("QUIPWELL.DAT")->size() == 5 * 630; }},
      {{"replace", "2", "one.txt"}, "",
       [&](const TempDir& d) { return d.Read("QUIPWELL.DAT")->substr(630, 630) != three.substr(630, 630); }},
      {{"edit", "2"}, "sed -i 1s/.*/Edited/",
       [&](const TempDir& d) { return d.Read("QUIPWELL.DAT")->substr(630, 630) != three.substr(630, 630); }},
      {{"dedupe"}, "", [&](const TempDir& d) { return d.Read("QUIPWELL.DAT") == three; }},
      {{"fix-config"}, "", [](const TempDir& d) { return d.Read("QUIPWELL.CFG")->ends_with("2\r\nseventh\r\n"); }},
      {{"config", "edit"}, "sed -i 1s/.*/Edited/",
       [](const TempDir& d) { return d.Read("QUIPWELL.CFG")->starts_with("Edited\r\ntwo\r\n"); }},
  };
  const struct {
    Output output;
    std::string text;
  } outputs[] = {{Output::Full, "No space left on device"},
                 {Output::Closed, "Bad file descriptor"},
                 {Output::BrokenPipe, "Broken pipe"}};
  for (const Case& c : cases) {
    for (const auto& output : outputs) {
      SCOPED_TRACE(c.args.front() + " into " + output.text);
      TempDir dir;
      dir.Write("QUIPWELL.DAT", c.args.front() == "dedupe" ? three + Records(1) : three);
      dir.Write("QUIPWELL.CFG", config);
      dir.Write("new.txt", "One more\n%\nAnd another\n");
      dir.Write("one.txt", "Replaced words\n");
      const Ended run = Finish(StartQuipdat(dir.path(), c.args, output.output, {"VISUAL=" + c.editor}));
      if (c.args.front() == "dedupe" && output.output == Output::BrokenPipe) {
        // dedupe names the copies before it removes them: a reader that
        // went away ends it as any filter, with the collection as it was.
        EXPECT_EQ(run.status, ExitStatus::Signal(SIGPIPE));
        EXPECT_EQ(dir.Read("QUIPWELL.DAT"), three + Records(1));
        continue;
      }
      EXPECT_EQ(run.status, ExitStatus::Code(0));
      EXPECT_EQ(run.stderr_text, "quipdat: warning: standard output: " + output.text +
                                     "; the change was made, but this report of it is lost\n");
      EXPECT_TRUE(c.changed(dir));
    }
  }

  // Where nothing was changed, the failed output stays an error: find's
  // status 2 (1 would say "none found"), 1 for the others. A reader that
  // went away ends them by SIGPIPE, as any filter.
  struct Reader {
    std::vector<std::string> args;
    int status;
  } readers[] = {{{"find", "-n", "Thought"}, 2}, {{"list"}, 1}, {{"remove", "--dry-run", "1"}, 1}};
  for (const Reader& reader : readers) {
    for (const auto& output : outputs) {
      SCOPED_TRACE(reader.args.front() + " into " + output.text);
      TempDir dir;
      dir.Write("QUIPWELL.DAT", three);
      const Ended run = Finish(StartQuipdat(dir.path(), reader.args, output.output));
      if (output.output == Output::BrokenPipe) {
        EXPECT_EQ(run.status, ExitStatus::Signal(SIGPIPE));
      } else {
        EXPECT_EQ(run.status, ExitStatus::Code(reader.status));
        EXPECT_EQ(run.stderr_text, "quipdat: standard output: " + output.text + "\n");
      }
      EXPECT_EQ(dir.Read("QUIPWELL.DAT"), three);
    }
  }
}

TEST(Rewrites, AFailureAfterTheRenameIsAWarningAndTheChangeStands) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to run as another user";
  // A directory that nobody may read, only write and enter: the new file
  // is renamed into place, but the directory cannot be opened to flush it.
  TempDir dir;
  dir.Write("QUIPWELL.DAT", Records(3));
  dir.Write("QUIPWELL.CFG", "one\ntwo\nthree\nfour\nU\n2\n");
  for (const char* name : {"QUIPWELL.DAT", "QUIPWELL.CFG"}) ASSERT_EQ(::chmod(dir.Path(name).c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0333), 0);
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string warned;  // the file the warning names
  } cases[] = {
      {{"remove", "1"}, "Removed thought 1; QUIPWELL.DAT holds 2 thoughts.\n", "QUIPWELL.DAT"},
      {{"fix-config"}, "QUIPWELL.CFG: 6 line ends changed to CR LF.\n", "QUIPWELL.CFG"},
  };
  int passed = 0;
  for (const Case& c : cases) {
    const CapturedRun run =
        RunWithoutTerminal(AsUnprivileged({.binary = QUIPDAT_BINARY, .args = c.args, .directory = dir.path()}));
    EXPECT_EQ(run.status, ExitStatus::Code(0)) << run.stderr_text;
    EXPECT_EQ(run.stdout_text, c.out);
    EXPECT_EQ(run.stderr_text, "quipdat: warning: " + c.warned +
                                   ": the change is made, but its directory could not be flushed to disk "
                                   "(Permission denied); a crash in the next moments could bring back the old file\n");
    if (run.status == ExitStatus::Code(0)) ++passed;
  }
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(dir.Read("QUIPWELL.DAT"), Records(3).substr(630));
  EXPECT_EQ(dir.Read("QUIPWELL.CFG"), "one\r\ntwo\r\nthree\r\nfour\r\nU\r\n2\r\n");
  ReportFigure("failures_after_rename", static_cast<int>(std::size(cases)));
  ReportFigure("failures_after_rename_passed", passed);
}

// Starts quipdat in `directory`, waits (inotify) until its temporary file
// appears and stops it there; a pid of -1 when the rewrite ended first.
Started StartAndStopInRewrite(const std::string& directory, const std::vector<std::string>& args) {
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ::inotify_add_watch(watch, directory.c_str(), IN_CREATE);
  const Started started = StartQuipdat(directory, args, Output::Path, {}, "/dev/null");
  const pid_t pid = started.pid;
  alignas(inotify_event) char buffer[4096];
  bool seen = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    const ssize_t got = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && event->name[0] == '.') seen = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::kill(pid, SIGSTOP);
  ::close(watch);
  if (!seen || Temporaries(directory).empty()) {
    ::kill(pid, SIGCONT);
    Finish(started);
    return {};
  }
  return started;
}

TEST(Rewrites, EachEndingSignalDuringEachRewriteRemovesTheTemporaryFile) {
  // Large enough that a rewrite takes a while to copy; every thought is
  // there twice, for dedupe.
  const std::string data = Records(20000) + Records(20000);
  const std::string config = "one\ntwo\nthree\nfour\nU\n2\n" + std::string(20 << 20, '\n');
  struct Rewrite {
    std::vector<std::string> args;
  } rewrites[] = {{{"remove", "1"}}, {{"fix-config"}}, {{"export", "backup.txt"}}, {{"dedupe"}}};
  // The four signals a terminal and a service manager send, in every
  // rewrite; each of the others in one rewrite, in turn (they reach the
  // same handler).
  std::vector<std::pair<const Rewrite*, int>> runs;
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    for (std::size_t k = 0; k < std::size(rewrites); ++k) {
      if (i < 4 || (i - 4) % std::size(rewrites) == k) runs.emplace_back(&rewrites[k], kEndingSignals[i]);
    }
  }
  int tried = 0;
  int passed = 0;
  for (const auto& [rewrite_in_turn, signal_number] : runs) {
    const Rewrite& rewrite = *rewrite_in_turn;
    SCOPED_TRACE(rewrite.args.front() + ", signal " + std::to_string(signal_number));
    TempDir dir;
    dir.Write("QUIPWELL.DAT", data);
    dir.Write("QUIPWELL.CFG", config);
    dir.Write("backup.txt", "The old backup\n");
    Started started;
    for (int attempt = 0; attempt < 3 && started.pid < 0; ++attempt) {
      started = StartAndStopInRewrite(dir.path(), rewrite.args);
    }
    ASSERT_GT(started.pid, 0) << "the rewrite never showed its temporary file";
    ++tried;
    ::kill(started.pid, signal_number);
    ::kill(started.pid, SIGCONT);
    const ExitStatus status = Finish(started).status;
    EXPECT_EQ(status, ExitStatus::Signal(signal_number));
    const std::vector<std::string> left = Temporaries(dir.path());
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    const bool whole = ReadFile(dir.Path("QUIPWELL.DAT")) == data;  // read(2): large files fast
    EXPECT_TRUE(whole) << "QUIPWELL.DAT changed";
    EXPECT_EQ(dir.Read("backup.txt"), "The old backup\n");
    if (status == ExitStatus::Signal(signal_number) && left.empty() && whole) ++passed;
  }
  ReportFigure("signals_in_rewrites", tried);
  ReportFigure("signals_in_rewrites_clean", passed);
}

TEST(Rewrites, AReaderOfDedupesNamesThatGoesAwayLeavesNoTemporaryFile) {
  // dedupe names each copy as it writes the new file: more names than a
  // pipe holds, so it is writing them while the temporary file exists when
  // the reader (`dedupe | head -1`) leaves.
  TempDir dir;
  const std::string data = Records(10000) + Records(10000);
  dir.Write("QUIPWELL.DAT", data);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const std::string reader = "/proc/self/fd/" + std::to_string(pipe_ends[1]);
  const Started started = StartQuipdat(dir.path(), {"dedupe"}, Output::Path, {}, reader);
  ::close(pipe_ends[1]);
  char buffer[4096];
  EXPECT_GT(::read(pipe_ends[0], buffer, sizeof buffer), 0);
  ::close(pipe_ends[0]);
  const Ended run = Finish(started);
  EXPECT_EQ(run.status, ExitStatus::Signal(SIGPIPE)) << run.stderr_text;
  EXPECT_TRUE(Temporaries(dir.path()).empty()) << ::testing::PrintToString(Temporaries(dir.path()));
  EXPECT_EQ(dir.Read("QUIPWELL.DAT"), data);
}

TEST(Imports, EachEndingSignalWhileImportAppendsCutsTheFileBack) {
  const std::string before = Records(48, "Old");
  std::string text;
  for (int i = 1; i <= 60000; ++i) text += "Imported thought " + std::to_string(i) + "\nwith a second line\n%\n";
  int tried = 0;
  int passed = 0;
  for (const int signal_number : kEndingSignals) {
    SCOPED_TRACE("signal " + std::to_string(signal_number));
    TempDir dir;
    dir.Write("QUIPWELL.DAT", before);
    dir.Write("new.txt", text);
    // Stopped once the data file has grown: in the middle of the appending.
    Started started;
    for (int attempt = 0; attempt < 3 && started.pid < 0; ++attempt) {
      dir.Write("QUIPWELL.DAT", before);
      started = StartQuipdat(dir.path(), {"import", "new.txt"}, Output::Path, {}, "/dev/null");
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      bool grown = false;
      while (!grown && std::chrono::steady_clock::now() < deadline) {
        struct stat info {};
        grown = ::stat(dir.Path("QUIPWELL.DAT").c_str(), &info) == 0 &&
                info.st_size > static_cast<off_t>(before.size());
        siginfo_t ended {};
        if (!grown && ::waitid(P_PID, static_cast<id_t>(started.pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            ended.si_pid != 0) {
          break;
        }
        if (!grown) std::this_thread::yield();
      }
      ::kill(started.pid, SIGSTOP);
      struct stat info {};
      if (!grown || ::stat(dir.Path("QUIPWELL.DAT").c_str(), &info) != 0 ||
          info.st_size >= static_cast<off_t>(before.size() + 60000 * 630)) {
        ::kill(started.pid, SIGCONT);
        Finish(started);
        started = {};
      }
    }
    ASSERT_GT(started.pid, 0) << "the import was never caught appending";
    ++tried;
    ::kill(started.pid, signal_number);
    ::kill(started.pid, SIGCONT);
    const Ended run = Finish(started);
    EXPECT_EQ(run.status, ExitStatus::Signal(signal_number)) << run.stderr_text;
    EXPECT_EQ(dir.Read("QUIPWELL.DAT"), before);
    if (run.status == ExitStatus::Signal(signal_number) && dir.Read("QUIPWELL.DAT") == before) ++passed;
  }
  ReportFigure("signals_in_imports", tried);
  ReportFigure("signals_in_imports_clean", passed);
}

TEST(Rewrites, ADataFileThatShrinksWhileItIsReadIsAnErrorAndOneReplacedIsNot) {
  int tried = 0;
  int passed = 0;
  // export writes into a FIFO that it names, show into one as its standard output.
  for (const bool show : {false, true}) {
    for (const bool replaced : {false, true}) {
      SCOPED_TRACE(std::string(show ? "show, " : "export, ") + (replaced ? "replaced" : "shrunk"));
      ++tried;
      TempDir dir;
      const std::string data = Records(20000);
      dir.Write("QUIPWELL.DAT", data);
      // The FIFO is read only a little at first, so the command is held in
      // the middle of the file while we change it.
      const std::string fifo = dir.Path("out.fifo");
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      const Started started =
          show ? StartQuipdat(dir.path(), {"show", "1-20000"}, Output::Path, {}, fifo)
               : StartQuipdat(dir.path(), {"export", fifo}, Output::Path, {}, "/dev/null");
      const int reader = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      char buffer[65536];
      ASSERT_GT(::read(reader, buffer, sizeof buffer), 0);
      if (replaced) {
        dir.Write("QUIPWELL.NEW", Records(5, "Other"));
        ASSERT_EQ(::rename(dir.Path("QUIPWELL.NEW").c_str(), dir.Path("QUIPWELL.DAT").c_str()), 0);
      } else {
        ASSERT_EQ(::truncate(dir.Path("QUIPWELL.DAT").c_str(), 630 * 100), 0);
      }
      std::string output;
      for (ssize_t got; (got = ::read(reader, buffer, sizeof buffer)) > 0;) output.append(buffer, got);
      ::close(reader);
      const Ended run = Finish(started);
      if (replaced) {
        // The open descriptor still reads the file as it was: every thought.
        EXPECT_EQ(run.status, ExitStatus::Code(0)) << run.stderr_text;
        if (run.status == ExitStatus::Code(0)) ++passed;
      } else {
        EXPECT_EQ(run.status, ExitStatus::Code(1));
        EXPECT_NE(run.stderr_text.find("QUIPWELL.DAT: shrank from 20000 to 100 thoughts while it was read"),
                  std::string::npos)
            << run.stderr_text;
        // Nothing is made up for the thoughts that went.
        EXPECT_EQ(output.find("Thought number 20000"), std::string::npos);
        if (run.status == ExitStatus::Code(1)) ++passed;
      }
    }
  }
  ReportFigure("reads_changed_meanwhile", tried);
  ReportFigure("reads_changed_meanwhile_right", passed);
}

TEST(Rewrites, RootThatCannotGiveTheNewFileBackToItsOwnerChangesNothing) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to own files for another user";
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is not installed";
  // In a user namespace root cannot hand a file to a user it does not map:
  // the rewrite must not leave the board's collection owned by root.
  TempDir dir;
  dir.Write("QUIPWELL.DAT", Records(3));
  ASSERT_EQ(::chown(dir.Path("QUIPWELL.DAT").c_str(), 4321, 4321), 0);
  const CapturedRun run = RunWithoutTerminal({.binary = "/usr/bin/unshare",
                                              .args = {"--user", "--map-root-user", QUIPDAT_BINARY, "remove", "1"},
                                              .directory = dir.path()});
  if (run.stderr_text.find("unshare:") == 0) GTEST_SKIP() << "no user namespaces here: " << run.stderr_text;
  EXPECT_EQ(run.status, ExitStatus::Code(1));
  EXPECT_EQ(run.stderr_text, "quipdat: QUIPWELL.DAT: Invalid argument; nothing removed\n");
  EXPECT_EQ(dir.Read("QUIPWELL.DAT"), Records(3));
  struct stat info {};
  ASSERT_EQ(::stat(dir.Path("QUIPWELL.DAT").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 4321u);
  EXPECT_TRUE(Temporaries(dir.path()).empty());
}

}  // namespace
}  // namespace quipwell::e2e::reliability

#endif  // QUIPDAT_BINARY
