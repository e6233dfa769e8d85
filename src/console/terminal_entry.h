// What the console takes from a terminal's description in the terminfo
// database: whether it addresses the cursor as the renderer does, its
// keypad-transmit and keypad-local strings, and the strings of the keys
// that the form knows.
//
// The entry is read only when keys are about to be read (ADD mode, the
// report's key wait): a normal run never looks for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/key_decoder.h"

namespace quipwell::console {

struct TerminalEntry {
  // Cursor addressing is ESC [ r ; c H, as the renderer sends it.
  bool ansi_cursor = false;
  // The keypad-transmit string, sent while keys are read, and the
  // keypad-local string, sent at every hand-back, both without the cursor
  // keys' application mode (ESC [ ? 1 h and ESC [ ? 1 l, DECCKM): with it
  // on, one emulator sends Ctrl+Left and Ctrl+Right as the plain arrows,
  // and the decoder knows the cursor keys in both of their forms. An entry
  // whose string sets only that mode has none.
  std::string keypad_transmit;
  std::string keypad_local;
  // Insert, Delete, Home, End, Page Up/Down, the arrows (with modifiers
  // where the entry has them), F1-F12, keypad Enter and its corners,
  // Shift+Tab; also Find and Select, which give no key.
  std::vector<TerminalKey> keys;
};

// The entry of the terminal type `name` (the value of TERM), looked for as
// the terminfo library does: in $TERMINFO, ~/.terminfo, the directories of
// $TERMINFO_DIRS (an empty element standing for the system's), then the
// system's. Nothing when there is no such entry, it cannot be read, or the
// name could reach outside those directories.
std::optional<TerminalEntry> ReadTerminalEntry(std::string_view name);

// An entry from its compiled form (a terminfo file's bytes).
std::optional<TerminalEntry> ParseTerminalEntry(std::string_view compiled);

}  // namespace quipwell::console
