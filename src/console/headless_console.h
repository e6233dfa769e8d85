// The console when there is no terminal: the screen model is kept, nothing
// is drawn, no key ever comes.
#pragma once

#include <string>

#include "console/console.h"

namespace quipwell::console {

class HeadlessConsole final : public Console {
 public:
  std::string PollKey() override { return {}; }
  // No key can come: ends the run with "Device unavailable".
  void WaitForKey() override;
  void DiscardKeys() override {}
  void Flush() override {}
  void Restore() override {}
  bool IsTerminal() const override { return false; }

 protected:
  void SoundBeep(int, int) override {}
};

}  // namespace quipwell::console
