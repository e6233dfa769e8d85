// The console of a run: the controlling terminal (/dev/tty) when it can be
// opened, otherwise the headless console, which draws nothing and ends the
// run with "Device unavailable" where it would need a key.
#include <memory>

#include "console/console.h"
#include "console/headless_console.h"
#include "console/terminal_console.h"

namespace quipwell::console {

std::unique_ptr<Console> OpenConsole() {
  if (auto terminal = TerminalConsole::Open()) return terminal;
  return std::make_unique<HeadlessConsole>();
}

}  // namespace quipwell::console
