// The renderer: a pure function from what the terminal shows and the screen
// model to the bytes that make the terminal show the model. No I/O.
//
// Escape sequences it emits (ECMA-48 / xterm):
//   ESC [ r ; c H     cursor to row r, column c (ESC [ r H for column 1,
//                     ESC [ H for the home position)
//   ESC [ 2 J         erase the screen, in the background of the current
//                     colours (sent for a clear of the whole screen)
//   ESC [ ... m       colours: 0 reset, 5 blink, 30-37 / 90-97 foreground,
//                     40-47 background (PC palette order mapped to ANSI)
//   ESC [ ? 25 l / h  cursor hidden / shown
//   ESC [ 4 SP q      thin (underline) cursor, the insert shape
//   ESC [ 2 SP q      block cursor, the overwrite shape
//   ESC [ 0 SP q      the terminal's own cursor shape, at the end
//   CAN (18h)         first byte of the restore sequence that a signal
//                     handler sends, cancelling a sequence cut off mid-way
// Cells are sent as the UTF-8 form of their code page 437 glyph; no control
// byte ever reaches the terminal.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "console/screen_model.h"

namespace quipwell::console {

// Where the console stands with the terminal.
enum class ViewPhase : std::uint8_t {
  Untouched,   // nothing sent yet: the user's own text stays until the program draws
  Showing,     // frames sent since the start or the last hand-back
  // Restored, and nothing sent since. Until the model changes, frames then
  // send nothing, so that what others write after the hand-back (a report
  // on standard output) keeps the cursor where they left it.
  HandedBack,
};

// What the terminal shows, as far as the console has drawn it. A view
// follows one screen model (it goes by the model's revision).
struct TerminalView {
  // The terminal's size; cells beyond it are not drawn.
  int rows = kRows;
  int columns = kColumns;
  // Cells the console has drawn and that still show what `cells` holds.
  // Nothing is known at first: the user's own text stays until the program
  // draws over it.
  std::array<Cell, kRows * kColumns> cells{};
  std::array<std::uint8_t, kRows * kColumns> known{};  // 1 known, 0 not
  unsigned clear_generation = 0;
  // The terminal cursor; 0 when unknown (at first, after writing the last
  // column, after someone else wrote to the terminal).
  int row = 0;
  int column = 0;
  // The colours last sent; -1 when unknown or reset to the terminal's own.
  int foreground = -1;  // PC foreground 0-31, 16-31 blinking
  int background = -1;
  int cursor_visible = -1;  // -1 unknown or never changed, 0 hidden, 1 shown
  int cursor_shape = 0;     // the DECSCUSR value last sent; 0 the terminal's own, -1 unknown
  ViewPhase phase = ViewPhase::Untouched;
  // The model's revision that the terminal shows; no frame is needed while
  // it stays the same. None at first and when the terminal must be drawn
  // again.
  std::optional<std::uint64_t> model_revision;
  std::array<int, 5> handed_back_cursor{};  // row, column, visible, start, stop
};

// The terminal has a new size (0 for a dimension means unknown: 80 x 25 is
// assumed). When it changed, everything on it is drawn again.
void ResizeView(TerminalView& view, int rows, int columns);

// Someone else had the terminal (the process was stopped and continued):
// nothing on it is known any more. The next frame draws everything again,
// from a cleared screen when the model was ever cleared. A view that is not
// Showing is left as it is: there is nothing of the program's to put back.
void ForgetView(TerminalView& view, const ScreenModel& model);

// Appends the bytes that bring the terminal from `view` to `model`, and
// updates `view`. Cells the model never wrote are left alone, and nothing
// at all is sent while the model has neither written a cell nor shown the
// cursor. At the end the terminal cursor stands at the console cursor.
void RenderFrame(TerminalView& view, const ScreenModel& model, std::string& out);

// RenderFrame, then the bytes that hand the terminal back: colours reset,
// cursor shown in the terminal's own shape at the console cursor. Sends
// nothing when nothing was ever sent. Afterwards the cursor position and
// colours count as unknown, since others may write to the terminal.
void RenderRestore(TerminalView& view, const ScreenModel& model, std::string& out);

// The bytes with which a signal handler hands the terminal back after `view`
// (which may have been cut off in the middle of a frame): CAN, cursor to the
// console cursor, colours reset, cursor shown in the terminal's own shape.
// Empty when nothing was ever sent.
void RenderEmergencyRestore(const TerminalView& view, const ScreenModel& model, std::string& out);

// The DECSCUSR shape for a PC cursor of scan lines start-stop: a cursor
// that starts in the top half of the cell is a block (2), else thin (4).
int CursorShapeFor(int start, int stop);

// The SGR foreground and background codes of PC colours.
int SgrForeground(int pc_colour);  // 0-15 -> 30-37, 90-97
int SgrBackground(int pc_colour);  // 0-7 -> 40-47

}  // namespace quipwell::console
