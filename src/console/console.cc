#include "console/console.h"

#include "platform/failure.h"

namespace quipwell::console {

namespace {

// A bell byte in a printed text sounds like the PC's bell: a short tone
// near 900 Hz for about half a second.
constexpr int kBellHertz = 896;
constexpr int kBellTicks = 9;

}  // namespace

void Console::PrintText(std::string_view text, bool line_end) {
  const int bells = screen_.PrintText(text, line_end);
  for (int i = 0; i < bells; ++i) SoundBeep(kBellHertz, kBellTicks);
}

void Console::Beep(int hertz, int ticks) {
  if (hertz < 37 || hertz > 32767 || ticks < 0 || ticks > 65535) Fail(Failure::IllegalFunctionCall);
  SoundBeep(hertz, ticks);
}

}  // namespace quipwell::console
