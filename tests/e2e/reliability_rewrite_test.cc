// quipdat's rewrites as they meet trouble: a step that fails after the
// rename is only a warning (the change is made, and a retry would make it
// twice), each ending signal during each rewrite removes the temporary file
// and ends the run by that signal, and a data file that shrinks while it is
// read is an error.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
// appears and stops it there; -1 when the rewrite ended first.
pid_t StartAndStopInRewrite(const std::string& directory, const std::vector<std::string>& args) {
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ::inotify_add_watch(watch, directory.c_str(), IN_CREATE);
  std::vector<std::string> argv = {QUIPDAT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = Spawn(directory, argv);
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
    Wait(pid);
    return -1;
  }
  return pid;
}

TEST(Rewrites, EachEndingSignalDuringEachRewriteRemovesTheTemporaryFile) {
  // Large enough that a rewrite takes a while to copy.
  const std::string data = Records(40000);
  const std::string config = "one\ntwo\nthree\nfour\nU\n2\n" + std::string(20 << 20, '\n');
  struct Rewrite {
    std::vector<std::string> args;
  } rewrites[] = {{{"remove", "1"}}, {{"fix-config"}}, {{"export", "backup.txt"}}};
  int tried = 0;
  int passed = 0;
  for (const Rewrite& rewrite : rewrites) {
    for (const int signal_number : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
      SCOPED_TRACE(rewrite.args.front() + ", signal " + std::to_string(signal_number));
      TempDir dir;
      dir.Write("QUIPWELL.DAT", data);
      dir.Write("QUIPWELL.CFG", config);
      dir.Write("backup.txt", "The old backup\n");
      pid_t pid = -1;
      for (int attempt = 0; attempt < 3 && pid < 0; ++attempt) pid = StartAndStopInRewrite(dir.path(), rewrite.args);
      ASSERT_GT(pid, 0) << "the rewrite never showed its temporary file";
      ++tried;
      ::kill(pid, signal_number);
      ::kill(pid, SIGCONT);
      const ExitStatus status = Wait(pid);
      EXPECT_EQ(status, ExitStatus::Signal(signal_number));
      EXPECT_TRUE(Temporaries(dir.path()).empty()) << ::testing::PrintToString(Temporaries(dir.path()));
      EXPECT_EQ(dir.Read("QUIPWELL.DAT"), data);
      EXPECT_EQ(dir.Read("backup.txt"), "The old backup\n");
      if (status == ExitStatus::Signal(signal_number) && Temporaries(dir.path()).empty()) ++passed;
    }
  }
  ReportFigure("signals_in_rewrites", tried);
  ReportFigure("signals_in_rewrites_clean", passed);
}

TEST(Rewrites, ADataFileThatShrinksWhileItIsExportedIsAnErrorAndOneReplacedIsNot) {
  int tried = 0;
  int passed = 0;
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "shrunk");
    ++tried;
    TempDir dir;
    const std::string data = Records(20000);
    dir.Write("QUIPWELL.DAT", data);
    // The export writes into a FIFO that is read only a little at first,
    // so it is held in the middle of the file while we change it.
    const std::string fifo = dir.Path("out.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const pid_t pid = Spawn(dir.path(), {QUIPDAT_BINARY, "export", fifo});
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
    std::string exported(buffer, 0);
    for (ssize_t got; (got = ::read(reader, buffer, sizeof buffer)) > 0;) exported.append(buffer, got);
    ::close(reader);
    const ExitStatus status = Wait(pid);
    if (replaced) {
      // The open descriptor still reads the file as it was: every thought.
      EXPECT_EQ(status, ExitStatus::Code(0));
      if (status == ExitStatus::Code(0)) ++passed;
    } else {
      EXPECT_EQ(status, ExitStatus::Code(1));
      if (status == ExitStatus::Code(1)) ++passed;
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
