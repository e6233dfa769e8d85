// The normal run: the screen summary and QUIPWELL.MNU, the centred menu
// file with heart codes that the host shows its callers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "console/console.h"
#include "config/config.h"
#include "platform/file.h"
#include "store/thought_store.h"

namespace quipwell::menu {

inline constexpr const char* kMenuFileName = "QUIPWELL.MNU";

// The most a menu file holds, so that a reader knows where one ends: 19
// lines (two headers, the bars, the blanks, nine lines of a thought and the
// two trailers), each at most 1 MiB and 80 bytes: a text of at most the
// 1 MiB a setting or a heart-coded line may hold, its centring blanks (none
// for a text of 80 or more) and its line end.
inline constexpr int kMenuLines = 19;
inline constexpr std::size_t kMaxMenuLineBytes = platform::kMaxTextBytes + 80;

// Picks a thought of `thoughts` (the data file, open for reading), shows
// the summary and puts the new menu file in place of the old one.
void MakeMenu(console::Console& console, const config::ConfigLines& config, store::ThoughtFile thoughts);

// (80 - length) / 2 - 1 spaces before the text, never fewer than 0.
int CenterPad(std::size_t length);

// Appends one centred line, CR LF ended, to `out`.
void CenterMenuLine(std::string& out, std::string_view text);

// Appends the menu's lines of the thought in `record`: each non-empty line,
// after a heart code in `thought_color` (upper-cased), centred and CR LF
// ended.
void AppendThoughtLines(std::string& out, std::string_view thought_color, const store::ThoughtRecord& record);

// Prints one centred line at the cursor, with line end.
void CenterScreenLine(console::Console& console, std::string_view text);

// The decimal digits of n, no sign or blank.
std::string NumText(std::int64_t n);

}  // namespace quipwell::menu
