// A failure taken as a value, where the work goes on after it: the check
// reports what it met as a finding, a second thread hands what ended its
// work to the thread that waits for it. Everything else that is thrown
// ends the run through the one report of the program.
#pragma once

#include <exception>
#include <optional>
#include <utility>

namespace quipwell::platform {

// Runs `work`; gives what it threw of type `Thrown`, or nothing when it
// ended normally. Anything else thrown goes on up.
template <typename Thrown, typename Work>
std::optional<Thrown> Caught(Work&& work) {
  try {
    std::forward<Work>(work)();
  } catch (const Thrown& thrown) {
    return thrown;
  }
  return std::nullopt;
}

// Runs `work`; gives whatever it threw, for another thread to throw again.
template <typename Work>
std::exception_ptr ThrownBy(Work&& work) noexcept {
  try {
    std::forward<Work>(work)();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace quipwell::platform
