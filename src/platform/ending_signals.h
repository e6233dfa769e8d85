// The signals that end a run, and what is undone before one of them does.
//
// kEndingSignals is the one list of the signals whose default action ends
// the process and that a user, a terminal or the system may send. The
// cleanups registered here (remove a path, cut a file back to a length,
// put the terminal back) run when one of them comes; the process then ends
// by that signal with its default action, so its parent sees which.
//
// The table of cleanups has a fixed size and is only changed with the
// ending signals blocked, so the handler sees each entry whole or not at
// all, and the handler only calls unlink, rmdir, ftruncate, fsync, write
// and tcsetattr before it raises the signal again. An entry belongs to the
// process that made it: a child forked meanwhile (an editor not yet
// started) runs none of its parent's cleanups.
//
// The handlers are put in when the ending signals are let through while a
// cleanup is registered, not before: a cleanup registered and dropped
// within one EndingSignalsHeld costs no system call beyond the hold's two,
// and a signal that came meanwhile is let in at the hold's end, when there
// is nothing left to undo. A signal that is ignored when the handlers are
// put in (nohup's SIGHUP) stays ignored. A handler that replaced someone
// else's is put back when the last cleanup goes; one that replaced the
// default stays, since with nothing registered it does what the default
// does.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quipwell::platform {

// The faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS)
// are not among them: a process that meets one is not in a state to run
// anything. Nor are the real-time signals, which nothing here sends.
inline constexpr int kEndingSignals[] = {SIGTERM,   SIGHUP,  SIGINT,  SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
                                         SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGPOLL, SIGPWR,  SIGSTKFLT};

// The ending signals as a set.
sigset_t EndingSignalSet();

// Blocks the ending signals while it lives (holds nest; the outermost one
// blocks and unblocks). A signal that comes meanwhile waits for the end of
// the outermost hold. For short steps only, never around a wait for a lock
// (whose timer is SIGALRM) or for a person.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld();
  ~EndingSignalsHeld();
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;
};

// Makes `signal_number`, one of the ending signals, ignored from now on,
// also while cleanups are registered (SIGXFSZ, so that a file-size limit
// is a short write; SIGPIPE, once a report's reader may go away).
void IgnoreEndingSignal(int signal_number);

// One cleanup in the table while this lives; an empty one does nothing.
// Registering ends the run with "Illegal function call" when the table is
// full or the path does not fit it (PATH_MAX bytes).
class SignalCleanup {
 public:
  SignalCleanup() = default;
  // Removes what stands at `path` (an empty directory too).
  static SignalCleanup RemovePath(std::string_view path);
  // Cuts the file open on `fd` back to `length` bytes and syncs it.
  static SignalCleanup CutBack(int fd, std::int64_t length);

  SignalCleanup(SignalCleanup&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
  SignalCleanup& operator=(SignalCleanup&& other) noexcept;
  SignalCleanup(const SignalCleanup&) = delete;
  SignalCleanup& operator=(const SignalCleanup&) = delete;
  ~SignalCleanup() { Drop(); }

  // Takes the cleanup out of the table.
  void Drop() noexcept;

 private:
  explicit SignalCleanup(int slot) : slot_(slot) {}
  int slot_ = -1;
};

// The terminal's cleanup: the bytes that put it right (colours, cursor,
// keypad) written to `fd`, then the modes set back. One at a time.
class TerminalRestore {
 public:
  // The longest restore sequence; Publish keeps the first kCapacity bytes.
  static constexpr std::size_t kCapacity = 192;

  explicit TerminalRestore(int fd);
  ~TerminalRestore();
  TerminalRestore(const TerminalRestore&) = delete;
  TerminalRestore& operator=(const TerminalRestore&) = delete;

  // The bytes a signal sends from now on (none: nothing to put right). The
  // handler reads one buffer while this fills the other, so a signal in
  // the middle sends the sequence published before.
  void Publish(std::string_view bytes) noexcept;
  // The modes a signal sets back from now on; null: none.
  void SetModes(const termios* modes) noexcept;
};

// A child that has the terminal while this process waits for it (an
// editor). From the start, before the fork, the ending signals are held;
// the child lets them in again (InChild) before it starts its program.
// Wait() passes each ending signal that comes meanwhile on to the child,
// but for one the terminal sent (a key, a hang-up), which the child had as
// well, being in the terminal's foreground group; once the child has
// ended, the process ends by the first of them, its cleanups run, as if
// the signal had come then. The one exception is an interrupt or quit key
// that the child lived through: that key was the child's own (Ctrl+C in a
// line editor) and ends nothing. A signal ignored at the start stays
// ignored. Not inside an EndingSignalsHeld.
class ForegroundChild {
 public:
  ForegroundChild();
  ~ForegroundChild();
  ForegroundChild(const ForegroundChild&) = delete;
  ForegroundChild& operator=(const ForegroundChild&) = delete;

  // In the forked child, before exec: the signal mask as it was.
  void InChild() const noexcept;
  // Waits for the child `pid` to end and gives its status as waitpid(2)
  // does; -1 with errno when the wait fails. Does not return when an
  // ending signal is to end the process.
  int Wait(pid_t pid);

 private:
  sigset_t previous_{};
  sigset_t waited_{};  // the ending signals that are not ignored, and SIGCHLD
};

// The process's id, asked of the system once (a forked child asks again).
pid_t ProcessId();

// Puts the terminal right as an ending signal would, without ending the
// process (the stop signal's handler does this before the stop). Safe in a
// signal handler.
void RestoreTerminalFromSignal() noexcept;

}  // namespace quipwell::platform
