/*
 * Turns the difference between a TerminalView and a ScreenModel into terminal bytes, appended to
 * the caller's string. Render does this for frames and restores alike: it stops on an unchanged
 * revision, clears when the clear generation differs, sends the cells that differ and places the
 * cursor last. The view is the shared state: the helpers for position, colours, cursor visibility
 * and shape compare with it, append only a change and record it. It therefore matches the terminal
 * only while the appended bytes are written out completely and in order.
 */
#include "console/renderer.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/cp437.h"

namespace quipwell::console {

namespace {

// PC palette index (blue = 1, red = 4) to ANSI index (red = 1, blue = 4).
constexpr int kAnsiOfPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Rows and columns count from 1: (1, 1) gives 0 and, with 80 columns, (2, 3) gives 82. A row or
// column of 0, the view's mark for an unknown cursor, must not get here.
constexpr std::size_t IndexOf(int row, int column) {
  return static_cast<std::size_t>(row - 1) * kColumns + static_cast<std::size_t>(column - 1);
}

void AppendNumber(std::string& out, int n) {
  char digits[12];
  const auto result = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, result.ptr);
}

void AppendCsi(std::string& out) { out += "\x1b["; }

void AppendCursorPosition(int row, int column, std::string& out) {
  AppendCsi(out);
  if (row != 1 || column != 1) {
    AppendNumber(out, row);
    if (column != 1) {
      out.push_back(';');
      AppendNumber(out, column);
    }
  }
  out.push_back('H');
}

void MoveCursor(TerminalView& view, int row, int column, std::string& out) {
  if (view.row == row && view.column == column) return;
  AppendCursorPosition(row, column, out);
  view.row = row;
  view.column = column;
}

void SetColours(TerminalView& view, int foreground, int background, std::string& out) {
  if (view.foreground == foreground && view.background == background) return;
  const bool blink = foreground >= 16;
  AppendCsi(out);
  if (view.foreground < 0 || view.background < 0 || (view.foreground >= 16 && !blink)) {
    // Blinking can only be turned off by a reset, and colours that are not
    // known need all of it said.
    out += "0;";
    if (blink) out += "5;";
    AppendNumber(out, SgrForeground(foreground & 15));
    out.push_back(';');
    AppendNumber(out, SgrBackground(background));
  } else {
    // Something differs here and blinking is not being turned off, so at least one parameter
    // follows; an empty list would mean a reset. From 7 on 1 to 23 on 1 only the blinking is new,
    // and ESC [ 5 m is sent.
    bool first = true;
    const auto parameter = [&](int n) {
      if (!first) out.push_back(';');
      AppendNumber(out, n);
      first = false;
    };
    if (blink && view.foreground < 16) parameter(5);
    if ((view.foreground & 15) != (foreground & 15)) parameter(SgrForeground(foreground & 15));
    if (view.background != background) parameter(SgrBackground(background));
  }
  out.push_back('m');
  view.foreground = foreground;
  view.background = background;
}

void SetCursorVisible(TerminalView& view, bool visible, std::string& out) {
  if (view.cursor_visible == (visible ? 1 : 0)) return;
  out += visible ? "\x1b[?25h" : "\x1b[?25l";
  view.cursor_visible = visible ? 1 : 0;
}

void SetCursorShape(TerminalView& view, int shape, std::string& out) {
  if (view.cursor_shape == shape) return;
  AppendCsi(out);
  AppendNumber(out, shape);
  out += " q";
  view.cursor_shape = shape;
}

// Where the terminal cursor stands for the console cursor: the console's
// position, kept on the terminal.
std::pair<int, int> CursorTarget(const TerminalView& view, const ScreenModel& model) {
  return {std::min(model.CursorRow(), view.rows), std::min(model.CursorColumn(), view.columns)};
}

std::array<int, 5> CursorStateOf(const ScreenModel& model) {
  return {model.CursorRow(), model.CursorColumn(), model.CursorVisible() ? 1 : 0, model.CursorStart(),
          model.CursorStop()};
}

bool NothingToShow(const ScreenModel& model) {
  return model.ClearGeneration() == 0 && !model.CursorVisible() && model.NothingWritten();
}

void SendClear(TerminalView& view, const ScreenModel& model, std::string& out) {
  const Cell& blank = model.ClearCell();
  // The erase fills with the current background, so the colours must go first. It does not move
  // the cursor, so the view's position stays valid.
  SetColours(view, blank.foreground, blank.background, out);
  out += "\x1b[2J";
  view.known.fill(0);
  const int last_row = std::min(view.rows, kRows);
  const int width = std::min(view.columns, kColumns);
  const auto cells = view.cells.begin();
  std::fill(cells, cells + width, blank);
  for (int row = 1; row <= last_row; ++row) {
    if (row > 1) std::copy(cells, cells + width, cells + (row - 1) * kColumns);
    std::fill_n(view.known.begin() + (row - 1) * kColumns, width, std::uint8_t{1});
  }
  view.clear_generation = model.ClearGeneration();
}

bool Blank(std::uint8_t byte) { return byte == ' ' || byte == 0; }
bool Blinks(int foreground) { return foreground >= 16; }

// Blanks look alike whatever their foreground: only their background shows.
// (Blinking is kept apart, as terminals report it for every cell.)
bool LooksTheSame(const Cell& shown, const Cell& wanted) {
  if (shown == wanted) return true;
  // A cell passed over this way keeps its old value in the view, so its row fails the byte
  // comparison in SendCells and is checked cell by cell again.
  return Blank(shown.byte) && Blank(wanted.byte) && shown.background == wanted.background &&
         Blinks(shown.foreground) == Blinks(wanted.foreground);
}

int Digits(int n) { return n >= 10 ? 2 : 1; }

// The bytes of the cursor position sequence for (row, column).
int CursorPositionLength(int row, int column) {
  if (row == 1 && column == 1) return 3;
  // Must agree with what AppendCursorPosition writes: for (5, 12) that is ESC [ 5 ; 1 2 H, so 3 +
  // 1 + 1 + 2 = 7 bytes.
  return 3 + Digits(row) + (column != 1 ? 1 + Digits(column) : 0);
}

// Between the terminal cursor and the next cell to send, on the same row,
// lie cells that already show the model. Writing them again moves the
// cursor on as well, and is sent instead of a cursor position when it is no
// longer and needs no change of colours.
void FillGap(TerminalView& view, const ScreenModel& model, int column, std::string& out) {
  const int row = view.row;
  const auto& cells = model.Cells();
  std::size_t bytes = 0;
  std::string glyphs;
  for (int c = view.column; c < column; ++c) {
    const std::size_t index = IndexOf(row, c);
    const Cell& cell = cells[index];
    const bool same_colours = cell.foreground == view.foreground && cell.background == view.background;
    const bool blank_on_same_background = Blank(cell.byte) && cell.background == view.background &&
                                          Blinks(cell.foreground) == Blinks(view.foreground);
    // A cell the model never wrote may show the user's own text and must not be overwritten. The
    // returns in this loop come before the view or the output changes, so MoveCursor can still
    // bridge the gap.
    if (model.WrittenCells()[index] == 0 || !(same_colours || blank_on_same_background)) return;
    platform::AppendUtf8(glyphs, platform::Cp437ToUnicode(cell.byte));
    bytes = glyphs.size();
    // A tie goes to the glyphs. Towards (5, 12), a 7-byte move, seven ASCII cells fit but only two
    // line-drawing glyphs of three bytes.
    if (bytes > static_cast<std::size_t>(CursorPositionLength(row, column))) return;
  }
  out += glyphs;
  for (int c = view.column; c < column; ++c) {
    view.cells[IndexOf(row, c)] = cells[IndexOf(row, c)];
    view.known[IndexOf(row, c)] = 1;
  }
  view.column = column;
}

void SendCells(TerminalView& view, const ScreenModel& model, std::string& out) {
  const int last_row = std::min(view.rows, kRows);
  const int last_column = std::min(view.columns, kColumns);
  const auto& cells = model.Cells();
  const auto& written = model.WrittenCells();
  static_assert(sizeof(Cell) == 3, "cells compare as bytes");
  for (int row = 1; row <= last_row; ++row) {
    // Most rows of most frames are as they were.
    const std::size_t first = IndexOf(row, 1);
    const auto width = static_cast<std::size_t>(last_column);
    // Equal bytes are not enough: the stored value of an unknown cell says nothing about the
    // terminal.
    if (std::memchr(&view.known[first], 0, width) == nullptr &&
        std::memcmp(&view.cells[first], &cells[first], width * sizeof(Cell)) == 0) {
      continue;
    }
    for (int column = 1; column <= last_column; ++column) {
      const std::size_t index = IndexOf(row, column);
      const Cell& cell = cells[index];
      if (written[index] == 0 || (view.known[index] != 0 && LooksTheSame(view.cells[index], cell))) continue;
      // Column 0 means the cursor is unknown, and only a cursor left of the cell leaves a gap.
      // When FillGap succeeds the cursor already stands at this column and MoveCursor adds
      // nothing.
      if (view.row == row && view.column > 0 && view.column < column) FillGap(view, model, column, out);
      MoveCursor(view, row, column, out);
      SetColours(view, cell.foreground, cell.background, out);
      platform::AppendUtf8(out, platform::Cp437ToUnicode(cell.byte));
      view.cells[index] = cell;
      view.known[index] = 1;
      // Happens only on a terminal no wider than the console; on one of 100 columns, writing
      // column 80 just leaves the cursor at 81.
      if (column == view.columns) {
        // The terminal's wrap now waits; only an absolute move is safe.
        view.row = 0;
        view.column = 0;
      } else {
        ++view.column;
      }
    }
  }
}

void AppendHandBack(bool show_cursor, bool own_shape, std::string& out) {
  out += "\x1b[0m";
  if (show_cursor) out += "\x1b[?25h";
  if (own_shape) out += "\x1b[0 q";
}

}  // namespace

int CursorShapeFor(int start, int /*stop*/) { return start < 4 ? 2 : 4; }

int SgrForeground(int pc_colour) {
  // PC 12 has the low bits 4, which map to ANSI 1, so the code is 90 + 1 = 91. SetColours strips
  // the blink bit first, or 16-23 would count as bright.
  return (pc_colour >= 8 ? 90 : 30) + kAnsiOfPc[pc_colour & 7];
}

int SgrBackground(int pc_colour) { return 40 + kAnsiOfPc[pc_colour & 7]; }

void ResizeView(TerminalView& view, int rows, int columns) {
  if (rows <= 0) rows = kRows;
  if (columns <= 0) columns = kColumns;
  if (rows == view.rows && columns == view.columns) return;
  view.rows = rows;
  view.columns = columns;
  // Some terminals move text around on a resize: trust nothing on it.
  view.known.fill(0);
  // Without this, Render would find the revision unchanged and skip the redraw.
  view.model_revision.reset();
  view.row = 0;
  view.column = 0;
}

void ForgetView(TerminalView& view, const ScreenModel& model) {
  if (view.phase != ViewPhase::Showing) return;
  view.known.fill(0);
  if (model.ClearGeneration() != 0) view.clear_generation = model.ClearGeneration() + 1;
  view.model_revision.reset();
  view.row = 0;
  view.column = 0;
  view.foreground = -1;
  view.background = -1;
  view.cursor_visible = -1;
  view.cursor_shape = -1;
}

namespace {

// A frame; a `final` one is followed by the hand-back, so it leaves the
// cursor's visibility and shape alone.
void Render(TerminalView& view, const ScreenModel& model, bool final, std::string& out) {
  if (view.model_revision == model.Revision()) return;
  // Stored even when nothing is sent below, so further calls return at once until the model
  // changes.
  view.model_revision = model.Revision();
  if (view.phase == ViewPhase::Untouched && NothingToShow(model)) return;
  const std::size_t start = out.size();
  // After a hand-back the position counts as unknown, so MoveCursor would send bytes even for an
  // unchanged cursor. This flag lets the frame end before that when no cell needed drawing; a
  // drawn cell makes it go on as usual.
  const bool quiet = view.phase == ViewPhase::HandedBack && view.handed_back_cursor == CursorStateOf(model) &&
                     view.clear_generation == model.ClearGeneration();
  if (!quiet && !final && !model.CursorVisible()) SetCursorVisible(view, false, out);
  if (model.ClearGeneration() != view.clear_generation) SendClear(view, model, out);
  SendCells(view, model, out);
  if (quiet && out.size() == start) return;
  // Sends bytes only after a quiet start that did draw cells; otherwise the view already says
  // hidden.
  if (!final && !model.CursorVisible()) SetCursorVisible(view, false, out);
  const auto [row, column] = CursorTarget(view, model);
  MoveCursor(view, row, column, out);
  if (!final && model.CursorVisible()) {
    SetCursorShape(view, CursorShapeFor(model.CursorStart(), model.CursorStop()), out);
    SetCursorVisible(view, true, out);
  }
  if (out.size() != start) view.phase = ViewPhase::Showing;
}

}  // namespace

void RenderFrame(TerminalView& view, const ScreenModel& model, std::string& out) {
  Render(view, model, false, out);
}

void RenderRestore(TerminalView& view, const ScreenModel& model, std::string& out) {
  Render(view, model, true, out);
  // A second restore in a row stops here: the revision is unchanged, so Render did nothing and the
  // phase is still HandedBack.
  if (view.phase != ViewPhase::Showing) return;
  const auto [row, column] = CursorTarget(view, model);
  MoveCursor(view, row, column, out);
  AppendHandBack(view.cursor_visible == 0, view.cursor_shape != 0, out);
  view.foreground = -1;
  view.background = -1;
  view.cursor_visible = 1;
  view.cursor_shape = 0;
  view.row = 0;
  view.column = 0;
  view.phase = ViewPhase::HandedBack;
  view.handed_back_cursor = CursorStateOf(model);
}

void RenderEmergencyRestore(const TerminalView& view, const ScreenModel& model, std::string& out) {
  if (view.phase == ViewPhase::Untouched) return;
  out.push_back('\x18');
  // The position is written outright, not through MoveCursor: the view records the frame as
  // composed, which may be ahead of what reached the terminal.
  const auto [row, column] = CursorTarget(view, model);
  AppendCursorPosition(row, column, out);
  // The frame may have been cut off before it showed the cursor.
  AppendHandBack(true, view.cursor_shape != 0, out);
}

}  // namespace quipwell::console
