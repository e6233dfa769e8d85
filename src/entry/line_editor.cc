#include "entry/line_editor.h"

#include "console/screen_model.h"
#include "platform/failure.h"

namespace quipwell::entry {
namespace {

constexpr char kBlank = ' ';

int Width(const LineEditState& state) { return static_cast<int>(state.text.size()); }

// The character under the cursor is a blank. Just past the last character
// there is none, which counts as not a blank.
bool BlankAt(const LineEditState& state, int position) {
  return position < Width(state) && state.text[static_cast<std::size_t>(position)] == kBlank;
}

// Removes character `index`, closing the gap and appending a blank so the
// field keeps its width.
void RemoveAt(std::string& text, int index) {
  text.erase(static_cast<std::size_t>(index), 1);
  text.push_back(kBlank);
}

void WordRight(LineEditState& state) {
  const int last = Width(state) - 1;
  while (state.position < last && !BlankAt(state, state.position)) ++state.position;
  while (state.position < last && BlankAt(state, state.position)) ++state.position;
}

// From inside a word this goes to the start of the word before it, not of
// the word it stands in; the third scan is what makes it so.
void WordLeft(LineEditState& state) {
  while (state.position > 0 && !BlankAt(state, state.position)) --state.position;
  while (state.position > 0 && BlankAt(state, state.position)) --state.position;
  while (state.position > 0 && !BlankAt(state, state.position)) --state.position;
  if (state.position > 0) ++state.position;
}

KeyEffect Type(LineEditState& state, char c) {
  KeyEffect effect;
  const int width = Width(state);
  const auto at = static_cast<std::size_t>(state.position);
  if (state.position < width) {
    if (state.insert_mode) {
      state.text.insert(at, 1, c);
      state.text.pop_back();
    } else {
      state.text[at] = c;
    }
    ++state.position;
  } else {
    effect.beep = true;
  }
  // Ctrl+Q, y: blank from the character before the cursor to the end. The
  // position is at least 1 here, even after the beep at width.
  if (c == 'y' && state.ctrl_q_pending) {
    --state.position;
    state.text.replace(static_cast<std::size_t>(state.position), std::string::npos,
                       static_cast<std::size_t>(width - state.position), kBlank);
  }
  state.ctrl_q_pending = false;
  return effect;
}

}  // namespace

LineEditState StartLineEdit(const std::string& text) {
  LineEditState state;
  state.text = text;
  state.saved_text = text;
  return state;
}

KeyEffect ApplyKey(LineEditState& state, KeyCode key) {
  const int width = Width(state);
  switch (key) {
    case keys::kInsert:
      state.insert_mode = !state.insert_mode;
      break;
    case keys::kBackspace:
      if (state.position > 0) {
        RemoveAt(state.text, state.position - 1);
        --state.position;
      }
      break;
    case keys::kDelete:
      if (state.position < width) RemoveAt(state.text, state.position);
      break;
    case keys::kLeft:
      if (state.position > 0) --state.position;
      break;
    case keys::kRight:
      if (state.position < width - 1) ++state.position;
      break;
    case keys::kHome:
      state.position = 0;
      break;
    case keys::kEnd:
      state.position = width - 1;
      break;
    case keys::kCtrlRight:
      WordRight(state);
      break;
    case keys::kCtrlLeft:
      WordLeft(state);
      break;
    case keys::kCtrlY:
      state.text.assign(static_cast<std::size_t>(width), kBlank);
      state.position = 0;
      break;
    case keys::kCtrlQ:
      state.ctrl_q_pending = true;
      break;
    case keys::kEsc:
      state.text = state.saved_text;
      state.position = 0;
      state.insert_mode = true;
      break;
    case keys::kEnter:
      state.exit_key = ExitKey::Enter;
      state.finished = true;
      break;
    case keys::kUp:
      state.exit_key = ExitKey::Up;
      state.finished = true;
      break;
    case keys::kDown:
      state.exit_key = ExitKey::Down;
      state.finished = true;
      break;
    default:
      if (key >= 32 && key <= 255) return Type(state, static_cast<char>(key));
      return KeyEffect{.beep = true};
  }
  return {};
}

void LineEdit(console::Console& console, std::string& text, ExitKey& exit_key) {
  const int row = console.CursorRow();
  const int column = console.CursorColumn();
  if (text.empty() || text.size() > static_cast<std::size_t>(console::kColumns - column)) {
    Fail(Failure::IllegalFunctionCall);
  }
  LineEditState state = StartLineEdit(text);
  while (!state.finished) {
    // The whole field is drawn every turn with the cursor hidden; the
    // console sends only the cells that changed.
    console.Locate(row, column, 0);
    console.PrintText(state.text, false);
    console.Locate(row, column + state.position, true, state.insert_mode ? console::kThinCursor : console::kBlockCursor);
    if (ApplyKey(state, GetKey(console)).beep) console.Beep(999, 1);
  }
  text = state.text;
  exit_key = state.exit_key;
}

}  // namespace quipwell::entry
