// The one terminal emulator of the tests: bytes in, cells, colours and
// cursor out, as libvterm (an independent implementation of the xterm
// sequences) understands them, and keys encoded as a terminal sends them.
// The console tests feed it the renderer's output; the end-to-end harness
// feeds it what the real programs write to their pseudo-terminal.
#pragma once

#include <vterm.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "console/screen_model.h"
#include "platform/cp437.h"

namespace quipwell::console::testing {

class EmulatedTerminal {
 public:
  struct CellView {
    char32_t character;  // a blank for an erased cell
    int foreground;      // ANSI palette index 0-15, or -1 for the default
    int background;      // ANSI palette index 0-15, or -1 for the default
    bool blink;
  };

  explicit EmulatedTerminal(int rows = kRows, int columns = kColumns) : rows_(rows), columns_(columns) {
    vterm_ = vterm_new(rows, columns);
    vterm_set_utf8(vterm_, 1);
    screen_ = vterm_obtain_screen(vterm_);
    callbacks_.settermprop = &EmulatedTerminal::SetTermProp;
    callbacks_.bell = &EmulatedTerminal::Bell;
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    vterm_screen_reset(screen_, 1);
  }
  EmulatedTerminal(const EmulatedTerminal&) = delete;
  EmulatedTerminal& operator=(const EmulatedTerminal&) = delete;
  ~EmulatedTerminal() { vterm_free(vterm_); }

  void Feed(std::string_view bytes) { vterm_input_write(vterm_, bytes.data(), bytes.size()); }
  void Resize(int rows, int columns) {
    rows_ = rows;
    columns_ = columns;
    vterm_set_size(vterm_, rows, columns);
  }

  // Bytes the emulator sends back (answers to queries, encoded keys) go to
  // `sink`; without one they are dropped.
  void SetOutput(std::function<void(std::string_view)> sink) {
    output_ = std::move(sink);
    vterm_output_set_callback(vterm_, &EmulatedTerminal::Output, this);
  }
  // A key, or a typed character (a Unicode code point), encoded as the
  // terminal would send it, to the output.
  void SendKey(VTermKey key, VTermModifier modifiers) { vterm_keyboard_key(vterm_, key, modifiers); }
  void SendCharacter(std::uint32_t code) { vterm_keyboard_unichar(vterm_, code, VTERM_MOD_NONE); }

  // The cell as libvterm keeps it (1-based), for what CellView leaves out.
  VTermScreenCell RawCell(int row, int column) const {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen_, VTermPos{row - 1, column - 1}, &cell);
    return cell;
  }
  // A colour as an ANSI palette index 0-15, also when libvterm holds it as
  // RGB; -1 for the terminal's default colour, -2 for an RGB colour off the
  // palette.
  int PaletteIndex(const VTermColor& colour, bool foreground) const {
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&colour) : VTERM_COLOR_IS_DEFAULT_BG(&colour)) return -1;
    if (VTERM_COLOR_IS_INDEXED(&colour)) return colour.indexed.idx;
    VTermState* state = vterm_obtain_state(vterm_);
    for (int i = 0; i < 16; ++i) {
      VTermColor entry;
      vterm_state_get_palette_color(state, i, &entry);
      if (entry.rgb.red == colour.rgb.red && entry.rgb.green == colour.rgb.green && entry.rgb.blue == colour.rgb.blue) {
        return i;
      }
    }
    return -2;
  }

  // 1-based, like the screen model.
  CellView At(int row, int column) const {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen_, VTermPos{row - 1, column - 1}, &cell);
    return {cell.chars[0] == 0 ? U' ' : static_cast<char32_t>(cell.chars[0]), IndexOf(cell.fg),
            IndexOf(cell.bg), cell.attrs.blink != 0};
  }

  // The row's characters as UTF-8, trailing blanks removed.
  std::string RowText(int row) const {
    std::string text;
    for (int column = 1; column <= columns_; ++column) platform::AppendUtf8(text, At(row, column).character);
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
  }

  int CursorRow() const { return Cursor().row + 1; }
  int CursorColumn() const { return Cursor().col + 1; }
  bool CursorVisible() const { return cursor_visible_; }
  int CursorShape() const { return cursor_shape_; }  // VTERM_PROP_CURSORSHAPE_*
  bool CursorBlinks() const { return cursor_blink_; }
  int Bells() const { return bells_; }
  int rows() const { return rows_; }
  int columns() const { return columns_; }

  // The ANSI index of a PC colour (blue 1 is ANSI 4, bright red 12 is 9).
  static int AnsiOf(int pc_colour) {
    static constexpr int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    return kAnsi[pc_colour & 7] + (pc_colour & 8);
  }

  // Whether the terminal shows the model's cell: glyph, colours, blink.
  bool Shows(const ScreenModel& model, int row, int column, std::string* why = nullptr) const {
    const Cell& want = model.At(row, column);
    const CellView got = At(row, column);
    const char32_t glyph = platform::Cp437ToUnicode(want.byte);
    // A blank shows only its background (and whether it blinks).
    const bool blank = glyph == U' ';
    const bool same = got.character == glyph && got.background == AnsiOf(want.background) &&
                      got.blink == (want.foreground >= 16) &&
                      (blank || got.foreground == AnsiOf(want.foreground & 15));
    if (!same && why != nullptr) {
      *why = "cell " + std::to_string(row) + "," + std::to_string(column) + ": want U+" +
             std::to_string(static_cast<unsigned>(glyph)) + " fg " + std::to_string(AnsiOf(want.foreground & 15)) +
             " bg " + std::to_string(AnsiOf(want.background)) + (want.foreground >= 16 ? " blink" : "") +
             ", got U+" + std::to_string(static_cast<unsigned>(got.character)) + " fg " +
             std::to_string(got.foreground) + " bg " + std::to_string(got.background) + (got.blink ? " blink" : "");
    }
    return same;
  }

 private:
  static int IndexOf(const VTermColor& colour) {
    if (!VTERM_COLOR_IS_INDEXED(&colour)) return -1;
    if (VTERM_COLOR_IS_DEFAULT_FG(&colour) || VTERM_COLOR_IS_DEFAULT_BG(&colour)) return -1;
    return colour.indexed.idx;
  }
  VTermPos Cursor() const {
    VTermPos position{};
    vterm_state_get_cursorpos(vterm_obtain_state(vterm_), &position);
    return position;
  }
  static int SetTermProp(VTermProp prop, VTermValue* value, void* user) {
    auto* self = static_cast<EmulatedTerminal*>(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible_ = value->boolean != 0;
    if (prop == VTERM_PROP_CURSORSHAPE) self->cursor_shape_ = value->number;
    if (prop == VTERM_PROP_CURSORBLINK) self->cursor_blink_ = value->boolean != 0;
    return 1;
  }
  static void Output(const char* bytes, std::size_t length, void* user) {
    auto* self = static_cast<EmulatedTerminal*>(user);
    if (self->output_) self->output_(std::string_view(bytes, length));
  }
  static int Bell(void* user) {
    ++static_cast<EmulatedTerminal*>(user)->bells_;
    return 1;
  }

  int rows_;
  int columns_;
  VTerm* vterm_ = nullptr;
  VTermScreen* screen_ = nullptr;
  VTermScreenCallbacks callbacks_{};
  std::function<void(std::string_view)> output_;
  bool cursor_visible_ = true;
  int cursor_shape_ = VTERM_PROP_CURSORSHAPE_BLOCK;
  bool cursor_blink_ = true;
  int bells_ = 0;
};

}  // namespace quipwell::console::testing
