// The 80 x 25 text screen as the program sees it: cells of a code page 437
// byte and a colour, the cursor, the current colour and the wrap that waits.
// It carries all the logic of the drawing operations; a terminal only shows
// it (console/renderer.h).
//
// Positions are (row, column), both from 1. Colours are PC text-palette
// numbers: foreground 0-31 (16-31 blinking), background 0-7.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quipwell::console {

inline constexpr int kRows = 25;
inline constexpr int kColumns = 80;

// A cursor shape: the scan lines, 0 at the top of the 8-line character cell,
// that the cursor covers.
struct CursorShape {
  int start;
  int stop;
};
inline constexpr CursorShape kThinCursor{6, 7};   // the form's insert mode, and the shape at start
inline constexpr CursorShape kBlockCursor{1, 7};  // the form's overwrite mode

struct Cell {
  std::uint8_t byte = ' ';
  std::uint8_t foreground = 7;  // 0-31
  std::uint8_t background = 0;  // 0-7
  friend bool operator==(const Cell&, const Cell&) = default;
};

class ScreenModel {
 public:
  // The state at program start: blank cells in 7 on 0, cursor at (1, 1),
  // hidden, thin (kThinCursor).
  ScreenModel();

  // All 25 rows blank in the current colour; cursor to (1, 1).
  void ClearScreen();
  // Moves the cursor; arguments out of range end the run with
  // "Illegal function call". visible: 0 or 1; start, stop: 0-31.
  void Locate(int row, int column);
  void Locate(int row, int column, int visible);
  void Locate(int row, int column, int visible, int start, int stop);
  // foreground 0-31; background 0-7, kept when omitted.
  void SetColor(int foreground);
  void SetColor(int foreground, int background);
  // Writes the bytes at the cursor by the rules of the console and returns
  // how many bell bytes (7) the text held, for the caller to sound.
  //
  // Bytes 0-6, 8, 14-27 and 32-255 are written as glyphs. 9 writes blanks up
  // to the next of columns 9, 17, ..., 73 (from column 73 on, to column 80).
  // 10 and 13 are line ends. 11 homes the cursor, 12 clears the screen.
  // 28-31 move the cursor right, left, up and down by one and stop at the
  // edges of the screen: they never wrap or scroll (down from row 24 reaches
  // row 25). A line end puts the cursor in column 1 of the next row; on row
  // 24 or 25 it scrolls rows 1-24 up and stays on row 24.
  //
  // After column 80 is written the wrap waits: the next byte other than a
  // bell first does a line end, and a line end (10, 13, or the one asked for
  // with `line_end`) in that state is that line end, so it advances one row
  // only. A non-empty text that is longer than the columns left on the row,
  // with the cursor not in column 1, starts with a line end.
  int PrintText(std::string_view text, bool line_end);
  // While a wrap waits, CursorColumn() is 1 and CursorRow() the row of the
  // next byte.
  int CursorRow() const;
  int CursorColumn() const;

  const Cell& At(int row, int column) const;
  // The 80 bytes of a row, for tests and diagnostics.
  std::string RowText(int row) const;
  bool CursorVisible() const { return cursor_visible_; }
  int CursorStart() const { return cursor_start_; }
  int CursorStop() const { return cursor_stop_; }
  int Foreground() const { return foreground_; }
  int Background() const { return background_; }
  bool WrapPending() const { return wrap_pending_; }

  // What a renderer needs beyond the cells. Written() is false for a cell
  // the program has never put anything in (no clear, no byte, no scroll
  // into it), so that the terminal's own contents there can stay.
  // ClearGeneration() counts the clears; ClearCell() is the blank of the
  // last one, so that a clear can be sent as one terminal erase.
  bool Written(int row, int column) const;
  unsigned ClearGeneration() const { return clear_generation_; }
  const Cell& ClearCell() const { return clear_cell_; }
  // All cells and their written marks (1 written, 0 not), row by row, for
  // the renderer.
  const std::array<Cell, kRows * kColumns>& Cells() const { return cells_; }
  const std::array<std::uint8_t, kRows * kColumns>& WrittenCells() const { return written_; }
  bool NothingWritten() const { return !anything_written_; }
  // Changes with every call that may change the screen or the cursor, so a
  // renderer can tell that nothing happened since its last frame. Not part
  // of the model's value: equal screens compare equal whatever their history.
  std::uint64_t Revision() const { return revision_.count; }

  friend bool operator==(const ScreenModel&, const ScreenModel&) = default;

 private:
  void LineEnd();
  void ScrollUp();
  void PutByte(std::uint8_t byte);

  std::array<Cell, kRows * kColumns> cells_{};
  std::array<std::uint8_t, kRows * kColumns> written_{};
  bool anything_written_ = false;
  struct Revision {
    std::uint64_t count = 0;
    friend bool operator==(const Revision&, const Revision&) { return true; }
  } revision_;
  unsigned clear_generation_ = 0;
  Cell clear_cell_{};
  int row_ = 1;
  int column_ = 1;  // 1-80; the column the next byte goes to
  bool wrap_pending_ = false;
  bool cursor_visible_ = false;
  int cursor_start_ = kThinCursor.start;
  int cursor_stop_ = kThinCursor.stop;
  int foreground_ = 7;
  int background_ = 0;
};

}  // namespace quipwell::console
