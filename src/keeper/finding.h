// One thing the check has to say about a file, with what to do about it:
// what the check, its foresight of a user's access and the configuration
// command report.
#pragma once

#include <string>

namespace quipwell::keeper {

struct Finding {
  bool problem = false;  // false for a note that needs no action
  std::string file;      // the path as the user gave it
  std::string text;
};

}  // namespace quipwell::keeper
