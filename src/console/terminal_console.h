// The console on a real terminal (the controlling terminal, /dev/tty).
//
// Drawing goes to a screen model; Flush() sends what changed (renderer.h)
// in one write. Keys are read in raw mode, entered only when a key is
// first asked for, so a run that only draws never touches the terminal's
// modes; they are put back by Restore(), by the destructor, and when an
// ending signal (platform/ending_signals.h) ends the run, which also resets
// colours and shows the cursor before the process ends by that signal.
//
// When keys are first asked for, the terminal's description is read from
// the terminfo database (terminal_entry.h): its key strings join the key
// decoder's table and its keypad-transmit string is sent, its keypad-local
// string going out with every hand-back. A run that never reads a key
// never looks for the description.
//
// SIGTSTP hands the terminal back as an ending does and then stops the
// process; once it is continued in the foreground, raw mode comes back and
// the whole screen is drawn again. A terminal of type dumb, or with TERM
// unset or empty, is drawn on not at all; its keys can still be read.
#pragma once

#include <termios.h>
#include <time.h>

#include <memory>
#include <optional>
#include <string>

#include "console/console.h"
#include "console/key_decoder.h"
#include "console/renderer.h"
#include "console/terminal_entry.h"
#include "platform/ending_signals.h"
#include "platform/file.h"

namespace quipwell::console {

class TerminalConsole final : public Console {
 public:
  // The console on `terminal`, an open terminal device (a pseudo-terminal in
  // tests), of the type `terminal_type` (the value of TERM, "" when it is
  // unset). One terminal console at a time. The signal handlers are put in
  // when the terminal is first changed (a frame sent, raw mode entered);
  // signals that were ignored stay ignored.
  TerminalConsole(platform::File terminal, std::string terminal_type);
  TerminalConsole(const TerminalConsole&) = delete;
  TerminalConsole& operator=(const TerminalConsole&) = delete;
  ~TerminalConsole() override;

  // The console on /dev/tty of the type that TERM names, or nullptr when
  // the process has no terminal.
  static std::unique_ptr<TerminalConsole> Open();

  // Ends the run with "Device unavailable" when the terminal cannot address
  // the cursor: TERM unset, empty or dumb, or a description whose cursor
  // addressing is not ESC [ r ; c H. A type without a description is taken
  // to be ANSI.
  void RequireFullScreen() override;

  std::string PollKey() override;
  // Sends the screen, then sleeps in poll() until a whole key has come. A
  // lone Esc becomes the Esc key when nothing follows it within 50 ms. A
  // terminal that hung up or fails ends the run with "Device unavailable".
  void WaitForKey() override;
  void DiscardKeys() override;
  // Output errors are not reported here: a terminal that is gone shows up
  // as "Device unavailable" when a key is awaited.
  void Flush() override;
  void Restore() override;
  bool IsTerminal() const override { return true; }
  bool Shows() const override { return draws_; }

  // How long a lone Esc waits for the rest of a sequence.
  static constexpr int kEscapeTimeoutMs = 50;

 protected:
  void SoundBeep(int hertz, int ticks) override;  // the BEL byte, sent with the next frame

 private:
  void EnterRawMode();
  // Reads the terminal's description, once.
  const TerminalEntry* Entry();
  // After the process was stopped and continued: raw mode again (which, in
  // the background, stops the process until it is in the foreground), and
  // everything drawn anew.
  void TakeBackAfterStop();
  // Reads what the terminal has, waiting up to `timeout_ms` (-1: for ever)
  // for something to come.
  void ReadKeys(int timeout_ms);
  // Resolves a lone Esc whose time is up; returns the milliseconds it may
  // still wait (-1 when none is pending).
  int EscapeWait();
  void UpdateSize();  // the terminal's size, asked before each frame
  void Send(const std::string& bytes);
  // From the first change of the terminal on: the terminal's cleanup for
  // the ending signals, and the stop and continue handlers.
  void InstallSignalHandlers();
  // The bytes that put the terminal right from here, for a signal to send.
  void PublishSignalRestore();

  platform::File terminal_;
  std::string terminal_type_;
  bool draws_;  // the type can address the cursor (not dumb, unset or empty)
  std::optional<TerminalEntry> entry_;
  bool entry_read_ = false;
  bool keypad_transmit_ = false;  // the entry's keypad-transmit string was sent
  TerminalView view_;
  KeyDecoder decoder_;
  std::string out_;
  int bells_ = 0;
  std::optional<platform::TerminalRestore> signal_restore_;
  std::optional<termios> saved_modes_;  // set while in raw mode
  termios raw_modes_{};
  timespec escape_since_{};
  timespec last_read_{};
  bool output_failed_ = false;
  bool size_known_ = false;
};

}  // namespace quipwell::console
