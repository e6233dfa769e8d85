// The line editor: one fixed-width field edited in place on the screen.
#pragma once

#include <string>

#include "console/console.h"
#include "entry/key_reader.h"

namespace quipwell::entry {

// The state of one LineEdit call.
struct LineEditState {
  std::string text;        // always `width` characters
  int position = 0;        // 0 to width
  bool insert_mode = true;
  bool finished = false;
  int exit_key = 0;        // 0 Enter, 1 Up arrow, -1 Down arrow
  std::string saved_text;  // put back by Esc
  bool ctrl_q_pending = false;
};

// What applying one key asks of the console.
struct KeyEffect {
  bool beep = false;
};

LineEditState StartLineEdit(const std::string& text);

// Applies one key to the state; touches no console.
KeyEffect ApplyKey(LineEditState& state, KeyCode key);

// Edits `text` in place in a field that starts at the console cursor, in the
// caller's colour, until Enter, Up arrow or Down arrow; sets `exit_key`.
// `text` must hold at least one character and end no further right than
// column 79.
void LineEdit(console::Console& console, std::string& text, int& exit_key);

}  // namespace quipwell::entry
