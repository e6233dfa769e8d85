/*
 * Keys wait in a queue: pushes append at the back and PollKey takes from the front, giving an
 * empty string once none are left.
 */
#include "support/scripted_console.h"

#include "platform/failure.h"

namespace quipwell::console {

void ScriptedConsole::PushText(std::string_view characters) {
  for (const char c : characters) keys_.emplace_back(1, c);
}

std::string ScriptedConsole::ExtendedKey(int scan_code) {
  // Built by length, so the leading zero byte is kept.
  std::string key(1, '\0');
  key.push_back(static_cast<char>(scan_code));
  return key;
}

std::string ScriptedConsole::PollKey() {
  if (keys_.empty()) return {};
  std::string key = std::move(keys_.front());
  keys_.pop_front();
  return key;
}

void ScriptedConsole::WaitForKey() {
  if (keys_.empty()) Fail(Failure::DeviceUnavailable);
}

}  // namespace quipwell::console
