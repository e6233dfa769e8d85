/*
 * Forks real processes that register cleanups with the ending-signals service, sends them signals,
 * and checks from outside which signal ended them and what is left on disk. Each test hands its
 * work to a Child, waits for its words through a pipe, then calls EndedBy and looks at the files.
 * The wait for "ready" or another agreed word comes before the signal, so that the signal meets a
 * child known to have got that far.
 */
#include "platform/ending_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_directory.h"

namespace quipwell::platform {
namespace {

using testing::EnterTempDirectory;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

// A child that does `work`, says "ready" through a pipe and then waits for
// signals for ever; `work` gets the pipe to say more.
class Child {
 public:
  // The forked side never returns from this constructor: after the work it pauses until a signal
  // ends it, so it runs none of the test's later code.
  explicit Child(const std::function<void(int tell)>& work) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      // Without this, a signal such as SIGQUIT could leave a core file among the test's files.
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      // Automatic objects of the work are destroyed when it returns, before "ready" is said.
      // Cleanups that must still be registered when the signal comes are therefore static in the
      // tests.
      work(fds[1]);
      Tell(fds[1], "ready");
      for (;;) ::pause();
    }
    ::close(fds[1]);
    // The parent has closed its copy of the write end, so once no process holds another, Said()
    // meets the end of the file instead of waiting out its timeout.
    from_child_ = fds[0];
  }
  ~Child() {
    // A reaped process id may already belong to another process, so only a child not yet waited
    // for is killed.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (from_child_ >= 0) ::close(from_child_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Writes straight to the pipe with no buffer in the process, so what was said just before a
  // signal ended the child can still be read.
  static void Tell(int fd, std::string_view text) { [[maybe_unused]] auto n = ::write(fd, text.data(), text.size()); }

  // What the child said, waiting at most five seconds for the first byte.
  std::string Said() {
    std::string text;
    pollfd wait{from_child_, POLLIN, 0};
    // After the first bytes, 50 ms of silence ends the message, so several writes close together
    // come back as one string.
    while (::poll(&wait, 1, text.empty() ? 5000 : 50) > 0) {
      char bytes[256];
      const ssize_t n = ::read(from_child_, bytes, sizeof bytes);
      if (n <= 0) break;
      text.append(bytes, static_cast<std::size_t>(n));
    }
    return text;
  }
  // Sends `signal_number` and returns the signal that ended the child (0:
  // it was alive 200 ms later, or ended otherwise).
  int EndedBy(int signal_number) {
    ::kill(pid_, signal_number);
    // 40 rounds of 5 ms make the 200 ms.
    for (int i = 0; i < 40; ++i) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        reaped_ = true;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      }
      ::usleep(5000);
    }
    // The child is left unreaped, so a test may send it another signal, as the tests of ignored
    // signals do.
    return 0;
  }
  pid_t pid() const { return pid_; }

 private:
  void Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
  }
  pid_t pid_ = -1;
  int from_child_ = -1;
  bool reaped_ = false;
};

bool Exists(const char* path) {
  // lstat does not follow links, so a link whose target is gone still counts as there.
  struct stat info {};
  return ::lstat(path, &info) == 0;
}

class EndingSignalsTest : public ::testing::Test {
 protected:
  EnterTempDirectory directory_;
};

TEST_F(EndingSignalsTest, EveryEndingSignalRunsTheCleanupsThenEndsTheProcessByItself) {
  for (const int signal_number : kEndingSignals) {
    SCOPED_TRACE(strsignal(signal_number));
    WriteFileBytes("temporary", "half written");
    ASSERT_EQ(::mkdir("directory", 0700), 0);
    WriteFileBytes("appended", "whole records|half of one");
    // The statics are initialised only in the forked child, never in the test process, so each
    // round's child registers its cleanups afresh.
    Child child([](int) {
      static SignalCleanup remove = SignalCleanup::RemovePath("temporary");
      static SignalCleanup remove_directory = SignalCleanup::RemovePath("directory");
      // "whole records" is 13 bytes long, so cutting back to 13 takes off "|half of one".
      static SignalCleanup cut = SignalCleanup::CutBack(::open("appended", O_RDWR), 13);
    });
    ASSERT_EQ(child.Said(), "ready");
    EXPECT_EQ(child.EndedBy(signal_number), signal_number);
    EXPECT_FALSE(Exists("temporary"));
    EXPECT_FALSE(Exists("directory")) << "an empty directory in the name's place goes too";
    EXPECT_EQ(ReadFileBytes("appended"), "whole records");
    ::unlink("appended");
    ::rmdir("directory");
  }
}

TEST_F(EndingSignalsTest, ADroppedCleanupIsNotRun) {
  WriteFileBytes("kept", "x");
  WriteFileBytes("removed", "x");
  Child child([](int) {
    // Goes by its destructor when the work returns, while the pair below covers an explicit Drop()
    // after a move.
    SignalCleanup dropped = SignalCleanup::RemovePath("kept");
    static SignalCleanup remove = SignalCleanup::RemovePath("removed");
    SignalCleanup moved = SignalCleanup::RemovePath("kept");
    SignalCleanup taker = std::move(moved);
    taker.Drop();
  });
  ASSERT_EQ(child.Said(), "ready");
  EXPECT_EQ(child.EndedBy(SIGTERM), SIGTERM);
  EXPECT_TRUE(Exists("kept"));
  EXPECT_FALSE(Exists("removed"));
}

TEST_F(EndingSignalsTest, ASignalIgnoredAtTheStartStaysIgnored) {
  WriteFileBytes("temporary", "x");
  Child child([](int) {
    ::signal(SIGHUP, SIG_IGN);
    static SignalCleanup remove = SignalCleanup::RemovePath("temporary");
  });
  ASSERT_EQ(child.Said(), "ready");
  // The same child is then sent SIGTERM, which shows that the cleanup stayed registered all along.
  EXPECT_EQ(child.EndedBy(SIGHUP), 0);
  EXPECT_TRUE(Exists("temporary"));
  EXPECT_EQ(child.EndedBy(SIGTERM), SIGTERM);
  EXPECT_FALSE(Exists("temporary"));
}

TEST_F(EndingSignalsTest, ASignalMadeIgnoredStaysIgnoredWhileCleanupsAreRegistered) {
  WriteFileBytes("temporary", "x");
  Child child([](int) {
    static SignalCleanup remove = SignalCleanup::RemovePath("temporary");
    IgnoreEndingSignal(SIGPIPE);
    // This registration comes after the signal was made ignored and must not put a handler back.
    // Its path does not exist, and failing to remove it must not stop the ending.
    static SignalCleanup second = SignalCleanup::RemovePath("nothing here");
  });
  ASSERT_EQ(child.Said(), "ready");
  EXPECT_EQ(child.EndedBy(SIGPIPE), 0);
  EXPECT_TRUE(Exists("temporary"));
  EXPECT_EQ(child.EndedBy(SIGUSR1), SIGUSR1);
  EXPECT_FALSE(Exists("temporary"));
}

// What stands for a menu's new name: made and gone within one hold, it
// puts in no handler, and a signal that came meanwhile ends the process at
// the hold's end, by default, with nothing left behind.
TEST_F(EndingSignalsTest, WithinAHoldASignalWaitsForTheHoldsEnd) {
  Child child([](int tell) {
    {
      // Declared before the cleanup, so it is destroyed after it and the hold outlasts the
      // registration.
      const EndingSignalsHeld held;
      SignalCleanup remove = SignalCleanup::RemovePath("new");
      WriteFileBytes("new", "whole");
      Child::Tell(tell, "holding");
      sigset_t pending;
      // A blocked signal shows up as pending, so this loop ends only once the parent's SIGTERM has
      // arrived inside the hold.
      do {
        sigpending(&pending);
      } while (sigismember(&pending, SIGTERM) == 0);
      ::rename("new", "menu");
      remove.Drop();
    }
    struct sigaction now {};
    ::sigaction(SIGTERM, nullptr, &now);
    // Reached only if the process outlives the hold; the empty Said() below shows that it did not.
    Child::Tell(tell, now.sa_handler == SIG_DFL ? "default" : "handled");
  });
  ASSERT_EQ(child.Said(), "holding");
  EXPECT_EQ(child.EndedBy(SIGTERM), SIGTERM);
  EXPECT_EQ(child.Said(), "") << "the signal ended the process at the hold's end";
  EXPECT_FALSE(Exists("new"));
  EXPECT_EQ(ReadFileBytes("menu"), "whole");

  // Still registered at the hold's end, the cleanup gets its handler then.
  WriteFileBytes("temporary", "x");
  Child held_long([](int tell) {
    const EndingSignalsHeld held;
    // Static, so it outlives the hold, which ends when the work returns.
    static SignalCleanup remove = SignalCleanup::RemovePath("temporary");
    Child::Tell(tell, "holding");
    sigset_t pending;
    do {
      sigpending(&pending);
    } while (sigismember(&pending, SIGINT) == 0);
    struct sigaction now {};
    ::sigaction(SIGINT, nullptr, &now);
    Child::Tell(tell, now.sa_handler == SIG_DFL ? "no handler yet" : "handled");
  });
  ASSERT_EQ(held_long.Said(), "holding");
  EXPECT_EQ(held_long.EndedBy(SIGINT), SIGINT);
  // The pipe keeps the words after the child's death. No "ready" follows them, so the signal took
  // effect before the work's caller went on.
  EXPECT_EQ(held_long.Said(), "no handler yet");
  EXPECT_FALSE(Exists("temporary"));
}

TEST_F(EndingSignalsTest, AForkedChildRunsNoneOfItsParentsCleanups) {
  WriteFileBytes("temporary", "x");
  Child parent([](int tell) {
    static SignalCleanup remove = SignalCleanup::RemovePath("temporary");
    const pid_t child = ::fork();
    if (child == 0) {
      // What an editor does before it starts: the parent's objects go.
      remove.Drop();
      static SignalCleanup own = SignalCleanup::RemovePath("the child's own");
      for (;;) ::pause();
    }
    // The space ends the number: a child 1234 gives "1234 ready", from which the test takes both
    // the id and the " ready".
    Child::Tell(tell, std::to_string(child) + " ");
  });
  const std::string said = parent.Said();
  const pid_t grandchild = std::stoi(said);
  ASSERT_EQ(said.substr(said.find(' ')), " ready");
  WriteFileBytes("the child's own", "x");
  ::kill(grandchild, SIGTERM);
  // The grandchild is not this process's to wait for, so its end is judged by its file vanishing,
  // within 200 rounds of 5 ms, or one second.
  for (int i = 0; i < 200 && Exists("the child's own"); ++i) ::usleep(5000);
  EXPECT_TRUE(Exists("temporary")) << "the child left its parent's file alone";
  EXPECT_FALSE(Exists("the child's own"));
  EXPECT_EQ(parent.EndedBy(SIGTERM), SIGTERM);
  EXPECT_FALSE(Exists("temporary"));
}

TEST_F(EndingSignalsTest, SomeoneElsesHandlerIsPutBackWhenTheLastCleanupGoes) {
  Child child([](int tell) {
    struct sigaction own {};
    own.sa_handler = [](int) {};
    sigemptyset(&own.sa_mask);
    ::sigaction(SIGUSR2, &own, nullptr);
    {
      SignalCleanup first = SignalCleanup::RemovePath("a");
      SignalCleanup second = SignalCleanup::RemovePath("b");
      // One cleanup is still registered, so the service's handler must stay until the block ends.
      first.Drop();
      struct sigaction now {};
      ::sigaction(SIGUSR2, nullptr, &now);
      Child::Tell(tell, now.sa_handler == own.sa_handler ? "own " : "service's ");
    }
    struct sigaction now {};
    ::sigaction(SIGUSR2, nullptr, &now);
    Child::Tell(tell, now.sa_handler == own.sa_handler ? "own " : "service's ");
  });
  EXPECT_EQ(child.Said(), "service's own ready");
}

TEST_F(EndingSignalsTest, TheTerminalGetsTheLastPublishedBytes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Child child([&](int) {
    ::close(fds[0]);
    static TerminalRestore restore(fds[1]);
    restore.Publish("first");
    // Ten bytes over the capacity; neither this text nor "first" may show in what the terminal
    // gets.
    restore.Publish(std::string(TerminalRestore::kCapacity + 10, 'x'));
    restore.Publish("\x1b[0m\x1b[?25h");
    const termios none{};
    restore.SetModes(&none);  // a pipe has no modes: the call fails, harmlessly
  });
  ::close(fds[1]);
  ASSERT_EQ(child.Said(), "ready");
  EXPECT_EQ(child.EndedBy(SIGQUIT), SIGQUIT);
  char bytes[64];
  // The test has closed its own write end, so if the ended child wrote nothing this read returns 0
  // and the comparison fails, rather than blocking.
  const ssize_t n = ::read(fds[0], bytes, sizeof bytes);
  EXPECT_EQ(std::string(bytes, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "\x1b[0m\x1b[?25h");
  ::close(fds[0]);
}

}  // namespace
}  // namespace quipwell::platform
