/*
 * Checks the terminal console from the far end of a pseudo-terminal: keys are written to the
 * master side, what the console sends is read back there, and the modes are looked up through the
 * fixture's own descriptor of the terminal side. Sent bytes are compared exactly or replayed on an
 * emulated screen. Where a signal must end the process, or the wait itself is measured, the
 * console runs in a forked child that reports through a pipe. Such a report can come just before
 * the child blocks, so the parent also watches /proc until the child sleeps. OpenConsole() is
 * tried in fresh sessions, with and without a controlling terminal.
 */
#include "console/terminal_console.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "console/emulated_terminal.h"
#include "platform/failure.h"

namespace quipwell::console {
namespace {

using testing::EmulatedTerminal;
using Clock = std::chrono::steady_clock;

// The key string of an extended key: a NUL byte, then the scan code, so X(72) is two bytes long.
// The count constructor is needed because a "\0" literal converts to an empty string.
std::string X(int scan) { return std::string(1, '\0') + static_cast<char>(scan); }

// A pseudo-terminal pair of 25 x 80; the console gets the terminal side.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &size), 0) << std::strerror(errno);
    // Taken before any console exists: the modes every hand-back is measured against.
    ASSERT_EQ(tcgetattr(slave_, &cooked_), 0);
  }
  void TearDown() override {
    // The hang-up test closes the master itself and sets it to -1, which keeps it from being
    // closed twice here.
    if (master_ >= 0) close(master_);
    close(slave_);
  }

  std::unique_ptr<TerminalConsole> MakeConsole() {
    // The console gets a duplicate descriptor, so slave_ stays open for Modes() after the console
    // is gone. Modes belong to the terminal, not to the descriptor, so both see the same ones.
    return std::make_unique<TerminalConsole>(platform::File(dup(slave_)), terminal_type_);
  }

  // What the console sent, collected until nothing more comes for `quiet`.
  std::string Output(std::chrono::milliseconds quiet = std::chrono::milliseconds(100)) {
    std::string out;
    for (;;) {
      pollfd wait{master_, POLLIN, 0};
      // The quiet time starts again with every chunk read, so a call takes at least `quiet` after
      // the last byte. Expecting no output therefore costs the whole wait.
      if (poll(&wait, 1, static_cast<int>(quiet.count())) <= 0) return out;
      char bytes[4096];
      const ssize_t n = read(master_, bytes, sizeof bytes);
      if (n <= 0) return out;
      out.append(bytes, static_cast<std::size_t>(n));
    }
  }

  void Type(std::string_view keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  termios Modes() const {
    termios modes{};
    EXPECT_EQ(tcgetattr(slave_, &modes), 0);
    return modes;
  }

  static bool SameModes(const termios& a, const termios& b) {
    // Compared member by member, since a memcmp of whole structures would also take in padding
    // bytes.
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
  }

  static bool Raw(const termios& modes) {
    // ICRNL would turn CR into LF and IXON would swallow Ctrl+Q and Ctrl+S. VMIN and VTIME both 0
    // make read() return at once, even with nothing there.
    return (modes.c_lflag & (ECHO | ICANON | ISIG)) == 0 && (modes.c_iflag & (IXON | ICRNL)) == 0 &&
           modes.c_cc[VMIN] == 0 && modes.c_cc[VTIME] == 0;
  }

  int master_ = -1;
  int slave_ = -1;
  termios cooked_{};
  // The type the console is told; "ansi" has no keypad strings, so the
  // bytes sent stay those of the frames.
  std::string terminal_type_ = "ansi";
};

TEST_F(PtyTest, DrawingIsSentOnlyByFlushAndNeverTouchesTheModes) {
  auto console = MakeConsole();
  console->ClearScreen();
  console->SetColor(12);
  console->Locate(10, 20);
  console->PrintText("Hello \x03 world", true);
  EXPECT_EQ(Output(std::chrono::milliseconds(20)), "") << "nothing before a flush";
  console->Flush();
  EmulatedTerminal terminal;
  terminal.Feed(Output());
  // Columns count from 1, so text located at column 20 has 19 blanks before it. Byte 3 is shown as
  // a heart.
  EXPECT_EQ(terminal.RowText(10), std::string(19, ' ') + "Hello ♥ world");
  EXPECT_EQ(terminal.At(10, 20).foreground, 9);  // PC 12, light red, is ANSI bright red
  EXPECT_TRUE(SameModes(Modes(), cooked_));

  console->Restore();
  terminal.Feed(Output());
  // The line printed on row 10 was ended, so the cursor belongs at the start of row 11, and the
  // hand-back leaves it there.
  EXPECT_EQ(terminal.CursorRow(), 11);
  EXPECT_EQ(terminal.CursorColumn(), 1);
  EXPECT_TRUE(terminal.CursorVisible());
  EXPECT_TRUE(SameModes(Modes(), cooked_));
}

TEST_F(PtyTest, RawModeWhileKeysAreReadAndModesPutBackOnRestore) {
  auto console = MakeConsole();
  // No key is there, yet the call matters: the first PollKey() enters raw mode.
  EXPECT_EQ(console->PollKey(), "");
  EXPECT_TRUE(Raw(Modes()));
  Type("a\r\x7f\x11");
  std::string keys;
  // One read may bring any part of the four bytes. WaitForKey() guarantees at least one key, and
  // the inner loop takes keys until PollKey() returns the empty string.
  while (keys.size() < 4) {
    console->WaitForKey();
    for (std::string key; !(key = console->PollKey()).empty();) keys += key;
  }
  // CR and Ctrl+Q (0x11) come through unchanged because of raw mode; DEL (0x7f) becomes a
  // backspace.
  EXPECT_EQ(keys, "a\r\b\x11");
  console->Restore();
  EXPECT_TRUE(SameModes(Modes(), cooked_));
  // The first Restore() cleared the saved modes, so this one, and the one the destructor makes,
  // must leave the terminal alone.
  console->Restore();
  EXPECT_TRUE(SameModes(Modes(), cooked_));
  console.reset();
  EXPECT_TRUE(SameModes(Modes(), cooked_));
}

TEST_F(PtyTest, WaitForKeyDecodesSequencesAndTurnsALoneEscIntoEsc) {
  auto console = MakeConsole();
  const std::pair<const char*, std::string> cases[] = {
      {"\x1b[A", X(72)}, {"\x1b[1;5C", X(116)}, {"\x1bq", X(16)}, {"\xc3\xa9", "\x82"}};
  for (const auto& [bytes, key] : cases) {
    // The first case is typed while the terminal is still in its cooked modes. It survives because
    // raw mode is set with TCSANOW, which keeps pending input where TCSAFLUSH would drop it.
    Type(bytes);
    console->WaitForKey();
    EXPECT_EQ(console->PollKey(), key);
    // An empty second poll shows that the whole sequence went into one key and left no bytes
    // behind.
    EXPECT_EQ(console->PollKey(), "");
  }
  Type("\x1b");
  const auto start = Clock::now();
  console->WaitForKey();
  const auto waited = Clock::now() - start;
  EXPECT_EQ(console->PollKey(), "\x1b");
  // The 50 ms count from the read inside WaitForKey(), which comes after `start`. The lower bound
  // leaves 10 ms for rounding; the upper one is wide enough for a busy machine.
  EXPECT_GE(waited, std::chrono::milliseconds(40));
  EXPECT_LT(waited, std::chrono::milliseconds(1000));
}

TEST_F(PtyTest, DiscardKeysDropsWhatWasTypedAhead) {
  auto console = MakeConsole();
  // Raw mode must come first: in line mode the terminal would not count "abc" as available before
  // the line is ended.
  console->PollKey();
  Type("abc");
  // Bytes written to the master may reach the terminal side a little later. Discarding before all
  // three are there would let the late ones through as keys. FIONREAD counts them without taking
  // any.
  for (int available = 0; available < 3;) ASSERT_EQ(ioctl(slave_, FIONREAD, &available), 0);
  console->DiscardKeys();
  EXPECT_EQ(console->PollKey(), "");
  Type("d");
  console->WaitForKey();
  EXPECT_EQ(console->PollKey(), "d");
}

TEST_F(PtyTest, AHangUpWhileWaitingIsDeviceUnavailable) {
  auto console = MakeConsole();
  console->PrintText("waiting", false);
  close(master_);
  master_ = -1;
  try {
    // The first step asks the terminal for its modes, so the hang-up can show there already,
    // before any poll. Either way the failure is the same.
    console->WaitForKey();
    ADD_FAILURE() << "no failure";
  } catch (const FatalFailure& failure) {
    EXPECT_EQ(failure.failure, Failure::DeviceUnavailable);
  }
  // The failure is not remembered by the console: the next call asks the terminal again and fails
  // anew.
  EXPECT_THROW(console->PollKey(), FatalFailure);
  // The text is still unsent, so a write is tried; Send() records the error in output_failed_ and
  // gives up quietly.
  console->Restore();  // nothing to send to, and no failure
}

TEST_F(PtyTest, BeepIsABellSentWithTheNextFrame) {
  auto console = MakeConsole();
  console->Beep(999, 1);
  EXPECT_EQ(Output(std::chrono::milliseconds(20)), "");
  console->Flush();
  // Exactly one byte: the beep was counted once, and a frame of an untouched screen adds nothing.
  EXPECT_EQ(Output(), "\a");
}

TEST_F(PtyTest, ASmallTerminalShowsWhatFits) {
  winsize size{};
  size.ws_row = 8;
  size.ws_col = 30;
  ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &size), 0);
  auto console = MakeConsole();
  console->ClearScreen();
  for (int row = 1; row <= 25; ++row) {
    console->Locate(row, 1);
    // Rows 1 to 25 get the letters 'b' to 'z', all different, so a row shown in the wrong place
    // would be noticed.
    console->PrintText(std::string(80, static_cast<char>('a' + row % 26)), false);
  }
  console->Locate(20, 70, 1, 6, 7);
  // No Flush() came before, so Restore() has to send the drawing itself as well as the hand-back.
  console->Restore();
  EmulatedTerminal terminal(8, 30);
  terminal.Feed(Output());
  for (int row = 1; row <= 8; ++row) EXPECT_EQ(terminal.RowText(row), std::string(30, static_cast<char>('a' + row % 26)));
  // Row 20, column 70 lies outside 8 x 30 and is held to the last row and column.
  EXPECT_EQ(terminal.CursorRow(), 8);
  EXPECT_EQ(terminal.CursorColumn(), 30);
}

// A child process that runs a console on the terminal side of the pty and
// tells the parent through a pipe when it has reached its wait.
class ChildOnPty {
 public:
  // Forks; the child builds its own console, runs `work` and leaves with status 0, or 3 after an
  // exception. Both ways out are _exit(), so the test program's exit handlers and copied output
  // buffers are not run or flushed a second time.
  ChildOnPty(int slave, const std::function<void(TerminalConsole&, int notify)>& work, int ignored_signal = 0) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      // SIGQUIT's default action dumps core; a limit of 0 keeps files from being left behind.
      rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      // Has to precede the console, which looks at the inherited disposition when it installs its
      // handlers.
      if (ignored_signal != 0) signal(ignored_signal, SIG_IGN);
      try {
        TerminalConsole console{platform::File(dup(slave)), "ansi"};
        work(console, fds[1]);
      } catch (...) {
        _exit(3);
      }
      _exit(0);
    }
    // With the parent's copy of the write end closed, the child's death reads as end of file,
    // which Message() reports as "(closed)".
    close(fds[1]);
    notify_ = fds[0];
  }
  ~ChildOnPty() {
    // A failed ASSERT leaves the test early, with the child perhaps in an endless pause(). Once
    // reaped, its pid may belong to another process and must not be signalled.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (notify_ >= 0) close(notify_);
  }
  pid_t pid() const { return pid_; }

  // The next message of the child, waiting at most five seconds.
  std::string Message() {
    pollfd wait{notify_, POLLIN, 0};
    if (poll(&wait, 1, 5000) <= 0) return "(nothing)";
    char bytes[256];
    // One read takes whatever the pipe holds, so two messages sent in quick succession could
    // arrive joined.
    const ssize_t n = read(notify_, bytes, sizeof bytes);
    return n > 0 ? std::string(bytes, static_cast<std::size_t>(n)) : "(closed)";
  }
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int notify_ = -1;
  bool reaped_ = false;
};

void Tell(int fd, std::string_view message) { [[maybe_unused]] auto n = write(fd, message.data(), message.size()); }

TEST_F(PtyTest, AnEndingSignalRestoresTheTerminalThenEndsTheProcessBySignal) {
  for (const int signal_number : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal_number));
    ChildOnPty child(slave_, [](TerminalConsole& console, int notify) {
      console.ClearScreen();
      console.SetColor(30, 1);
      console.PrintText("blinking", false);
      console.Locate(5, 7, 1, 1, 7);
      console.PollKey();  // raw mode
      // Sends the frame and publishes the restore sequence the handler will write, so "ready"
      // means both are in place.
      console.Flush();
      Tell(notify, "ready");
      for (;;) pause();
    });
    ASSERT_EQ(child.Message(), "ready");
    EmulatedTerminal terminal;
    terminal.Feed(Output(std::chrono::milliseconds(20)));
    EXPECT_TRUE(Raw(Modes()));
    EXPECT_FALSE(terminal.CursorBlinks());
    EXPECT_EQ(terminal.CursorShape(), VTERM_PROP_CURSORSHAPE_BLOCK);

    kill(child.pid(), signal_number);
    const int status = child.Wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_TRUE(SameModes(Modes(), cooked_));
    const std::string restore = Output();
    // CAN cancels an escape sequence cut off midway; then come the cursor's place from Locate(5,
    // 7), plain colours, a visible cursor and the terminal's default cursor shape.
    EXPECT_EQ(restore, "\x18\x1b[5;7H\x1b[0m\x1b[?25h\x1b[0 q");
    terminal.Feed(restore);
    EXPECT_TRUE(terminal.CursorVisible());
    EXPECT_TRUE(terminal.CursorBlinks()) << "the terminal's own shape is back";
  }
}

TEST_F(PtyTest, ASignalIgnoredByWhoeverStartedUsStaysIgnored) {
  ChildOnPty child(
      slave_,
      [](TerminalConsole& console, int notify) {
        console.PollKey();  // raw mode, with the handlers
        Tell(notify, "ready");
        for (;;) pause();
      },
      SIGHUP);
  ASSERT_EQ(child.Message(), "ready");
  kill(child.pid(), SIGHUP);
  // An ignored SIGHUP is dropped on arrival, so SIGTERM is what is left to end the child.
  kill(child.pid(), SIGTERM);
  const int status = child.Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

long CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself hold blanks or parentheses, so counting starts after the
  // last ')'. Two characters on is field 3, the state, which is why the loop begins at 3; user and
  // system time are fields 14 and 15.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0;
  long stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  // '?' when the process is gone or the line is too short.
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

TEST_F(PtyTest, WaitingForAKeyUsesNoProcessor) {
  ChildOnPty child(slave_, [](TerminalConsole& console, int notify) {
    console.ClearScreen();
    console.Locate(1, 1, 1, 6, 7);
    Tell(notify, "waiting");
    console.WaitForKey();
    Tell(notify, console.PollKey());
  });
  ASSERT_EQ(child.Message(), "waiting");
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // "waiting" is sent before the wait begins. Reading the output meanwhile takes in the first
  // frame and paces the loop.
  while (ProcessState(child.pid()) != 'S' && Clock::now() < deadline) {
    Output(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(ProcessState(child.pid()), 'S');
  const long before = CpuTicks(child.pid());
  Output(std::chrono::milliseconds(300));  // quiet: the child just waits
  // At the usual 100 ticks a second, a busy loop would use about 30 in this time; one is allowed
  // for a stray tick.
  EXPECT_LE(CpuTicks(child.pid()) - before, 1) << "a third of a second of waiting";
  EXPECT_EQ(ProcessState(child.pid()), 'S');
  Type("k");
  EXPECT_EQ(child.Message(), "k");
  const int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The last frame and the hand-back go out in Restore(); a terminal that is
// slow to take them (here: its output stopped) keeps the write waiting, and
// a signal then must still leave the terminal put right.
TEST_F(PtyTest, ASignalWhileTheHandBackIsSentStillRestoresTheTerminal) {
  ChildOnPty child(slave_, [](TerminalConsole& console, int notify) {
    console.ClearScreen();
    console.SetColor(30, 1);
    console.PrintText("blinking", false);
    console.Locate(5, 7, 1, 1, 7);
    console.PollKey();  // raw mode
    Tell(notify, "waiting");
    console.WaitForKey();
    console.PollKey();
    console.SetColor(28, 2);
    console.Locate(12, 1);
    console.PrintText("the last frame", false);
    Tell(notify, "restoring");
    console.Restore();
    Tell(notify, "restored");
  });
  ASSERT_EQ(child.Message(), "waiting");
  Output(std::chrono::milliseconds(20));
  // Stops the terminal's output, so the child's next write blocks. The first frame has been read
  // by now, and typed keys still get through.
  ASSERT_EQ(tcflow(slave_, TCOOFF), 0) << std::strerror(errno);
  Type("k");
  ASSERT_EQ(child.Message(), "restoring");
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (ProcessState(child.pid()) != 'S' && Clock::now() < deadline) {
    Output(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(ProcessState(child.pid()), 'S') << "the hand-back waits for the terminal";

  // The signal is pending once kill() returns, so the waiting write gives
  // up without a byte: what comes out is only what the handler sends.
  kill(child.pid(), SIGTERM);
  ASSERT_EQ(tcflow(slave_, TCOON), 0) << std::strerror(errno);
  const int status = child.Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(SameModes(Modes(), cooked_));
  // "the last frame" is 14 characters from column 1, so the cursor stands at column 15 of row 12.
  // The earlier 5;7 would mean that the handler used the sequence published before Restore().
  EXPECT_EQ(Output(), "\x18\x1b[12;15H\x1b[0m\x1b[?25h\x1b[0 q");
}

}  // namespace
}  // namespace quipwell::console

namespace quipwell::console {
namespace {

// Runs `check` in a child in a session of its own (so without a controlling
// terminal), or with `pty` as its controlling terminal; returns its exit
// status.
int InNewSession(int pty, const std::function<bool()>& check) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Leaves the old controlling terminal behind and makes the child a session leader, which
    // TIOCSCTTY requires.
    setsid();
    if (pty >= 0 && ioctl(pty, TIOCSCTTY, 0) != 0) _exit(2);
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // 0 and 1 are the check's answer and 2 a terminal that could not be attached. Death by a signal
  // gives 100 or more, such as 109 for SIGKILL.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + status;
}

TEST_F(PtyTest, OpenConsoleUsesTheControllingTerminalOrHasNone) {
  EXPECT_EQ(InNewSession(slave_,
                         [] {
                           auto console = OpenConsole();
                           return console->IsTerminal();
                         }),
            0);
  EXPECT_EQ(InNewSession(-1,
                         [] {
                           auto console = OpenConsole();
                           if (console->IsTerminal() || !console->PollKey().empty()) return false;
                           console->PrintText("drawn nowhere", true);
                           console->Flush();
                           console->Restore();
                           try {
                             // With no terminal a key can never come, so waiting has to fail;
                             // returning normally falls through to `false`.
                             console->WaitForKey();
                           } catch (const FatalFailure& failure) {
                             return failure.failure == Failure::DeviceUnavailable;
                           }
                           return false;
                         }),
            0);
}

}  // namespace
}  // namespace quipwell::console
