// The console services: the eight operations that the program uses of the
// text screen, the keyboard and the speaker, over a ScreenModel.
//
// Three kinds of console share this interface: the terminal console on
// /dev/tty, the headless console when there is no terminal, and the scripted
// console that tests use (tests/support/scripted_console.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "console/screen_model.h"

namespace quipwell::console {

// What PollKey() delivers for a typed glyph of 1-31: code 0 and scan code
// 0, which no key of the keyboard gives, so that the glyph is never taken
// for the control key of its code.
inline constexpr std::string_view kTypedGlyph{"\0\0", 2};

class Console {
 public:
  virtual ~Console() = default;

  void ClearScreen() { screen_.ClearScreen(); }
  void Locate(int row, int column) { screen_.Locate(row, column); }
  void Locate(int row, int column, int visible) { screen_.Locate(row, column, visible); }
  void Locate(int row, int column, bool visible, CursorShape shape) {
    screen_.Locate(row, column, visible ? 1 : 0, shape.start, shape.stop);
  }
  void Locate(int row, int column, int visible, int start, int stop) {
    screen_.Locate(row, column, visible, start, stop);
  }
  void SetColor(int foreground) { screen_.SetColor(foreground); }
  void SetColor(int foreground, int background) { screen_.SetColor(foreground, background); }
  // Bell bytes in the text sound through Beep().
  void PrintText(std::string_view text, bool line_end);
  int CursorRow() const { return screen_.CursorRow(); }
  int CursorColumn() const { return screen_.CursorColumn(); }

  // Returns at once: "" when no key waits, one character for an ordinary
  // key, or "\0" followed by the scan code for an extended key. Only the
  // scan codes 3, 15-25, 30-38, 44-50, 59-68, 71-73, 75, 77 and 79-140 are
  // reported; other extended keys are consumed unreported. A character
  // typed whose code page 437 byte is a control code (the glyph of 1-31,
  // such as ← 1Bh or ♪ 0Dh) is none of the keyboard's keys: it comes as
  // kTypedGlyph.
  virtual std::string PollKey() = 0;

  // Starts a tone of `hertz` (37-32767) for `ticks` clock ticks (18.2 a
  // second, 0-65535) and returns. Out-of-range arguments end the run with
  // "Illegal function call".
  void Beep(int hertz, int ticks);

  // Blocks, without using the processor, until PollKey() may have a key.
  // The screen is sent to the terminal first. Ends the run with "Device
  // unavailable" when no key can come (no terminal, or it hung up).
  virtual void WaitForKey() = 0;

  // Drops every key already typed and not yet read.
  virtual void DiscardKeys() = 0;

  // Sends what changed on the screen since the last send.
  virtual void Flush() = 0;

  // Puts back what the console changed on the terminal: colours reset,
  // cursor shown in the terminal's own shape at the console cursor, the
  // terminal modes restored, a tone stopped. Safe to call more than once.
  virtual void Restore() = 0;

  // Ends the run with "Device unavailable" when the console cannot show a
  // full-screen form (a terminal that cannot address the cursor). Consoles
  // without a terminal leave that to the first key wait.
  virtual void RequireFullScreen() {}

  // True when the console is on a real terminal.
  virtual bool IsTerminal() const = 0;

  // True when what the program puts on the screen reaches somebody's eyes:
  // a terminal that can address the cursor. A terminal of a type that is
  // drawn on not at all (dumb, TERM unset or empty) shows nothing.
  virtual bool Shows() const { return IsTerminal(); }

  ScreenModel& Screen() { return screen_; }
  const ScreenModel& Screen() const { return screen_; }

 protected:
  // Sounds the tone; arguments already checked.
  virtual void SoundBeep(int hertz, int ticks) = 0;

  ScreenModel screen_;
};

// The console for this run: on the controlling terminal when /dev/tty can
// be opened, headless otherwise.
std::unique_ptr<Console> OpenConsole();

}  // namespace quipwell::console
