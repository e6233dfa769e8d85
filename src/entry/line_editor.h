// The line editor: one fixed-width field edited in place on the screen.
//
// The editing state is one value and ApplyKey() applies one key to it
// without touching the console, so every rule of the key table can be
// checked on its own; LineEdit() is the loop that draws the field, reads a
// key and applies it.
#pragma once

#include <cstdint>
#include <string>

#include "console/console.h"
#include "entry/key_reader.h"

namespace quipwell::entry {

// Key codes the editor acts on (ordinary keys are their character code,
// extended keys minus their PC scan code).
namespace keys {
inline constexpr KeyCode kBackspace = 8;
inline constexpr KeyCode kEnter = 13;
inline constexpr KeyCode kCtrlQ = 17;
inline constexpr KeyCode kCtrlY = 25;
inline constexpr KeyCode kEsc = 27;
inline constexpr KeyCode kHome = -71;
inline constexpr KeyCode kUp = -72;
inline constexpr KeyCode kLeft = -75;
inline constexpr KeyCode kRight = -77;
inline constexpr KeyCode kEnd = -79;
inline constexpr KeyCode kDown = -80;
inline constexpr KeyCode kInsert = -82;
inline constexpr KeyCode kDelete = -83;
inline constexpr KeyCode kCtrlLeft = -115;
inline constexpr KeyCode kCtrlRight = -116;
}  // namespace keys

// The key that finished a line.
enum class ExitKey : std::uint8_t { Enter, Up, Down };

// The state of one LineEdit call.
struct LineEditState {
  std::string text;        // always `width` characters
  int position = 0;        // 0 to width; width only after typing at width - 1
  bool insert_mode = true;
  bool finished = false;
  ExitKey exit_key = ExitKey::Enter;
  std::string saved_text;  // put back by Esc
  bool ctrl_q_pending = false;
};

// What applying one key asks of the console.
struct KeyEffect {
  bool beep = false;  // 999 Hz for 1 clock tick
};

// The state at the start of a call: position 0, insert mode on, the text
// saved for Esc.
LineEditState StartLineEdit(const std::string& text);

// Applies one key to the state; touches no console. Keys 32-255 are typed
// (127 included); Enter, Up and Down finish; any key the editor does not
// know asks for a beep and changes nothing.
KeyEffect ApplyKey(LineEditState& state, KeyCode key);

// Edits `text` in place in a field that starts at the console cursor, drawn
// in the caller's colour, until Enter, Up arrow or Down arrow; sets
// `exit_key` to the one that ended it. The cursor is left shown at the editing position,
// thin in insert mode, a block in overwrite mode. `text` must hold at least
// one character and the field must end no further right than column 79 (so
// the cursor fits one column past it); otherwise the run ends with "Illegal
// function call".
void LineEdit(console::Console& console, std::string& text, ExitKey& exit_key);

}  // namespace quipwell::entry
