#include "platform/ending_signals.h"

#include <limits.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "platform/failure.h"

namespace quipwell::platform {

namespace {

constexpr std::size_t kSignalCount = std::size(kEndingSignals);

// What the handler may have to do. An entry is filled first and given its
// kind last, with the ending signals blocked.
enum Kind : sig_atomic_t { kFree = 0, kRemovePath, kCutBack };

struct Entry {
  volatile sig_atomic_t kind = kFree;
  pid_t owner = 0;
  int fd = 0;  // read only while the entry is in use
  off_t length = 0;
  char path[PATH_MAX] = {};
};

// A rewrite's temporary file, an append, an editor's private file and a
// menu's new name are the most a run has at once.
constexpr std::size_t kEntries = 8;
Entry g_entries[kEntries];

// The terminal's entry. The restore sequence is double-buffered: the
// handler reads the buffer `current` names, Publish writes the other one
// and then flips `current`.
struct TerminalEntry {
  volatile sig_atomic_t in_use = 0;
  pid_t owner = 0;
  int fd = 0;  // read only while in_use
  volatile sig_atomic_t raw = 0;  // `modes` holds the modes to put back
  termios modes{};
  char sequence[2][TerminalRestore::kCapacity]{};
  volatile sig_atomic_t length[2]{};
  volatile sig_atomic_t current = 0;
};
TerminalEntry g_terminal;

int g_registered = 0;  // entries in use, the terminal's included
volatile sig_atomic_t g_cleaned = 0;

struct Disposition {
  bool installed = false;  // our handler is in
  bool ignored = false;    // made ignored for good (IgnoreEndingSignal)
  bool foreign = false;    // `previous` is someone else's handler, put back when the last cleanup goes
  struct sigaction previous {};
};
Disposition g_dispositions[kSignalCount];

int g_hold_depth = 0;
sigset_t g_hold_previous;

// The process's id, asked once; a forked child asks again.
pid_t g_pid = 0;
void ForgetPid() { g_pid = 0; }
pid_t Self() {
  if (g_pid == 0) {
    static const bool watched = pthread_atfork(nullptr, nullptr, ForgetPid) == 0;
    (void)watched;
    g_pid = ::getpid();
  }
  return g_pid;
}

void PutTerminalBack() {
  const TerminalEntry& terminal = g_terminal;
  if (terminal.in_use == 0 || terminal.owner != ::getpid()) return;
  const int i = terminal.current;
  if (terminal.length[i] > 0) {
    [[maybe_unused]] const ssize_t written =
        ::write(terminal.fd, terminal.sequence[i], static_cast<std::size_t>(terminal.length[i]));
  }
  if (terminal.raw != 0) ::tcsetattr(terminal.fd, TCSANOW, &terminal.modes);
}

// Only async-signal-safe calls here: the process ends right after.
void RunCleanups() {
  if (g_cleaned != 0) return;
  g_cleaned = 1;
  PutTerminalBack();
  const pid_t self = ::getpid();
  for (const Entry& entry : g_entries) {
    if (entry.kind == kFree || entry.owner != self) continue;
    if (entry.kind == kRemovePath) {
      if (::unlink(entry.path) != 0 && (errno == EISDIR || errno == EPERM)) ::rmdir(entry.path);
    } else if (entry.kind == kCutBack) {
      if (::ftruncate(entry.fd, entry.length) == 0) ::fsync(entry.fd);
    }
  }
}

void OnEndingSignal(int signal_number) {
  const int saved = errno;
  RunCleanups();
  // SA_RESETHAND made the default action current: raised again, the signal
  // ends the process once the handler returns, as it would have without it.
  ::raise(signal_number);
  errno = saved;
}

// Puts our handler in for every ending signal that has it not yet and is
// not ignored. Called with the ending signals blocked.
void Install() {
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    Disposition& disposition = g_dispositions[i];
    if (disposition.installed || disposition.ignored) continue;
    struct sigaction action {};
    action.sa_handler = OnEndingSignal;
    action.sa_flags = SA_RESETHAND;
    sigfillset(&action.sa_mask);  // one cleanup at a time
    struct sigaction previous {};
    if (::sigaction(kEndingSignals[i], &action, &previous) != 0) continue;
    const bool has_handler = (previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL;
    if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_IGN) {
      // Ignored by whoever started us: stays so.
      ::sigaction(kEndingSignals[i], &previous, nullptr);
      continue;
    }
    disposition.installed = true;
    disposition.foreign = has_handler;
    disposition.previous = previous;
  }
}

// Puts back the handlers of others once nothing is registered. Called with
// the ending signals blocked.
void PutBackForeignHandlers() {
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    Disposition& disposition = g_dispositions[i];
    if (!disposition.installed || !disposition.foreign) continue;
    ::sigaction(kEndingSignals[i], &disposition.previous, nullptr);
    disposition.installed = false;
  }
}

std::size_t IndexOf(int signal_number) {
  return static_cast<std::size_t>(std::find(std::begin(kEndingSignals), std::end(kEndingSignals), signal_number) -
                                  std::begin(kEndingSignals));
}

int Claim(Kind kind, int fd, off_t length, std::string_view path) {
  if (path.size() >= sizeof Entry::path) Fail(Failure::IllegalFunctionCall);
  const pid_t self = Self();
  const EndingSignalsHeld held;
  for (std::size_t i = 0; i < kEntries; ++i) {
    Entry& entry = g_entries[i];
    if (entry.kind != kFree) continue;
    entry.owner = self;
    entry.fd = fd;
    entry.length = length;
    if (!path.empty()) std::memcpy(entry.path, path.data(), path.size());
    entry.path[path.size()] = '\0';
    std::atomic_signal_fence(std::memory_order_seq_cst);
    entry.kind = kind;
    ++g_registered;
    return static_cast<int>(i);
  }
  Fail(Failure::IllegalFunctionCall);
}

void Release() {
  if (--g_registered == 0) PutBackForeignHandlers();
}

}  // namespace

sigset_t EndingSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : kEndingSignals) sigaddset(&set, signal_number);
  return set;
}

EndingSignalsHeld::EndingSignalsHeld() {
  if (g_hold_depth++ > 0) return;
  const sigset_t set = EndingSignalSet();
  ::sigprocmask(SIG_BLOCK, &set, &g_hold_previous);
}

EndingSignalsHeld::~EndingSignalsHeld() {
  if (--g_hold_depth > 0) return;
  // From here on a signal may come while something is registered: it must
  // find the handler.
  if (g_registered > 0) Install();
  ::sigprocmask(SIG_SETMASK, &g_hold_previous, nullptr);
}

void IgnoreEndingSignal(int signal_number) {
  const std::size_t i = IndexOf(signal_number);
  if (i == kSignalCount) return;
  // No hold: the handler never reads the dispositions.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(signal_number, &ignore, nullptr);
  g_dispositions[i].ignored = true;
  g_dispositions[i].installed = false;
}

SignalCleanup SignalCleanup::RemovePath(std::string_view path) { return SignalCleanup(Claim(kRemovePath, -1, 0, path)); }

SignalCleanup SignalCleanup::CutBack(int fd, std::int64_t length) {
  return SignalCleanup(Claim(kCutBack, fd, static_cast<off_t>(length), {}));
}

SignalCleanup& SignalCleanup::operator=(SignalCleanup&& other) noexcept {
  if (this != &other) {
    Drop();
    slot_ = other.slot_;
    other.slot_ = -1;
  }
  return *this;
}

void SignalCleanup::Drop() noexcept {
  if (slot_ < 0) return;
  const EndingSignalsHeld held;
  Entry& entry = g_entries[slot_];
  // A child forked meanwhile has its parent's entries and objects: it drops
  // only what it registered itself.
  if (entry.kind != kFree && entry.owner == Self()) {
    entry.kind = kFree;
    Release();
  }
  slot_ = -1;
}

TerminalRestore::TerminalRestore(int fd) {
  const pid_t self = Self();
  const EndingSignalsHeld held;
  if (g_terminal.in_use != 0) Fail(Failure::IllegalFunctionCall);
  g_terminal.owner = self;
  g_terminal.fd = fd;
  g_terminal.raw = 0;
  g_terminal.length[0] = 0;
  g_terminal.length[1] = 0;
  g_terminal.in_use = 1;
  ++g_registered;
}

TerminalRestore::~TerminalRestore() {
  const EndingSignalsHeld held;
  if (g_terminal.in_use != 0 && g_terminal.owner == Self()) {
    g_terminal.in_use = 0;
    Release();
  }
}

void TerminalRestore::Publish(std::string_view bytes) noexcept {
  const int next = 1 - g_terminal.current;
  const std::size_t length = std::min(bytes.size(), kCapacity);
  if (length != 0) std::memcpy(g_terminal.sequence[next], bytes.data(), length);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_terminal.length[next] = static_cast<sig_atomic_t>(length);
  g_terminal.current = next;
}

void TerminalRestore::SetModes(const termios* modes) noexcept {
  // The stop signal is not held back: it sees the modes whole or none.
  const EndingSignalsHeld held;
  g_terminal.raw = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (modes != nullptr) g_terminal.modes = *modes;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_terminal.raw = modes != nullptr ? 1 : 0;
}

namespace {

// Ends the process by `signal_number` as if it came now: the cleanups,
// then its default action. Called with the ending signals blocked.
[[noreturn]] void EndBy(int signal_number) {
  RunCleanups();
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  sigemptyset(&by_default.sa_mask);
  ::sigaction(signal_number, &by_default, nullptr);
  ::raise(signal_number);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + signal_number);  // not reached: the signal ended the process
}

}  // namespace

ForegroundChild::ForegroundChild() {
  sigemptyset(&waited_);
  sigaddset(&waited_, SIGCHLD);
  for (const int signal_number : kEndingSignals) {
    struct sigaction now {};
    if (::sigaction(signal_number, nullptr, &now) != 0) continue;
    // A blocked signal is never discarded, even an ignored one: those are
    // left out of the wait, and stay held until the child has ended.
    if ((now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN) continue;
    sigaddset(&waited_, signal_number);
  }
  sigset_t held = EndingSignalSet();
  sigaddset(&held, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &held, &previous_);
}

ForegroundChild::~ForegroundChild() {
  // An ignored signal that was held meanwhile is discarded now.
  ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

void ForegroundChild::InChild() const noexcept { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

int ForegroundChild::Wait(pid_t pid) {
  int ending = 0;  // the first signal that is to end the process
  int key = 0;     // the first interrupt or quit key, the child's own
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno != EINTR) {
      if (ending != 0) EndBy(ending);
      return -1;
    }
    if (done == pid) {
      if (ending != 0) EndBy(ending);
      if (key != 0 && WIFSIGNALED(status) && WTERMSIG(status) == key) EndBy(key);
      return status;
    }
    // SIGCHLD wakes this; the timeout only matters where SIGCHLD is
    // ignored, and so never comes.
    siginfo_t info {};
    const timespec tick{1, 0};
    const int signal_number = ::sigtimedwait(&waited_, &info, &tick);
    if (signal_number <= 0 || signal_number == SIGCHLD) continue;
    if (info.si_code == SI_KERNEL) {
      // The terminal's, to its foreground group: the child had it too.
      if (signal_number == SIGINT || signal_number == SIGQUIT) {
        if (key == 0) key = signal_number;
        continue;
      }
    } else {
      ::kill(pid, signal_number);
    }
    if (ending == 0) ending = signal_number;
  }
}

pid_t ProcessId() { return Self(); }

void RestoreTerminalFromSignal() noexcept {
  const int saved = errno;
  PutTerminalBack();
  errno = saved;
}

}  // namespace quipwell::platform
