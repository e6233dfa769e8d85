// The writers' lock as the programs meet it: readers holding every kind of
// lock they can take hold up no writer, a writer that keeps the lock 11 s
// makes quipdat give up after its --wait (saying after a second that it
// waits) and an ADD save wait for it, and no holder of it holds up a
// normal run.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/pty_harness.h"
#include "e2e/reliability_faults.h"
#include "platform/writers_lock.h"
#include "support/child_process.h"

#ifdef QUIPDAT_BINARY

namespace quipwell::e2e::reliability {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kHoldFor = 11s;

// A process that holds one range of a board's writers' lock for `kHoldFor`,
// then lets go and ends.
class LockHolder {
 public:
  LockHolder(const std::string& directory, platform::LockRange range) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Nothing of the test's may stay open here, a terminal's master least
      // of all: its hang-up would wait for this process.
      for (int fd = 3; fd < 4096; ++fd) {
        if (fd != ready[1]) ::close(fd);
      }
      platform::LockHold hold = platform::HoldLockRange(directory + "/QUIPWELL.DAT", false, range, {});
      static_cast<void>(::write(ready[1], hold.held() ? "y" : "n", 1));
      ::sleep(static_cast<unsigned>(kHoldFor.count()));
      ::_exit(0);
    }
    ::close(ready[1]);
    char answer = 0;
    EXPECT_EQ(::read(ready[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'y');
    ::close(ready[0]);
    since_ = Clock::now();
  }
  ~LockHolder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  Clock::time_point since() const { return since_; }

 private:
  pid_t pid_ = -1;
  Clock::time_point since_;
};

// An OFD write lock on `length` bytes from `start` of a file, held by this
// process (on a descriptor of its own) until destroyed: what a writer holds.
class RangeHolder {
 public:
  RangeHolder(const std::string& path, off_t start, int open_flags = O_RDWR)
      : fd_(::open(path.c_str(), open_flags | O_CLOEXEC, 0660)) {
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = 1;
    held_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &range) == 0;
  }
  ~RangeHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  RangeHolder(const RangeHolder&) = delete;
  RangeHolder& operator=(const RangeHolder&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

class WritersLockTest : public TempDirTest {
 protected:
  void SetUp() override {
    dir_.Write("QUIPWELL.CFG", kSixLineConfig);
    dir_.Write("QUIPWELL.DAT", Records(3));
    dir_.Write("QUIPWELL.MNU", "An old menu\r\n");
    dir_.Write("more.txt", "One more thought\n%\n");
  }
  CapturedRun Quipwell(Millis timeout = Millis(30000)) const {
    return RunWithoutTerminal({.binary = QUIPWELL_BINARY, .directory = dir_.path()}, timeout);
  }
  CapturedRun Quipdat(std::vector<std::string> args, Millis timeout = Millis(30000)) const {
    return RunWithoutTerminal({.binary = QUIPDAT_BINARY, .args = std::move(args), .directory = dir_.path()}, timeout);
  }
};

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST_F(WritersLockTest, ReadersHoldingLocksOnEveryFileAndTheDirectoryHoldUpNoWriter) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to lock as another user";
  // The first writer makes the lock file, with no bits for others.
  ASSERT_EQ(Quipdat({"import", "more.txt"}).status, ExitStatus::Code(0));
  struct stat lock_file {};
  ASSERT_EQ(::stat(dir_.Path("QUIPWELL.LCK").c_str(), &lock_file), 0);
  EXPECT_EQ(lock_file.st_mode & 07777, 0660u);
  ::chmod(dir_.path().c_str(), 0755);

  // A reader (nobody) takes every lock it can: flock, and fcntl read locks
  // of both kinds, on each file it can open and on the directory. It
  // cannot open the lock file.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t reader = ::fork();
  if (reader == 0) {
    ::close(ready[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int locks = 0;
    std::vector<int> kept;
    for (const char* name : {"QUIPWELL.CFG", "QUIPWELL.DAT", "QUIPWELL.MNU", "QUIPWELL.LCK", "."}) {
      const std::string path = dir_.Path(name);
      for (int kind = 0; kind < 3; ++kind) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) continue;
        kept.push_back(fd);
        struct flock range {};
        range.l_type = F_RDLCK;
        range.l_whence = SEEK_SET;
        const bool taken = kind == 0   ? ::flock(fd, LOCK_EX | LOCK_NB) == 0
                           : kind == 1 ? ::fcntl(fd, F_SETLK, &range) == 0
                                       : ::fcntl(fd, F_OFD_SETLK, &range) == 0;
        if (taken) ++locks;
      }
    }
    const char count = static_cast<char>(locks);
    static_cast<void>(::write(ready[1], &count, 1));
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char locks = 0;
  ASSERT_EQ(::read(ready[0], &locks, 1), 1);
  ::close(ready[0]);
  // Three kinds on four files and the directory; the lock file refused all.
  EXPECT_EQ(locks, 12);

  struct Writer {
    std::string what;
    std::vector<std::string> quipdat;  // empty: a normal run
  } writers[] = {
      {"normal run", {}},
      {"import", {"import", "more.txt"}},
      {"remove", {"remove", "1"}},
      {"fix-config", {"fix-config"}},
      {"export to a file", {"export", "backup.txt"}},
  };
  int passed = 0;
  for (const Writer& w : writers) {
    const auto start = Clock::now();
    const CapturedRun run = w.quipdat.empty() ? Quipwell(Millis(5000)) : Quipdat(w.quipdat, Millis(5000));
    EXPECT_EQ(run.status, ExitStatus::Code(0)) << w.what << ": " << run.stdout_text << run.stderr_text;
    EXPECT_LT(Since(start), 3s) << w.what;
    if (run.status == ExitStatus::Code(0)) ++passed;
  }
  ::kill(reader, SIGKILL);
  ::waitpid(reader, nullptr, 0);
  ReportFigure("reader_locks_held", locks);
  ReportFigure("writers_past_reader_locks", passed);
}

TEST_F(WritersLockTest, ANormalRunNeverWaitsBehindTheWritersLock) {
  {
    // An import or removal in progress does not hold up the menu.
    const LockHolder holder(dir_.path(), platform::LockRange::Collection);
    const auto start = Clock::now();
    EXPECT_EQ(Quipwell().status, ExitStatus::Code(0));
    EXPECT_LT(Since(start), 3s);
  }
  // Nor does anyone who locks the whole lock file and the data file's
  // first bytes: normal runs take no turns there.
  // The pick may show the same thought again: a new menu is told by the
  // file renamed into place.
  struct stat menu {};
  ASSERT_EQ(::stat(dir_.Path("QUIPWELL.MNU").c_str(), &menu), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    for (int fd = 3; fd < 4096; ++fd) {
      if (fd != ready[1]) ::close(fd);
    }
    for (const char* name : {"QUIPWELL.LCK", "QUIPWELL.DAT"}) {
      const int fd = ::open((dir_.path() + "/" + name).c_str(), O_RDWR | O_CREAT, 0660);
      struct flock whole {};
      whole.l_type = F_WRLCK;
      whole.l_whence = SEEK_SET;
      if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &whole) != 0) ::_exit(1);
    }
    static_cast<void>(::write(ready[1], "y", 1));
    ::sleep(static_cast<unsigned>(kHoldFor.count()));
    ::_exit(0);
  }
  ::close(ready[1]);
  char answer = 0;
  EXPECT_EQ(::read(ready[0], &answer, 1), 1) << "the holder could not take its locks";
  ::close(ready[0]);
  const auto start = Clock::now();
  const CapturedRun run = Quipwell();
  const auto took = Since(start);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(run.status, ExitStatus::Code(0)) << run.stdout_text;
  EXPECT_LT(took, 3s);
  struct stat after {};
  ASSERT_EQ(::stat(dir_.Path("QUIPWELL.MNU").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, menu.st_ino) << "a new menu is in place";
  ReportFigure("normal_run_behind_holder_ms", took.count());
}

TEST_F(WritersLockTest, QuipdatSaysItWaitsAndGivesUpAfterItsWaitWithNothingChanged) {
  const std::string data = dir_.Read("QUIPWELL.DAT").value();
  const LockHolder holder(dir_.path(), platform::LockRange::Collection);
  struct Case {
    std::vector<std::string> args;
    std::string not_done;
  } cases[] = {
      {{"--wait", "2", "import", "more.txt"}, "nothing imported"},
      {{"--wait", "2", "remove", "1"}, "nothing removed"},
      {{"--wait", "2", "fix-config"}, "the file is unchanged"},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    const CapturedRun run = Quipdat(c.args);
    const auto took = Since(start);
    EXPECT_EQ(run.status, ExitStatus::Code(c.args[2] == "import" ? 3 : 1)) << c.args[2];
    EXPECT_EQ(run.stderr_text,
              "quipdat: waiting for QUIPWELL.LCK, which another program holds (for at most 2 s; --wait SECONDS sets "
              "how long)\n"
              "quipdat: QUIPWELL.LCK: still locked by another program after 2 s (quipdat --wait SECONDS waits "
              "longer); " + c.not_done + "\n")
        << c.args[2];
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(dir_.Read("QUIPWELL.DAT"), data);
  }
  // With the default wait, it waits for the holder and then does its work.
  const CapturedRun run = Quipdat({"remove", "1"});
  EXPECT_EQ(run.status, ExitStatus::Code(0)) << run.stderr_text;
  EXPECT_GE(Since(holder.since()), kHoldFor - 1s);
  EXPECT_EQ(dir_.Read("QUIPWELL.DAT"), data.substr(630));
}

TEST_F(WritersLockTest, AnAddSaveWaitsForTheLockAsLongAsItTakes) {
  const std::string data = dir_.Read("QUIPWELL.DAT").value();
  PtySession run({.binary = QUIPWELL_BINARY, .args = {"ADD"}, .directory = dir_.path()});
  ASSERT_TRUE(run.WaitForText("Deep Thought")) << run.ScreenText();
  const LockHolder holder(dir_.path(), platform::LockRange::Collection);
  run.Send("Saved after a long wait\r");
  for (int k = 2; k <= 9; ++k) run.Send("\r");
  EXPECT_EQ(run.WaitExit(Millis(30000)), ExitStatus::Code(0)) << run.ScreenText();
  EXPECT_GE(Since(holder.since()), kHoldFor - 1s);
  EXPECT_EQ(dir_.Read("QUIPWELL.DAT"), data + ThoughtRecordBytes({"Saved after a long wait"}));
}

TEST_F(WritersLockTest, AHangUpWhileAnAddSaveWaitsEndsItWithNothingWritten) {
  const std::string data = dir_.Read("QUIPWELL.DAT").value();
  PtySession run({.binary = QUIPWELL_BINARY, .args = {"ADD"}, .directory = dir_.path()});
  ASSERT_TRUE(run.WaitForText("Deep Thought")) << run.ScreenText();
  const LockHolder holder(dir_.path(), platform::LockRange::Collection);
  run.Send("Never saved\r");
  for (int k = 2; k <= 9; ++k) run.Send("\r");
  ASSERT_TRUE(quipwell::testing::BecomesBlockedInLock(run.pid())) << run.ScreenText();
  run.HangUp();
  const ExitStatus status = run.WaitExit();
  EXPECT_TRUE(status == ExitStatus::Signal(SIGHUP) || status == ExitStatus::Code(1)) << status;
  EXPECT_LT(Since(holder.since()), kHoldFor);
  EXPECT_EQ(dir_.Read("QUIPWELL.DAT"), data);
}

// The lock file is where writers meet only while it is the file its name
// refers to. A writer that waited on one that was then removed and made
// anew (by a sysop tidying up) looks again once it has the lock, and waits
// for the writer at work on the new one instead of appending beside it.
TEST_F(WritersLockTest, AWriterThatWaitedOnALockFileSinceReplacedWaitsOnTheNewOne) {
  ASSERT_EQ(Quipdat({"import", "more.txt"}).status, ExitStatus::Code(0));
  const std::string data = dir_.Read("QUIPWELL.DAT").value();
  std::optional<RangeHolder> old_holder(std::in_place, dir_.Path("QUIPWELL.LCK"), 0);
  ASSERT_TRUE(old_holder->held());
  const pid_t add = Spawn(dir_.path(), {QUIPDAT_BINARY, "--wait", "2", "add", "while the lock file is replaced"});
  ASSERT_TRUE(quipwell::testing::BecomesBlockedInLock(add));
  ASSERT_EQ(::unlink(dir_.Path("QUIPWELL.LCK").c_str()), 0);
  const RangeHolder new_holder(dir_.Path("QUIPWELL.LCK"), 0, O_RDWR | O_CREAT | O_EXCL);
  ASSERT_TRUE(new_holder.held());
  old_holder.reset();
  EXPECT_EQ(Wait(add), ExitStatus::Code(1)) << "the add went ahead on the removed lock file";
  EXPECT_EQ(dir_.Read("QUIPWELL.DAT"), data);
}

// Where the lock file cannot be made (a directory only root may write), a
// writer works under a lock on the data file itself. A writer who may make
// the lock file waits for it before making the file, so the two never both
// append: quipdat as root gives up after its wait with nothing changed, and
// goes ahead, making the lock file, once the other is done. Every writer
// meets there from then on.
TEST_F(WritersLockTest, AWriterMakingTheLockFileWaitsForOneWorkingOnTheDataFile) {
  if (!IsRoot() || !CanSwitchUser()) GTEST_SKIP() << "needs root to write as another user";
  ASSERT_EQ(::chmod(dir_.Path("QUIPWELL.DAT").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string data = dir_.Read("QUIPWELL.DAT").value();
  // nobody's append, made to wait on the data file's byte 0: the place it
  // takes its turn, as it cannot make the lock file.
  std::optional<RangeHolder> on_data(std::in_place, dir_.Path("QUIPWELL.DAT"), 0);
  ASSERT_TRUE(on_data->held());
  const pid_t nobody_add = Spawn(dir_.path(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                               QUIPDAT_BINARY, "add", "nobody adds"});
  ASSERT_TRUE(quipwell::testing::BecomesBlockedInLock(nobody_add));

  for (const std::vector<std::string>& args : {std::vector<std::string>{"--wait", "1", "add", "root adds"},
                                                std::vector<std::string>{"--wait", "1", "import", "more.txt"},
                                                std::vector<std::string>{"--wait", "1", "remove", "1"}}) {
    const CapturedRun run = Quipdat(args);
    EXPECT_EQ(run.status, ExitStatus::Code(args[2] == "import" ? 3 : 1)) << args[2] << ": " << run.stdout_text;
    EXPECT_NE(run.stderr_text.find("QUIPWELL.DAT: still locked by another program after 1 s"), std::string::npos)
        << run.stderr_text;
    EXPECT_EQ(dir_.Read("QUIPWELL.DAT"), data) << args[2];
    EXPECT_FALSE(dir_.Read("QUIPWELL.LCK").has_value()) << args[2];
  }
  on_data.reset();
  EXPECT_EQ(Wait(nobody_add), ExitStatus::Code(0));
  const CapturedRun run = Quipdat({"add", "root adds"});
  EXPECT_EQ(run.status, ExitStatus::Code(0)) << run.stderr_text;
  EXPECT_EQ(dir_.Read("QUIPWELL.DAT")->size(), data.size() + 2 * 630);
  // Now the lock file is there: a lock on the data file holds up nobody.
  const RangeHolder again(dir_.Path("QUIPWELL.DAT"), 0);
  ASSERT_TRUE(again.held());
  EXPECT_EQ(Quipdat({"--wait", "1", "add", "past the data file's lock"}).status, ExitStatus::Code(0));
}

// A lock file that is there but refuses a user: that user's writers of the
// collection stop with a message naming the lock file (the data file is
// fine), and check says what it means for them.
TEST_F(WritersLockTest, ALockFileThatRefusesAWriterIsNamedByQuipdatAndCheck) {
  if (!IsRoot() || !CanSwitchUser()) GTEST_SKIP() << "needs root to run as another user";
  ASSERT_EQ(::chown(dir_.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(dir_.Path("QUIPWELL.DAT").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(dir_.Path("more.txt").c_str(), 0644), 0);
  const std::string data = dir_.Read("QUIPWELL.DAT").value();
  struct Case {
    std::string what;
    std::string make;  // shell commands, as root, that put it in place
    std::string reason;
  } cases[] = {
      {"root's lock file", "install -m 0660 /dev/null QUIPWELL.LCK", "Permission denied"},
      {"a directory", "mkdir QUIPWELL.LCK", "Is a directory"},
      {"a dangling link", "ln -s gone QUIPWELL.LCK", "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(std::system(("cd '" + dir_.path() + "' && rm -rf QUIPWELL.LCK && " + c.make).c_str()), 0);
    for (const auto& [args, not_done] : {std::pair<std::vector<std::string>, std::string>{{"add", "x"}, "nothing added"},
                                          {{"import", "more.txt"}, "nothing imported"},
                                          {{"remove", "1"}, "nothing removed"}}) {
      const CapturedRun run = RunWithoutTerminal(
          AsUnprivileged({.binary = QUIPDAT_BINARY, .args = args, .directory = dir_.path()}));
      EXPECT_EQ(run.status, ExitStatus::Code(args[0] == "import" ? 3 : 1)) << args[0];
      EXPECT_EQ(run.stderr_text, "quipdat: QUIPWELL.LCK: " + c.reason + "; " + not_done + "\n");
      EXPECT_EQ(dir_.Read("QUIPWELL.DAT"), data);
    }
  }
  ASSERT_EQ(std::system(("cd '" + dir_.path() + "' && rm -rf QUIPWELL.LCK && install -m 0660 /dev/null QUIPWELL.LCK").c_str()), 0);
  const CapturedRun check = RunWithoutTerminal(
      AsUnprivileged({.binary = QUIPDAT_BINARY, .args = {"check"}, .directory = dir_.path()}));
  EXPECT_NE(check.stdout_text.find("QUIPWELL.LCK: problem: you cannot open it (Permission denied): your imports, "
                                   "removals and ADD saves stop there (normal runs do not use it)"),
            std::string::npos)
      << check.stdout_text;
}

}  // namespace
}  // namespace quipwell::e2e::reliability

#endif  // QUIPDAT_BINARY
