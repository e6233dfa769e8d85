/*
 * Ends the run on a key wait, which could otherwise never finish without a terminal.
 */
#include "console/headless_console.h"

#include "platform/failure.h"

namespace quipwell::console {

void HeadlessConsole::WaitForKey() { Fail(Failure::DeviceUnavailable); }

}  // namespace quipwell::console
