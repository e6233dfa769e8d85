// The codes that the board's host, not quipwell, reads in text it shows:
// "|" with one or two digits (a colour), "|#" with a digit (another), and
// "|@", "|{" and "|[" (macros). In a thought or a setting they show as
// something else than they read.
#pragma once

#include <string>
#include <string_view>

namespace quipwell::keeper {

// The first such code in `text`, as it stands there ("|50", "|#3", "|@"),
// or "" when it holds none.
std::string FirstPipeCode(std::string_view text);

// The first such code in the lines of a record's 630 bytes, each line on
// its own as the menu shows it.
std::string FirstPipeCodeInRecord(const char* record);

}  // namespace quipwell::keeper
