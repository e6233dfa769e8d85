// The key reader: one keystroke as a KeyCode.
#pragma once

#include <cstdint>

#include "console/console.h"

namespace quipwell::entry {

// 1-255: an ordinary key's code page 437 character code. Negative: minus
// the PC scan code of an extended key (Home is -71). 0: a typed glyph of
// 1-31 (console::kTypedGlyph), which is no key the editor knows.
using KeyCode = std::int16_t;

// Waits (in the kernel, using no processor) for one key and consumes it.
// Ends the run with "Device unavailable" when no key can come.
KeyCode GetKey(console::Console& console);

}  // namespace quipwell::entry
