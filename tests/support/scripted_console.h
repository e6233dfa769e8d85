// A console for tests: the real screen model, keys from a script, beeps
// counted, nothing sent anywhere.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/console.h"

namespace quipwell::console {

class ScriptedConsole final : public Console {
 public:
  // Queues PollKey texts: "a", "\r", or an extended key as
  // std::string("\0\x48", 2). ExtendedKey(72) builds the latter.
  void PushKey(std::string key) { keys_.push_back(std::move(key)); }
  void PushText(std::string_view characters);  // one key per byte
  static std::string ExtendedKey(int scan_code);

  std::string PollKey() override;
  // Ends the run with "Device unavailable" when the script has run out, so
  // a test never waits for ever.
  void WaitForKey() override;
  void DiscardKeys() override { keys_.clear(); }
  void Flush() override { ++flushes_; }
  void Restore() override { restored_ = true; }
  bool IsTerminal() const override { return false; }

  // Every tone sounded, as (hertz, ticks).
  const std::vector<std::pair<int, int>>& Beeps() const { return beeps_; }
  std::size_t KeysLeft() const { return keys_.size(); }
  int Flushes() const { return flushes_; }
  bool Restored() const { return restored_; }

 protected:
  void SoundBeep(int hertz, int ticks) override { beeps_.emplace_back(hertz, ticks); }

 private:
  std::deque<std::string> keys_;
  std::vector<std::pair<int, int>> beeps_;
  int flushes_ = 0;
  bool restored_ = false;
};

}  // namespace quipwell::console
