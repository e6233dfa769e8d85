/*
 * Turns clears, cursor moves and text into changes of a cell grid and its written marks. PrintText
 * hands each byte to PutByte, to LineEnd or to a cursor move, and LineEnd calls ScrollUp once the
 * cursor is on row 24 or 25. A full row sets wrap_pending_ instead of moving on, so code that
 * places the cursor has to clear that flag as well. Arguments are checked before any state
 * changes.
 */
#include "console/screen_model.h"

#include <algorithm>

#include "platform/failure.h"

namespace quipwell::console {

namespace {

// Row-major offset of a 1-based position: (1, 1) gives 0, (2, 1) gives 80 and (25, 80) gives 1999.
// It checks nothing, so the position must be in range already.
constexpr std::size_t IndexOf(int row, int column) {
  return static_cast<std::size_t>(row - 1) * kColumns + static_cast<std::size_t>(column - 1);
}

// The last row that scrolls; row 25 stays where it is.
constexpr int kLastScrollingRow = 24;

void CheckRange(int value, int low, int high) {
  if (value < low || value > high) Fail(Failure::IllegalFunctionCall);
}

}  // namespace

ScreenModel::ScreenModel() = default;

void ScreenModel::ClearScreen() {
  const Cell blank{' ', static_cast<std::uint8_t>(foreground_), static_cast<std::uint8_t>(background_)};
  ++revision_.count;
  // One row filled, then copied: much cheaper than cell by cell.
  std::fill(cells_.begin(), cells_.begin() + kColumns, blank);
  for (int row = 1; row < kRows; ++row) {
    std::copy(cells_.begin(), cells_.begin() + kColumns, cells_.begin() + row * kColumns);
  }
  written_.fill(1);
  anything_written_ = true;
  clear_cell_ = blank;
  ++clear_generation_;
  row_ = 1;
  column_ = 1;
  wrap_pending_ = false;
}

void ScreenModel::Locate(int row, int column) {
  CheckRange(row, 1, kRows);
  CheckRange(column, 1, kColumns);
  ++revision_.count;
  row_ = row;
  column_ = column;
  wrap_pending_ = false;
}

// visible is checked here and the position in the call below, so cursor_visible_ changes only when
// all three are good.
void ScreenModel::Locate(int row, int column, int visible) {
  CheckRange(visible, 0, 1);
  Locate(row, column);
  cursor_visible_ = visible == 1;
}

void ScreenModel::Locate(int row, int column, int visible, int start, int stop) {
  CheckRange(start, 0, 31);
  CheckRange(stop, 0, 31);
  Locate(row, column, visible);
  cursor_start_ = start;
  cursor_stop_ = stop;
}

// No revision step here: a colour shows only once a later byte, clear or scroll uses it.
void ScreenModel::SetColor(int foreground) {
  CheckRange(foreground, 0, 31);
  foreground_ = foreground;
}

void ScreenModel::SetColor(int foreground, int background) {
  CheckRange(foreground, 0, 31);
  CheckRange(background, 0, 7);
  foreground_ = foreground;
  background_ = background;
}

int ScreenModel::PrintText(std::string_view text, bool line_end) {
  ++revision_.count;
  int bells = 0;
  // A text that does not fit in what is left of the row starts on the next
  // one (a waiting wrap already counts as column 1).
  if (!text.empty() && CursorColumn() != 1 &&
      text.size() > static_cast<std::size_t>(kColumns - column_ + 1)) {
    LineEnd();
  }
  for (const char c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte == 7) {  // sounds, and leaves the screen and a waiting wrap alone
      ++bells;
      continue;
    }
    if (byte == 10 || byte == 13) {  // a line end; it is the waiting wrap's one
      LineEnd();
      continue;
    }
    // This comes before the switch, so a cursor move after a full row starts from the new row:
    // byte 28 then ends in column 2.
    if (wrap_pending_) LineEnd();
    switch (byte) {
      case 9:
        // At least one blank is written, so column 9 goes on to 17. In column 80 PutByte leaves
        // column_ as it is, and only the wrap flag ends the loop.
        do {
          PutByte(' ');
        } while (!wrap_pending_ && (column_ - 1) % 8 != 0);
        break;
      case 11:
        row_ = 1;
        column_ = 1;
        break;
      case 12:
        ClearScreen();
        break;
      case 28:
        column_ = std::min(column_ + 1, kColumns);
        break;
      case 29:
        column_ = std::max(column_ - 1, 1);
        break;
      case 30:
        row_ = std::max(row_ - 1, 1);
        break;
      case 31:
        row_ = std::min(row_ + 1, kRows);
        break;
      default:
        PutByte(byte);
        break;
    }
  }
  if (line_end) LineEnd();
  return bells;
}

int ScreenModel::CursorRow() const {
  if (!wrap_pending_) return row_;
  return row_ >= kLastScrollingRow ? kLastScrollingRow : row_ + 1;
}

int ScreenModel::CursorColumn() const { return wrap_pending_ ? 1 : column_; }

const Cell& ScreenModel::At(int row, int column) const {
  CheckRange(row, 1, kRows);
  CheckRange(column, 1, kColumns);
  return cells_[IndexOf(row, column)];
}

bool ScreenModel::Written(int row, int column) const {
  CheckRange(row, 1, kRows);
  CheckRange(column, 1, kColumns);
  return written_[IndexOf(row, column)] != 0;
}

std::string ScreenModel::RowText(int row) const {
  CheckRange(row, 1, kRows);
  std::string text(kColumns, ' ');
  for (int column = 1; column <= kColumns; ++column) {
    text[static_cast<std::size_t>(column - 1)] = static_cast<char>(cells_[IndexOf(row, column)].byte);
  }
  return text;
}

void ScreenModel::LineEnd() {
  wrap_pending_ = false;
  column_ = 1;
  if (row_ >= kLastScrollingRow) {
    ScrollUp();
    row_ = kLastScrollingRow;
  } else {
    ++row_;
  }
}

void ScreenModel::ScrollUp() {
  const auto first = cells_.begin();
  // Rows 2-24 move to 1-23. The target starts before the source, which std::copy allows for
  // overlapping ranges.
  std::copy(first + kColumns, first + kLastScrollingRow * kColumns, first);
  const Cell blank{' ', static_cast<std::uint8_t>(foreground_), static_cast<std::uint8_t>(background_)};
  std::fill(first + (kLastScrollingRow - 1) * kColumns, first + kLastScrollingRow * kColumns, blank);
  const auto marks = written_.begin();
  // The marks travel with their cells, so a cell never drawn stays unwritten in its new row; only
  // the new row 24 is marked throughout.
  std::copy(marks + kColumns, marks + kLastScrollingRow * kColumns, marks);
  std::fill(marks + (kLastScrollingRow - 1) * kColumns, marks + kLastScrollingRow * kColumns, std::uint8_t{1});
  anything_written_ = true;
}

void ScreenModel::PutByte(std::uint8_t byte) {
  const std::size_t index = IndexOf(row_, column_);
  cells_[index] = Cell{byte, static_cast<std::uint8_t>(foreground_), static_cast<std::uint8_t>(background_)};
  written_[index] = 1;
  anything_written_ = true;
  if (column_ == kColumns) {
    wrap_pending_ = true;
  } else {
    ++column_;
  }
}

}  // namespace quipwell::console
