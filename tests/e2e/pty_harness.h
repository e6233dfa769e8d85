// End-to-end harness: runs a real binary on a pseudo-terminal and reads the
// screen back through libvterm, an independent terminal emulator.
//
// Usage:
//
//   TempDir dir;                                   // fresh directory, removed at the end
//   dir.Write("QUIPWELL.DAT", ThoughtRecordBytes({"A line", "Another"}));
//   PtySession run({.binary = QUIPWELL_BINARY, .args = {"ADD"}, .directory = dir.path()});
//   ASSERT_TRUE(run.WaitForText("Deep Thought")) << run.ScreenText();
//   run.Send("Hello\r");                           // bytes as an xterm sends them
//   run.SendKey(VTERM_KEY_UP);                     // or let libvterm encode a key
//   ASSERT_TRUE(run.WaitQuiet());
//   EXPECT_EQ(run.RowText(13), "...");             // UTF-8, trailing blanks dropped
//   EXPECT_EQ(run.Foreground(13, 1), AnsiFromPc(9));
//   EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0));
//   EXPECT_TRUE(NormalModes(run.Modes()));         // termios put back after the end
//
// Without a terminal at all (new session, stdin /dev/null, stdout captured):
//
//   CapturedRun out = RunWithoutTerminal({.binary = QUIPWELL_BINARY, .directory = dir.path()});
//   EXPECT_EQ(out.status, ExitStatus::Code(1));
//   EXPECT_EQ(out.stdout_text, "\r\nFile not found in module ...");
//
// Faults: AsUnprivileged(options) runs the binary as nobody (setpriv);
// InPrivateTmpfs(options, {...}) runs it in a small tmpfs in a private mount
// namespace (needs root: check IsRoot() and PrivateMountsWork() and
// GTEST_SKIP otherwise). options.file_size_limit sets RLIMIT_FSIZE.
// FakeTimeEnvironment("2024-03-01 12:00:00") gives the environment entries
// that fix the clock with libfaketime (empty when it is not installed).
//
// Every wait has a timeout and returns false (or ExitStatus::Running) when it
// runs out; nothing sleeps for a fixed time. Rows and columns are 1-based.
#pragma once

#include <sys/types.h>
#include <termios.h>
#include <vterm.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "console/emulated_terminal.h"
#include "support/child_process.h"
#include "support/expected_files.h"
#include "support/temp_directory.h"

namespace quipwell::e2e {

using Millis = std::chrono::milliseconds;

// Generous, so that sanitizer builds on a busy machine pass too; a test that
// is going to pass never waits this long.
inline constexpr Millis kDefaultTimeout{10000};
// Output that has not changed for this long counts as finished.
inline constexpr Millis kDefaultQuiet{200};

struct RunOptions {
  std::string binary{};
  std::vector<std::string> args{};       // after the program name
  std::string directory{};               // working directory; "" keeps the test's
  std::vector<std::string> environment{};// extra "NAME=value", replacing same names; "NAME" removes it
  int rows = 25;
  int columns = 80;
  std::string stdin_path{}; // "" = the terminal (PtySession) or /dev/null
  std::string stdout_path{};// "" = the terminal (PtySession) or captured
  std::int64_t file_size_limit = -1;  // RLIMIT_FSIZE in bytes; -1 = unlimited
};

// How a child ended. Running means it had not ended when the wait gave up.
struct ExitStatus {
  enum class Kind { Running, Exited, Signaled };
  Kind kind = Kind::Running;
  int value = 0;  // exit code or signal number

  static ExitStatus Code(int code) { return {Kind::Exited, code}; }
  static ExitStatus Signal(int signal) { return {Kind::Signaled, signal}; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
  std::string ToString() const;
};
std::ostream& operator<<(std::ostream& out, const ExitStatus& status);

// Starts a program (argv[0] a path) in `directory` with no terminal, standard
// input from /dev/null and its output dropped, and does not wait for it; -1
// when it cannot be started. For runs in bulk, where only the ending counts.
pid_t Spawn(const std::string& directory, const std::vector<std::string>& argv);

// Waits for a program that Spawn started and gives how it ended.
ExitStatus Wait(pid_t pid);

// The whole content of a regular file, or nothing when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path);

// A program running in a new session whose controlling terminal is a fresh
// pseudo-terminal (TERM=xterm, given size, the kernel's default modes). The
// harness keeps a slave descriptor open, so output written just before the
// end is never lost and the modes can be read after the child has ended.
// The destructor kills a child that is still running.
class PtySession {
 public:
  explicit PtySession(const RunOptions& options);
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  pid_t pid() const { return pid_; }

  // Input. Send() writes raw bytes to the terminal as typed keys;
  // SendKey()/SendText() let libvterm encode keys the way a terminal would
  // (respecting application cursor mode and the like).
  void Send(std::string_view bytes);
  void SendKey(VTermKey key, VTermModifier modifiers = VTERM_MOD_NONE);
  void SendText(std::string_view utf8);

  // Waiting. Each reads and emulates output while it waits. WaitUntil stops
  // early (returning the condition's value) once the child has ended and its
  // output is drained, since nothing can change any more.
  bool WaitUntil(const std::function<bool()>& condition, Millis timeout = kDefaultTimeout);
  bool WaitForText(std::string_view utf8, Millis timeout = kDefaultTimeout);
  // True once no output has come for `quiet` (or the child ended and its
  // output is drained); false when output still flows at `timeout`.
  bool WaitQuiet(Millis quiet = kDefaultQuiet, Millis timeout = kDefaultTimeout);
  // Waits for the end and drains the output. Running when it times out.
  ExitStatus WaitExit(Millis timeout = kDefaultTimeout);
  bool Ended() const { return status_.kind != ExitStatus::Kind::Running; }

  // The screen as libvterm shows it.
  std::string CellText(int row, int column) const;  // UTF-8; " " for an empty cell
  // Colour as an ANSI index 0-15 (SGR 30-37 are 0-7, 90-97 are 8-15);
  // -1 for the terminal's default colour, -2 for an RGB colour off the palette.
  int Foreground(int row, int column) const;
  int Background(int row, int column) const;
  bool Blink(int row, int column) const;
  bool Bold(int row, int column) const;
  bool Reverse(int row, int column) const;
  struct Position {
    int row;
    int column;
    friend bool operator==(const Position&, const Position&) = default;
  };
  Position Cursor() const;
  bool CursorVisible() const { return terminal_.CursorVisible(); }
  // libvterm's VTERM_PROP_CURSORSHAPE (1 block, 2 underline, 3 bar) and blink.
  int CursorShape() const { return terminal_.CursorShape(); }
  bool CursorBlink() const { return terminal_.CursorBlinks(); }
  // The parameter of the last DECSCUSR (ESC [ n SP q) received, -1 if none;
  // libvterm shows 0 and 1 alike, this tells them apart.
  int LastCursorStyleRequest() const;
  std::string RowText(int row) const;  // UTF-8, trailing blanks removed
  std::vector<std::string> ScreenRows() const;
  std::string ScreenText() const;  // rows joined by '\n', for failure messages
  std::optional<Position> Find(std::string_view utf8) const;
  int rows() const { return rows_; }
  int columns() const { return columns_; }

  // Every byte received from the program, in order.
  const std::string& Transcript() const { return transcript_; }
  std::size_t BytesReceived() const { return transcript_.size(); }

  // The terminal's modes (tcgetattr on the master); valid after the end too.
  termios Modes() const;
  void Resize(int rows, int columns);
  // The terminal's foreground process group (a job-control shell's job).
  pid_t ForegroundGroup() const;
  // Closes the master: the terminal hangs up (SIGHUP to the session).
  void HangUp();
  void Signal(int signal);

 private:
  // Reads what is there, waiting at most `timeout` for something to happen.
  // Returns true when bytes arrived.
  bool Pump(Millis timeout);
  void Reap(bool block);
  bool Drained() const { return Ended() && (drained_ || master_ < 0); }
  VTermScreenCell CellAt(int row, int column) const;

  int master_ = -1;
  int slave_ = -1;
  int pidfd_ = -1;
  pid_t pid_ = -1;
  ExitStatus status_;
  bool drained_ = false;
  int rows_;
  int columns_;
  console::testing::EmulatedTerminal terminal_{rows_, columns_};
  std::string transcript_;
};

// ANSI colour index of a PC palette colour (0-15): PC 1 blue is ANSI 4,
// PC 9 light blue is ANSI 12, PC 6 brown is ANSI 3.
int AnsiFromPc(int pc);

// Checks that ECHO, ICANON, ISIG (c_lflag) and IXON, ICRNL (c_iflag) are set.
::testing::AssertionResult NormalModes(const termios& modes);

struct CapturedRun {
  ExitStatus status;
  std::string stdout_text;  // empty when options.stdout_path was given
  std::string stderr_text;
};

// Runs a binary with no terminal at all: a new session without a controlling
// terminal, stdin /dev/null (or options.stdin_path), stdout and stderr
// captured (or stdout into options.stdout_path). Kills it at the timeout.
CapturedRun RunWithoutTerminal(const RunOptions& options, Millis timeout = kDefaultTimeout);

// The lines of a program's output, without their line feeds.
std::vector<std::string> Lines(const std::string& text);

// Wraps `options` so that the binary runs as user and group 65534 with no
// supplementary groups.
RunOptions AsUnprivileged(RunOptions options);

struct TmpfsOptions {
  std::string mount_dir{};     // an existing empty directory to mount on
  std::size_t size_bytes = 4096;
  std::string setup{};         // shell command run in the tmpfs before the binary
  std::string keep_dir{};      // when set, the tmpfs contents are copied here afterwards
};

// Wraps `options` so that the binary runs, in a private mount namespace, in a
// fresh tmpfs of the given size mounted on mount_dir (which becomes its
// working directory). With keep_dir the binary is not exec'd but run under sh,
// so a signal shows as exit code 128 + n. Needs root.
RunOptions InPrivateTmpfs(RunOptions options, const TmpfsOptions& tmpfs);

using quipwell::testing::IsRoot;
// True when `unshare -m` with a tmpfs mount works here (checked once).
bool PrivateMountsWork();

// libfaketime's path, or "" when it is not installed.
std::string FakeTimeLibrary();
// LD_PRELOAD, FAKETIME (a fixed time "YYYY-MM-DD hh:mm:ss", or any other time
// string faketime takes), TZ=UTC and a real monotonic clock; empty when libfaketime is missing.
std::vector<std::string> FakeTimeEnvironment(const std::string& faketime);

using quipwell::testing::ThoughtRecordBytes;

// A fresh directory under $TMPDIR or /tmp, removed with all it holds.
using TempDir = quipwell::testing::TempDirectory;

// Fixture with a TempDir as dir_.
class TempDirTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

// Bytes an xterm sends for common keys, for Send().
namespace keys {
inline constexpr std::string_view kEnter = "\r";
inline constexpr std::string_view kBackspace = "\x7f";
inline constexpr std::string_view kCtrlH = "\x08";
inline constexpr std::string_view kTab = "\t";
inline constexpr std::string_view kEscape = "\x1b";
inline constexpr std::string_view kUp = "\x1b[A";
inline constexpr std::string_view kDown = "\x1b[B";
inline constexpr std::string_view kRight = "\x1b[C";
inline constexpr std::string_view kLeft = "\x1b[D";
inline constexpr std::string_view kHome = "\x1b[H";
inline constexpr std::string_view kEnd = "\x1b[F";
inline constexpr std::string_view kInsert = "\x1b[2~";
inline constexpr std::string_view kDelete = "\x1b[3~";
inline constexpr std::string_view kPageUp = "\x1b[5~";
inline constexpr std::string_view kPageDown = "\x1b[6~";
inline constexpr std::string_view kCtrlLeft = "\x1b[1;5D";
inline constexpr std::string_view kCtrlRight = "\x1b[1;5C";
inline constexpr std::string_view kF1 = "\x1bOP";
inline constexpr std::string_view kF2 = "\x1bOQ";
inline constexpr std::string_view kF3 = "\x1bOR";
inline constexpr std::string_view kF4 = "\x1bOS";
inline constexpr std::string_view kF5 = "\x1b[15~";
inline constexpr std::string_view kF10 = "\x1b[21~";
// Ctrl and a letter: Ctrl('q') is byte 17.
constexpr char Ctrl(char letter) { return static_cast<char>(letter & 0x1f); }
}  // namespace keys

}  // namespace quipwell::e2e
