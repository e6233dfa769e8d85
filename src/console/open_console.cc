#include <memory>

#include "console/console.h"
#include "console/headless_console.h"

namespace quipwell::console {

std::unique_ptr<Console> OpenConsole() { return std::make_unique<HeadlessConsole>(); }

}  // namespace quipwell::console
