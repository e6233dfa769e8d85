#include "console/terminal_console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/ending_signals.h"
#include "platform/failure.h"

namespace quipwell::console {

namespace {

volatile sig_atomic_t g_resized = 0;
volatile sig_atomic_t g_continued = 0;

// The stop key's and the continuation's handlers are the console's own;
// the ending signals are the platform's (platform/ending_signals.h).
constexpr int kStopSignals[] = {SIGTSTP, SIGCONT};
struct sigaction g_previous[std::size(kStopSignals)];
bool g_replaced[std::size(kStopSignals)]{};

void OnStop(int) {
  const int saved_errno = errno;
  platform::RestoreTerminalFromSignal();
  // Stop as the default action does: with it current, the signal raised
  // again stops the process as soon as it is let through. Once continued,
  // the process goes on here and the handler is put back.
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  struct sigaction own {};
  sigaction(SIGTSTP, &stop, &own);
  raise(SIGTSTP);
  sigset_t only_stop;
  sigemptyset(&only_stop);
  sigaddset(&only_stop, SIGTSTP);
  sigset_t before;
  sigprocmask(SIG_UNBLOCK, &only_stop, &before);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  sigaction(SIGTSTP, &own, nullptr);
  g_continued = 1;
  errno = saved_errno;
}

// Also after a stop that no handler saw (SIGSTOP): whoever had the terminal
// meanwhile may have changed it.
void OnContinue(int) { g_continued = 1; }

void OnResize(int) { g_resized = 1; }

void InstallStopHandlers() {
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    if (g_replaced[i]) continue;
    struct sigaction action {};
    action.sa_handler = kStopSignals[i] == SIGTSTP ? OnStop : OnContinue;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(kStopSignals[i], &action, &g_previous[i]) != 0) continue;
    if (g_previous[i].sa_handler == SIG_IGN) {
      // Ignored by whoever started us (nohup, a background job, a shell
      // without job control): stays so.
      sigaction(kStopSignals[i], &g_previous[i], nullptr);
      continue;
    }
    g_replaced[i] = true;
  }
}

void UninstallStopHandlers() {
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    if (!g_replaced[i]) continue;
    // Our handler does what the default does once the console is gone, so
    // only a handler of someone else's is worth putting back.
    const bool default_action = (g_previous[i].sa_flags & SA_SIGINFO) == 0 && g_previous[i].sa_handler == SIG_DFL;
    if (!default_action) {
      sigaction(kStopSignals[i], &g_previous[i], nullptr);
      g_replaced[i] = false;
    }
  }
}

timespec Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

long MillisecondsSince(const timespec& then) {
  const timespec now = Now();
  return (now.tv_sec - then.tv_sec) * 1000L + (now.tv_nsec - then.tv_nsec) / 1000000L;
}

}  // namespace

TerminalConsole::TerminalConsole(platform::File terminal, std::string terminal_type)
    : terminal_(std::move(terminal)),
      terminal_type_(std::move(terminal_type)),
      draws_(!terminal_type_.empty() && terminal_type_ != "dumb") {
  g_continued = 0;
}

TerminalConsole::~TerminalConsole() {
  Restore();
  if (signal_restore_) {
    signal_restore_.reset();
    UninstallStopHandlers();
  }
}

std::unique_ptr<TerminalConsole> TerminalConsole::Open() {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  const char* type = getenv("TERM");
  return std::make_unique<TerminalConsole>(platform::File(fd), type != nullptr ? type : "");
}

void TerminalConsole::RequireFullScreen() {
  if (!draws_) Fail(Failure::DeviceUnavailable);
  if (const TerminalEntry* entry = Entry(); entry != nullptr && !entry->ansi_cursor) {
    Fail(Failure::DeviceUnavailable);
  }
}

const TerminalEntry* TerminalConsole::Entry() {
  if (!entry_read_) {
    entry_read_ = true;
    // A terminal that is not drawn on has no keys worth knowing beyond the
    // built-in ones.
    if (draws_) {
      entry_ = ReadTerminalEntry(terminal_type_);
      if (entry_) decoder_.SetTerminalKeys(entry_->keys);
    }
  }
  return entry_ ? &*entry_ : nullptr;
}

std::string TerminalConsole::PollKey() {
  EnterRawMode();
  TakeBackAfterStop();
  if (!decoder_.HasKey()) {
    ReadKeys(0);
    EscapeWait();
  }
  return decoder_.TakeKey();
}

void TerminalConsole::WaitForKey() {
  EnterRawMode();
  Flush();
  while (!decoder_.HasKey()) {
    const int escape_wait = EscapeWait();
    if (decoder_.HasKey()) break;  // the Esc that waited is a key now
    ReadKeys(escape_wait);
    if (g_resized || g_continued) Flush();
  }
}

void TerminalConsole::DiscardKeys() {
  tcflush(terminal_.fd(), TCIFLUSH);
  decoder_.Reset();
}

void TerminalConsole::Flush() {
  TakeBackAfterStop();
  UpdateSize();
  if (draws_) RenderFrame(view_, screen_, out_);
  out_.append(static_cast<std::size_t>(draws_ ? bells_ : 0), '\a');
  bells_ = 0;
  if (out_.empty()) return;
  // From now on the terminal is in the program's state until Restore(): a
  // signal must put it right. (Until the first frame there is nothing to
  // put right, so a run that draws only at its end needs no handlers.)
  InstallSignalHandlers();
  PublishSignalRestore();
  Send(out_);
  out_.clear();
}

void TerminalConsole::Restore() {
  UpdateSize();
  // The last frame and the hand-back may wait on a slow terminal: until
  // they are sent, a signal still has to put the terminal right.
  if (view_.phase != ViewPhase::HandedBack || keypad_transmit_) PublishSignalRestore();
  if (draws_) RenderRestore(view_, screen_, out_);
  out_.append(static_cast<std::size_t>(draws_ ? bells_ : 0), '\a');
  bells_ = 0;
  if (keypad_transmit_) {
    out_ += entry_->keypad_local;
    keypad_transmit_ = false;
  }
  if (!out_.empty()) {
    Send(out_);
    out_.clear();
  }
  // The terminal is handed back: a signal from now on has nothing to put
  // right on the screen.
  if (signal_restore_) signal_restore_->Publish({});
  if (saved_modes_) {
    tcsetattr(terminal_.fd(), TCSANOW, &*saved_modes_);
    if (signal_restore_) signal_restore_->SetModes(nullptr);
    saved_modes_.reset();
  }
}

void TerminalConsole::UpdateSize() {
  // Asked once, and again after each SIGWINCH (whose handler is there while
  // keys are read; between keys the size cannot matter for long).
  if (size_known_ && !g_resized) return;
  g_resized = 0;
  size_known_ = true;
  winsize size{};
  if (ioctl(terminal_.fd(), TIOCGWINSZ, &size) == 0) ResizeView(view_, size.ws_row, size.ws_col);
}

void TerminalConsole::SoundBeep(int, int) { ++bells_; }

void TerminalConsole::EnterRawMode() {
  if (saved_modes_) return;
  termios modes{};
  if (tcgetattr(terminal_.fd(), &modes) != 0) Fail(Failure::DeviceUnavailable);
  InstallSignalHandlers();
  signal_restore_->SetModes(&modes);
  saved_modes_ = modes;
  // No echo, no line editing, no signal keys, no XON/XOFF (Ctrl+Q and
  // Ctrl+S are keys), CR stays CR; reads return what is there at once.
  modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  modes.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP);
  modes.c_cc[VMIN] = 0;
  modes.c_cc[VTIME] = 0;
  raw_modes_ = modes;
  if (tcsetattr(terminal_.fd(), TCSANOW, &modes) != 0) Fail(Failure::DeviceUnavailable);

  // A resize while a key is awaited redraws the screen. SA_RESTART keeps
  // every other call from seeing the signal; poll() wakes regardless.
  struct sigaction action {};
  action.sa_handler = OnResize;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGWINCH, &action, nullptr);

  // The keypad sends what the description says while keys are read.
  if (const TerminalEntry* entry = Entry(); entry != nullptr && !entry->keypad_transmit.empty()) {
    keypad_transmit_ = true;
    PublishSignalRestore();
    Send(entry->keypad_transmit);
  }
}

void TerminalConsole::TakeBackAfterStop() {
  if (!g_continued) return;
  g_continued = 0;
  if (saved_modes_) {
    // In the background this stops the process (SIGTTOU) until it is
    // brought to the foreground: it takes nothing meanwhile.
    while (tcsetattr(terminal_.fd(), TCSANOW, &raw_modes_) != 0) {
      if (errno != EINTR) Fail(Failure::DeviceUnavailable);
    }
  }
  // Others had the terminal: its size and content are not known any more.
  size_known_ = false;
  ForgetView(view_, screen_);
  if (keypad_transmit_) out_ += entry_->keypad_transmit;
}

void TerminalConsole::ReadKeys(int timeout_ms) {
  pollfd wait{terminal_.fd(), POLLIN, 0};
  // A stop, a continue or a resize that comes just before the wait must
  // not be slept through: they are held back until ppoll waits, which lets
  // them in, and one that came already ends the wait before it begins.
  sigset_t held;
  sigset_t before;
  sigemptyset(&held);
  for (const int signal_number : {SIGTSTP, SIGCONT, SIGWINCH}) sigaddset(&held, signal_number);
  sigprocmask(SIG_BLOCK, &held, &before);
  if (timeout_ms != 0 && (g_resized || g_continued)) {
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return;
  }
  timespec limit{timeout_ms / 1000, (timeout_ms % 1000) * 1'000'000L};
  const int ready = ppoll(&wait, 1, timeout_ms < 0 ? nullptr : &limit, &before);
  const int poll_error = errno;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  errno = poll_error;
  if (ready < 0) {
    if (errno == EINTR) return;
    Fail(Failure::DeviceUnavailable);
  }
  if (ready == 0) return;
  if ((wait.revents & POLLIN) == 0) Fail(Failure::DeviceUnavailable);  // hung up, or an error
  char bytes[256];
  const ssize_t length = read(terminal_.fd(), bytes, sizeof bytes);
  if (length < 0) {
    if (errno == EINTR || errno == EAGAIN) return;
    Fail(Failure::DeviceUnavailable);
  }
  // Readable but nothing there: the terminal has hung up.
  if (length == 0) Fail(Failure::DeviceUnavailable);
  // An LF pairs with the CR before it only within the escape window.
  if (decoder_.AwaitsLineFeed() && MillisecondsSince(last_read_) >= kEscapeTimeoutMs) {
    decoder_.ForgetCarriageReturn();
  }
  last_read_ = Now();
  decoder_.Feed(std::string_view(bytes, static_cast<std::size_t>(length)));
  // The wait for the rest of a sequence starts again with every read.
  if (decoder_.EscapePending()) escape_since_ = last_read_;
}

int TerminalConsole::EscapeWait() {
  if (!decoder_.EscapePending()) return -1;
  const long waited = MillisecondsSince(escape_since_);
  const int timeout = decoder_.PendingTimeoutMs(kEscapeTimeoutMs);
  if (waited >= timeout) {
    decoder_.ResolveTimeout();
    return -1;
  }
  return static_cast<int>(timeout - waited);
}

void TerminalConsole::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (!output_failed_ && sent < bytes.size()) {
    const ssize_t n = write(terminal_.fd(), bytes.data() + sent, bytes.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      output_failed_ = true;
    }
  }
}

void TerminalConsole::InstallSignalHandlers() {
  if (signal_restore_) return;
  signal_restore_.emplace(terminal_.fd());
  InstallStopHandlers();
}

void TerminalConsole::PublishSignalRestore() {
  if (!signal_restore_) return;
  std::string sequence;
  RenderEmergencyRestore(view_, screen_, sequence);
  constexpr std::size_t kCapacity = platform::TerminalRestore::kCapacity;
  // The keypad string goes whole or not at all: cut short, it would leave
  // the terminal in a mode half set.
  if (keypad_transmit_ && sequence.size() + entry_->keypad_local.size() <= kCapacity) {
    sequence += entry_->keypad_local;
  }
  signal_restore_->Publish(sequence);
}

}  // namespace quipwell::console
