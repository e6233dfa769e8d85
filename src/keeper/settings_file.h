// QUIPWELL.CFG as the keeper reads and rewrites it: the six settings as
// quipwell's own reader gives them, never more than six lines of at most
// the 1 MiB of a text each, and what follows them passed on piece by piece,
// its holes passed over, never held whole. A sparse file of any size is
// read in the time its data takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"

namespace quipwell::keeper {

// The settings at the start of the configuration file.
struct SettingsRead {
  std::vector<std::string> lines;  // the settings read, at most six
  // The number (1 to 6) of a line longer than a text may be, where the
  // reading stopped: quipwell stops there with "Out of string space". 0
  // for none.
  int over_long = 0;
  bool line_feed = false;  // a setting holds a line feed, which quipwell keeps as content
  std::int64_t rest = 0;   // where the bytes after the last line read (and its line end) begin
  // Six lines, and the bytes before `rest` are exactly they, each followed
  // by CR LF: a file written the way a rewrite writes it.
  bool plain = false;
};

// Reads the settings of `file`, a regular file open at its start. A read
// that fails ends the command through Fail().
SettingsRead ReadSettings(const platform::File& file);

// The most that ForEachPiece hands on at once.
inline constexpr std::size_t kPieceBytes = 64 * 1024;

// Calls `piece` with the data of `file` from `offset` to its end, in order,
// in pieces of at most kPieceBytes, each with its offset; holes are passed
// over, so the bytes between two pieces (or after the last) read as zero
// bytes. Gives the size of the file.
std::int64_t ForEachPiece(const platform::File& file, std::int64_t offset,
                          const std::function<void(std::int64_t at, std::string_view bytes)>& piece);

// Makes `file`, written with holes left, end at `size` (a hole at the end
// has no piece that makes it).
void EndAt(const platform::File& file, std::int64_t size);

// Copies the bytes of `from` at `offset` and after into `to` at `at` and
// after, holes left as holes, and makes `to` end where the copy ends.
void CopyRest(const platform::File& from, std::int64_t offset, const platform::File& to, std::int64_t at);

}  // namespace quipwell::keeper
