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

// The process's id, asked of the system once (a forked child asks again).
pid_t ProcessId();

// Puts the terminal right as an ending signal would, without ending the
// process (the stop signal's handler does this before the stop). Safe in a
// signal handler.
void RestoreTerminalFromSignal() noexcept;

}  // namespace quipwell::platform
