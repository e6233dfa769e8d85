#include "entry/key_reader.h"

#include <string>

namespace quipwell::entry {

KeyCode GetKey(console::Console& console) {
  for (;;) {
    const std::string key = console.PollKey();
    if (!key.empty()) {
      const auto first = static_cast<unsigned char>(key.front());
      if (first != 0) return static_cast<KeyCode>(first);
      // An extended key: code 0, then its scan code.
      return static_cast<KeyCode>(-static_cast<unsigned char>(key.back()));
    }
    // Sleeps in the kernel until the keyboard has something; ends the run
    // when no key can ever come.
    console.WaitForKey();
  }
}

}  // namespace quipwell::entry
