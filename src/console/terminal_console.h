// The console on a real terminal (the controlling terminal, /dev/tty).
//
// Drawing goes to a screen model; Flush() sends what changed (renderer.h)
// in one write. Keys are read in raw mode, entered only when a key is
// first asked for, so a run that only draws never touches the terminal's
// modes; they are put back by Restore(), by the destructor, and by the
// handler of SIGTERM, SIGHUP, SIGINT and SIGQUIT, which also resets colours
// and shows the cursor before the process ends by that signal.
#pragma once

#include <termios.h>
#include <time.h>

#include <memory>
#include <optional>
#include <string>

#include "console/console.h"
#include "console/key_decoder.h"
#include "console/renderer.h"
#include "platform/file.h"

namespace quipwell::console {

class TerminalConsole final : public Console {
 public:
  // The console on `terminal`, an open terminal device (a pseudo-terminal in
  // tests). One terminal console at a time. The signal handlers are put in
  // when the terminal is first changed (a frame sent, raw mode entered);
  // signals that were ignored stay ignored.
  explicit TerminalConsole(platform::File terminal);
  TerminalConsole(const TerminalConsole&) = delete;
  TerminalConsole& operator=(const TerminalConsole&) = delete;
  ~TerminalConsole() override;

  // The console on /dev/tty, or nullptr when the process has no terminal.
  static std::unique_ptr<TerminalConsole> Open();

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

  // How long a lone Esc waits for the rest of a sequence.
  static constexpr int kEscapeTimeoutMs = 50;

 protected:
  void SoundBeep(int hertz, int ticks) override;  // the BEL byte, sent with the next frame

 private:
  void EnterRawMode();
  // Reads what the terminal has, waiting up to `timeout_ms` (-1: for ever)
  // for something to come.
  void ReadKeys(int timeout_ms);
  // Resolves a lone Esc whose time is up; returns the milliseconds it may
  // still wait (-1 when none is pending).
  int EscapeWait();
  void UpdateSize();  // the terminal's size, asked before each frame
  void Send(const std::string& bytes);
  void PublishSignalRestore();

  platform::File terminal_;
  TerminalView view_;
  KeyDecoder decoder_;
  std::string out_;
  int bells_ = 0;
  std::optional<termios> saved_modes_;  // set while in raw mode
  timespec escape_since_{};
  bool output_failed_ = false;
  bool size_known_ = false;
};

}  // namespace quipwell::console
