/*
 * Runs programs for the tests, either on a pseudo-terminal or on pipes without one, and gathers
 * output and exit status. Both ways build an ExecImage, fork, wire up descriptors and finish in
 * ExecChild. A PtySession moves forward when Pump runs: it reads the master end into the raw
 * transcript and the emulated screen, and collects the child's status. The Wait functions call
 * Pump, so the screen queries show what has been pumped so far. The option helpers wrap a
 * RunOptions in another command before it is run.
 */
#include "e2e/pty_harness.h"

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace quipwell::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so call it directly after the call that failed, before anything else can overwrite
// the value.
[[noreturn]] void Die(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A deadline already past gives 0, because poll takes a negative timeout as "wait for ever".
// Fractions are cut off: 0.7 ms left also gives 0.
int RemainingMillis(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The child's environment: the test's own, without what would describe
// another terminal, with TERM=xterm and the extra entries on top (an extra
// entry without '=' removes that name).
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  // Without an '=', find gives npos and substr returns the whole entry, so a bare "FOO" names FOO.
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    std::string name = name_of(text);
    if (name == "TERM" || name == "LINES" || name == "COLUMNS") continue;
    bool replaced = false;
    for (const auto& e : extra) replaced = replaced || name_of(e) == name;
    if (!replaced) result.push_back(text);
  }
  bool term_given = false;
  // A bare "TERM" counts as given too. It adds no entry below, which is how a test runs the
  // program with no TERM at all.
  for (const auto& e : extra) term_given = term_given || name_of(e) == "TERM";
  if (!term_given) result.emplace_back("TERM=xterm");
  for (const auto& e : extra) {
    if (e.find('=') != std::string::npos) result.push_back(e);
  }
  return result;
}

// argv and envp arrays prepared before fork, so the child only calls
// async-signal-safe functions.
struct ExecImage {
  // The pointer arrays point into these strings, so both storage vectors must be full before the
  // first data() is taken: growth could move the strings. A copy of the struct would still point
  // into the original.
  std::vector<std::string> argv_storage;
  std::vector<std::string> env_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;

  explicit ExecImage(const RunOptions& options) {
    argv_storage.push_back(options.binary);
    for (const auto& a : options.args) argv_storage.push_back(a);
    env_storage = ChildEnvironment(options.environment);
    for (auto& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// Runs in the child after fork: common set-up, then exec.
[[noreturn]] void ExecChild(const RunOptions& options, ExecImage& image) {
  // A blocked mask and ignored signals survive exec, so whatever the test runner set would
  // otherwise reach the program.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGXFSZ, SIGCHLD}) signal(sig, SIG_DFL);
  // Set-up failures end in 126 and a failed exec in 127, which the parent sees as ordinary exit
  // codes. _exit leaves the stdio buffers copied from the parent unflushed, so their text is not
  // written twice.
  if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(126);
  if (options.file_size_limit >= 0) {
    // Zero is a real limit; a negative value means none is set. Soft and hard limit are equal, so
    // an unprivileged program cannot raise it again.
    rlimit limit{static_cast<rlim_t>(options.file_size_limit), static_cast<rlim_t>(options.file_size_limit)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
  }
  // The program starts with standard input, output and error only, as it
  // would from a shell: descriptors the test runner left open would change
  // what an open-file limit leaves for it.
  close_range(3, ~0U, 0);
  // Returns only on failure. There is no PATH search, so the binary must be given as a path.
  execve(image.argv[0], image.argv.data(), image.envp.data());
  _exit(127);
}

// Opens `path` onto descriptor `target` in the child.
bool Redirect(const std::string& path, int flags, int target) {
  int fd = open(path.c_str(), flags, 0644);
  if (fd < 0) return false;
  // If open already returned the target number, closing it would undo the redirection.
  if (fd != target) {
    if (dup2(fd, target) < 0) return false;
    close(fd);
  }
  return true;
}

// Gives -1 where the kernel or the headers lack pidfds; Pump then falls back to short waits and
// waitpid.
int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

ExitStatus FromWaitStatus(int status) {
  if (WIFEXITED(status)) return ExitStatus::Code(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return ExitStatus::Signal(WTERMSIG(status));
  return {};
}

// Encodes one code point in one to four bytes. U+00E9 takes the second branch: 0xC0 | 3 and 0x80 |
// 0x29 give C3 A9. The value is not checked for being a valid code point.
void AppendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Counts the bytes that are not continuation bytes (binary 10xxxxxx), so C3 A9 counts once.
std::size_t CodePoints(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

// When no candidate is executable the first one is returned, and the failure shows up later as a
// failed exec. The list must not be empty.
std::string FindProgram(std::initializer_list<const char*> candidates) {
  for (const char* path : candidates) {
    if (access(path, X_OK) == 0) return path;
  }
  return *candidates.begin();
}

}  // namespace

std::string ExitStatus::ToString() const {
  switch (kind) {
    case Kind::Running:
      return "still running";
    case Kind::Exited:
      return "exit code " + std::to_string(value);
    case Kind::Signaled:
      return "killed by signal " + std::to_string(value) + " (" + strsignal(value) + ")";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) { return out << status.ToString(); }

// ---------------------------------------------------------------------------
// PtySession

PtySession::PtySession(const RunOptions& options) : rows_(options.rows), columns_(options.columns) {
  // The size goes in with openpty, so the program finds it right from its first query.
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows_);
  size.ws_col = static_cast<unsigned short>(columns_);
  if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) Die("openpty");
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  // Pump reads until nothing is left and Send writes until the queue is full; both rely on EAGAIN
  // to tell them so instead of blocking.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);

  // The emulator answering a query, or encoding a key: it goes to the program.
  terminal_.SetOutput([this](std::string_view bytes) { Send(bytes); });

  ExecImage image(options);
  pid_ = fork();
  if (pid_ < 0) Die("fork");
  if (pid_ == 0) {
    close(master_);
    // TIOCSCTTY needs a session leader without a terminal, hence setsid first. It also makes the
    // child the leader of its own process group, which the destructor's kill(-pid_) relies on.
    if (setsid() < 0 || ioctl(slave_, TIOCSCTTY, 0) != 0) _exit(126);
    for (int fd = 0; fd <= 2; ++fd) dup2(slave_, fd);
    if (slave_ > 2) close(slave_);
    // Redirections come after the terminal is in place, so the program still has it as controlling
    // terminal even when its input or output is a file.
    if (!options.stdin_path.empty() && !Redirect(options.stdin_path, O_RDONLY, 0)) _exit(126);
    if (!options.stdout_path.empty() && !Redirect(options.stdout_path, O_WRONLY | O_CREAT | O_TRUNC, 1))
      _exit(126);
    ExecChild(options, image);
  }
  pidfd_ = OpenPidfd(pid_);
}

PtySession::~PtySession() {
  // The group is killed first to catch the program's own children, then the pid itself in case the
  // child has not reached setsid yet. The blocking Reap leaves no zombie behind.
  if (!Ended()) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    Reap(true);
  }
  if (pidfd_ >= 0) close(pidfd_);
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
}

// Writes may be partial, so the loop drops what was taken and goes on with the rest. The
// emulator's answers come through here too, so this can be called from inside Pump.
void PtySession::Send(std::string_view bytes) {
  if (master_ < 0) {
    ADD_FAILURE() << "Send after HangUp";
    return;
  }
  while (!bytes.empty()) {
    ssize_t n = write(master_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The terminal's input queue is full: let the program read, and keep
      // reading its output so it never blocks on us in turn.
      Pump(Millis(10));
      continue;
    }
    ADD_FAILURE() << "write to the terminal failed: " << std::strerror(errno);
    return;
  }
}

void PtySession::SendKey(VTermKey key, VTermModifier modifiers) { terminal_.SendKey(key, modifiers); }

// Expects valid UTF-8. For C3 A9, extra is 1 and the mask 0x3F >> 1 keeps 3 of the first byte; (3
// << 6) | 0x29 is 0xE9. A sequence cut off at the end of the text stops at the last byte.
void PtySession::SendText(std::string_view utf8) {
  // Decode UTF-8 into code points and let libvterm encode each as typed.
  for (std::size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    std::uint32_t code = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra && i + k < utf8.size(); ++k) code = (code << 6) | (utf8[i + k] & 0x3F);
    terminal_.SendCharacter(code);
    i += 1 + extra;
  }
}

// Stores the status once. After a successful waitpid the pid may be reused, so an ended child must
// not be waited for again. Without blocking, a result of 0 means it still runs and status_ stays
// as it is.
void PtySession::Reap(bool block) {
  if (Ended()) return;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = FromWaitStatus(status);
}

// One step of the session: sleeps until there is output, the child ends or the timeout passes,
// then takes in all that is ready. The result says whether output arrived; false can mean either a
// timeout or the end.
bool PtySession::Pump(Millis timeout) {
  bool got = false;
  auto read_available = [&] {
    char buffer[4096];
    for (;;) {
      ssize_t n = read(master_, buffer, sizeof buffer);
      if (n > 0) {
        // The transcript keeps the raw bytes and the emulator the resulting screen, so tests can
        // also check sequences that leave no visible mark.
        transcript_.append(buffer, static_cast<std::size_t>(n));
        terminal_.Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        got = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  };

  if (Drained()) return false;
  pollfd fds[2];
  nfds_t count = 0;
  if (master_ >= 0) fds[count++] = {master_, POLLIN, 0};
  // A pidfd becomes readable when its process ends, so poll wakes for the exit as well as for
  // output.
  const bool watch_exit = !Ended() && pidfd_ >= 0;
  if (watch_exit) fds[count++] = {pidfd_, POLLIN, 0};
  int wait = static_cast<int>(timeout.count());
  // Without a pidfd the end of the child is only noticed by polling waitpid.
  if (!Ended() && pidfd_ < 0 && wait > 10) wait = 10;
  if (count > 0) {
    poll(fds, count, wait);
  }
  if (master_ >= 0) read_available();
  Reap(false);
  if (Ended() && master_ >= 0 && !drained_) {
    // The kernel hands pseudo-terminal output over asynchronously; what the
    // child wrote just before it ended may arrive a moment later.
    for (;;) {
      pollfd one{master_, POLLIN, 0};
      if (poll(&one, 1, 50) <= 0) break;
      const std::size_t before = transcript_.size();
      read_available();
      // Poll can also report a hang-up without data. Stopping when nothing was added keeps this
      // from looping for ever.
      if (transcript_.size() == before) break;
    }
    drained_ = true;
  }
  return got;
}

// The condition is tested before any waiting, and again after each Pump. Pump may sleep until
// output, the exit or the deadline, so the condition should depend on what the program prints.
bool PtySession::WaitUntil(const std::function<bool()>& condition, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (Drained() || Clock::now() >= deadline) return condition();
    Pump(Millis(RemainingMillis(deadline)));
  }
}

bool PtySession::WaitForText(std::string_view utf8, Millis timeout) {
  return WaitUntil([&] { return Find(utf8).has_value(); }, timeout);
}

// Each arrival of output restarts the quiet period: with quiet at 100 ms, output at 60 ms moves
// the earliest success to 160 ms. A program that has ended counts as quiet; false means the
// deadline came first.
bool PtySession::WaitQuiet(Millis quiet, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  auto last = Clock::now();
  for (;;) {
    if (Drained()) return true;
    auto now = Clock::now();
    if (now - last >= quiet) return true;
    if (now >= deadline) return false;
    auto until = std::min(last + quiet, deadline);
    if (Pump(Millis(RemainingMillis(until)))) last = Clock::now();
  }
}

// Waits for the output to be drained, not just for the exit, so transcript and screen are complete
// on return. At the deadline the status is returned as it stands and the program is left running.
ExitStatus PtySession::WaitExit(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!Drained()) {
    if (Clock::now() >= deadline) return status_;
    Pump(Millis(RemainingMillis(deadline)));
  }
  return status_;
}

// Rows and columns count from 1. A position off the screen fails the test but still returns a
// zeroed cell, which CellText shows as a space.
VTermScreenCell PtySession::CellAt(int row, int column) const {
  VTermScreenCell cell{};
  if (row < 1 || row > rows_ || column < 1 || column > columns_) {
    ADD_FAILURE() << "cell (" << row << ", " << column << ") is off the screen";
    return cell;
  }
  return terminal_.RawCell(row, column);
}

std::string PtySession::CellText(int row, int column) const {
  VTermScreenCell cell = CellAt(row, column);
  if (cell.chars[0] == 0 || cell.chars[0] == 0xFFFFFFFFu) return " ";
  std::string out;
  // A cell holds a base character and any combining marks, ended by 0 unless the array is full.
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) AppendUtf8(out, cell.chars[i]);
  return out;
}

int PtySession::Foreground(int row, int column) const { return terminal_.PaletteIndex(CellAt(row, column).fg, true); }
int PtySession::Background(int row, int column) const { return terminal_.PaletteIndex(CellAt(row, column).bg, false); }
bool PtySession::Blink(int row, int column) const { return CellAt(row, column).attrs.blink != 0; }
bool PtySession::Bold(int row, int column) const { return CellAt(row, column).attrs.bold != 0; }
bool PtySession::Reverse(int row, int column) const { return CellAt(row, column).attrs.reverse != 0; }

PtySession::Position PtySession::Cursor() const {
  return {terminal_.CursorRow(), terminal_.CursorColumn()};
}

// Searches backwards, so the latest request wins. In "ESC [ 4 SP q" the walk back over the digits
// stops after the bracket and gives 4. No digits give 0, and no request at all gives -1.
int PtySession::LastCursorStyleRequest() const {
  // ESC [ digits SP q
  std::size_t at = transcript_.size();
  while ((at = transcript_.rfind(" q", at)) != std::string::npos) {
    std::size_t start = at;
    while (start > 0 && transcript_[start - 1] >= '0' && transcript_[start - 1] <= '9') --start;
    if (start >= 2 && transcript_.compare(start - 2, 2, "\x1b[") == 0) {
      return start == at ? 0 : std::atoi(transcript_.substr(start, at - start).c_str());
    }
    // Decrementing 0 would wrap round to the largest value and start the search again from the
    // end.
    if (at == 0) break;
    --at;
  }
  return -1;
}

// Trailing blanks are cut, so an untouched row and one filled with spaces both read as "".
std::string PtySession::RowText(int row) const {
  std::string out;
  for (int column = 1; column <= columns_; ++column) {
    VTermScreenCell cell = CellAt(row, column);
    if (cell.chars[0] == 0xFFFFFFFFu) continue;  // right half of a wide glyph
    out += CellText(row, column);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::vector<std::string> PtySession::ScreenRows() const {
  std::vector<std::string> rows;
  for (int row = 1; row <= rows_; ++row) rows.push_back(RowText(row));
  return rows;
}

std::string PtySession::ScreenText() const {
  std::string out;
  for (int row = 1; row <= rows_; ++row) {
    out += (row < 10 ? " " : "") + std::to_string(row) + "|" + RowText(row) + "\n";
  }
  auto cursor = Cursor();
  out += "cursor (" + std::to_string(cursor.row) + ", " + std::to_string(cursor.column) + ")" +
         (CursorVisible() ? " shown" : " hidden") + "\n";
  return out;
}

// Looks at one row at a time, so text that wraps is not found, nor is a search text ending in
// spaces that RowText cut off. The byte offset is turned into a column: in "é x" the x is at byte
// 3, after two code points, so column 3.
std::optional<PtySession::Position> PtySession::Find(std::string_view utf8) const {
  for (int row = 1; row <= rows_; ++row) {
    std::string text = RowText(row);
    if (auto at = text.find(utf8); at != std::string::npos) {
      return Position{row, static_cast<int>(CodePoints(std::string_view(text).substr(0, at))) + 1};
    }
  }
  return std::nullopt;
}

// On Linux the master end reports the modes that the program set on its own end, so they can be
// read from here without its help.
termios PtySession::Modes() const {
  termios modes{};
  int fd = master_ >= 0 ? master_ : slave_;
  if (tcgetattr(fd, &modes) != 0) ADD_FAILURE() << "tcgetattr: " << std::strerror(errno);
  return modes;
}

pid_t PtySession::ForegroundGroup() const { return tcgetpgrp(master_ >= 0 ? master_ : slave_); }

void PtySession::Resize(int rows, int columns) {
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  // The kernel sends SIGWINCH to the foreground group when the size changes. The redraw is not
  // read before the next Pump, by which time the emulator below has its new size.
  if (ioctl(master_, TIOCSWINSZ, &size) != 0) ADD_FAILURE() << "TIOCSWINSZ: " << std::strerror(errno);
  rows_ = rows;
  columns_ = columns;
  terminal_.Resize(rows, columns);
}

// Closing the master hangs up the terminal: the session leader gets SIGHUP, and output not yet
// pumped is lost. The -1 keeps Send and Pump off the closed descriptor.
void PtySession::HangUp() {
  if (master_ >= 0) {
    close(master_);
    master_ = -1;
  }
}

void PtySession::Signal(int signal) {
  // Once the child is reaped its pid may belong to another process, so nothing is sent then.
  if (!Ended()) kill(pid_, signal);
}

// ---------------------------------------------------------------------------
// Free helpers

int AnsiFromPc(int pc) {
  // PC colours have blue in bit 0 and red in bit 2, ANSI the other way round; bit 3 is brightness
  // in both. PC 12 (bright red) gives kAnsi[4] + 8 = 9.
  static constexpr int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  return kAnsi[pc & 7] + (pc & 8);
}

::testing::AssertionResult NormalModes(const termios& modes) {
  // Gathers every missing flag before failing, so one message names them all.
  std::string missing;
  if (!(modes.c_lflag & ECHO)) missing += " ECHO";
  if (!(modes.c_lflag & ICANON)) missing += " ICANON";
  if (!(modes.c_lflag & ISIG)) missing += " ISIG";
  if (!(modes.c_iflag & IXON)) missing += " IXON";
  if (!(modes.c_iflag & ICRNL)) missing += " ICRNL";
  if (missing.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "terminal modes not put back, missing:" << missing;
}

// A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b". A CR before the newline stays in the line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

CapturedRun RunWithoutTerminal(const RunOptions& options, Millis timeout) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2];
  const bool capture_out = options.stdout_path.empty();
  // Close-on-exec drops the original pipe ends at exec; the dup2 copies on 1 and 2 do not carry
  // the flag and stay open.
  if (capture_out && pipe2(out_pipe, O_CLOEXEC) != 0) Die("pipe");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) Die("pipe");
  ExecImage image(options);
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    // A new session has no controlling terminal, so the program cannot reach the tester's through
    // /dev/tty. It also gives the group that is killed on a timeout.
    if (setsid() < 0) _exit(126);
    if (!Redirect(options.stdin_path.empty() ? "/dev/null" : options.stdin_path, O_RDONLY, 0)) _exit(126);
    if (capture_out) {
      dup2(out_pipe[1], 1);
    } else if (!Redirect(options.stdout_path, O_WRONLY | O_CREAT | O_TRUNC, 1)) {
      _exit(126);
    }
    dup2(err_pipe[1], 2);
    ExecChild(options, image);
  }
  // The parent must close its write ends, or the reads below would never see the end of the
  // output.
  if (capture_out) close(out_pipe[1]);
  close(err_pipe[1]);

  CapturedRun result;
  const auto deadline = Clock::now() + timeout;
  int open_pipes = capture_out ? 2 : 1;
  // Both pipes are served in one loop: reading them one after the other could hang, with the child
  // blocked on a full pipe that nobody reads.
  while (open_pipes > 0) {
    pollfd fds[2];
    nfds_t count = 0;
    if (capture_out && out_pipe[0] >= 0) fds[count++] = {out_pipe[0], POLLIN, 0};
    if (err_pipe[0] >= 0) fds[count++] = {err_pipe[0], POLLIN, 0};
    int ready = poll(fds, count, RemainingMillis(deadline));
    if (ready == 0) break;  // timed out
    if (ready < 0 && errno == EINTR) continue;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      bool is_out = capture_out && fds[i].fd == out_pipe[0];
      // End of file or an error closes this pipe; -1 keeps it out of the next poll and out of the
      // clean-up after the loop.
      if (n <= 0) {
        close(fds[i].fd);
        (is_out ? out_pipe[0] : err_pipe[0]) = -1;
        --open_pipes;
        continue;
      }
      (is_out ? result.stdout_text : result.stderr_text).append(buffer, static_cast<std::size_t>(n));
    }
  }
  if (capture_out && out_pipe[0] >= 0) close(out_pipe[0]);
  if (err_pipe[0] >= 0) close(err_pipe[0]);

  int status = 0;
  pid_t r = 0;
  // r starts at 0, so waitpid is tried at least once even if reading used up all the time.
  while (Clock::now() < deadline || r == 0) {
    r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      result.status = FromWaitStatus(status);
      return result;
    }
    if (r < 0 && errno != EINTR) break;
    if (Clock::now() >= deadline) break;
    // The pipes are closed: the child is ending. A pidfd would be neater,
    // but this loop runs only in the moment between close and exit.
    pollfd none{};
    poll(&none, 0, 5);
  }
  // Killing the group also ends children of the program that still hold the pipes. The output
  // gathered so far stays in the result.
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  result.status = ExitStatus{};  // timed out: report as still running
  return result;
}

RunOptions AsUnprivileged(RunOptions options) {
  // setpriv changes user and group and then execs the program in the same process, so exit code
  // and signals are the program's own. The "--" keeps the program's arguments from being read as
  // setpriv options. Switching users needs root.
  std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", options.binary};
  args.insert(args.end(), options.args.begin(), options.args.end());
  options.binary = FindProgram({"/usr/bin/setpriv", "/bin/setpriv"});
  options.args = std::move(args);
  return options;
}

RunOptions InPrivateTmpfs(RunOptions options, const TmpfsOptions& tmpfs) {
  // After the shift, "$@" is the program with its arguments. Without a keep directory it replaces
  // the shell. With one, the shell waits, copies the files out before the mount goes away with its
  // namespace, and passes the status on; a death by signal then appears as 128+N. Exit code 125
  // marks a failed set-up step.
  static constexpr const char* kScript =
      "mnt=$1; size=$2; setup=$3; keep=$4; shift 4\n"
      "mount -t tmpfs -o \"size=$size\" tmpfs \"$mnt\" || exit 125\n"
      "cd \"$mnt\" || exit 125\n"
      "if [ -n \"$setup\" ]; then sh -c \"$setup\" || exit 125; fi\n"
      "if [ -z \"$keep\" ]; then exec \"$@\"; fi\n"
      "\"$@\"; status=$?\n"
      "cp -a \"$mnt\"/. \"$keep\"/ || exit 125\n"
      "exit $status\n";
  // unshare -m with private propagation keeps the tmpfs invisible outside the child. The "sh"
  // after the script becomes $0, so the mount directory is $1. The script changes into the mount,
  // which overrides options.directory for the program.
  std::vector<std::string> args = {"-m",      "--propagation",        "private",   "/bin/sh",     "-c",
                                   kScript,   "sh",                   tmpfs.mount_dir,
                                   std::to_string(tmpfs.size_bytes),   tmpfs.setup, tmpfs.keep_dir,
                                   options.binary};
  args.insert(args.end(), options.args.begin(), options.args.end());
  options.binary = FindProgram({"/usr/bin/unshare", "/bin/unshare"});
  options.args = std::move(args);
  return options;
}


bool PrivateMountsWork() {
  // Tries a real mount, since even root may be denied one, for example in a container. The static
  // keeps the answer, so the probe runs once per process.
  static const bool works = [] {
    if (!IsRoot()) return false;
    TempDir dir;
    RunOptions probe{.binary = "/bin/true"};
    probe = InPrivateTmpfs(probe, {.mount_dir = dir.path(), .size_bytes = 4096});
    return RunWithoutTerminal(probe).status == ExitStatus::Code(0);
  }();
  return works;
}

std::string FakeTimeLibrary() {
  // Looked up once per process; an empty string means that no pattern matched. Of several matches
  // the first in glob's sorted order is taken.
  static const std::string path = [] {
    std::string found;
    glob_t matches{};
    for (const char* pattern : {"/usr/lib/*/faketime/libfaketime.so.1", "/usr/lib/faketime/libfaketime.so.1",
                                "/usr/local/lib/faketime/libfaketime.so.1"}) {
      if (glob(pattern, 0, nullptr, &matches) == 0 && matches.gl_pathc > 0) {
        found = matches.gl_pathv[0];
        globfree(&matches);
        break;
      }
      globfree(&matches);
    }
    return found;
  }();
  return path;
}

std::vector<std::string> FakeTimeEnvironment(const std::string& faketime) {
  std::string library = FakeTimeLibrary();
  // With no library the list is empty and the program would run on the real clock, so callers
  // check FakeTimeLibrary first.
  if (library.empty()) return {};
  // TZ=UTC makes the given time the program's local time whatever the machine's zone. The
  // monotonic clock stays real, so waits measured with it are not disturbed.
  return {"LD_PRELOAD=" + library, "FAKETIME=" + faketime, "TZ=UTC", "FAKETIME_DONT_FAKE_MONOTONIC=1"};
}

// ---------------------------------------------------------------------------
// Processes

pid_t Spawn(const std::string& directory, const std::vector<std::string>& argv) {
  // Starts a process in the background with its standard streams on /dev/null and the test's
  // environment unchanged. argv must hold at least the program's path, as PATH is not searched. A
  // failed start gives -1, which Wait accepts; any other pid should be passed to Wait so that no
  // zombie stays.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

ExitStatus Wait(pid_t pid) {
  int status = 0;
  // Passing -1 on to waitpid would collect any child of the test process, so a failed Spawn is
  // answered here. Otherwise the wait has no time limit.
  if (pid < 0) return {};
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {};
  }
  return WIFSIGNALED(status) ? ExitStatus::Signal(WTERMSIG(status)) : ExitStatus::Code(WEXITSTATUS(status));
}

std::optional<std::string> ReadFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the check below then turns
  // away whatever is not a regular file. An empty file gives an empty string, not nullopt.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

}  // namespace quipwell::e2e
