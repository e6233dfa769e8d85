// Lines of a text file read through a small buffer, so that neither a huge
// file nor one huge line is ever held in memory whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "keeper/text_format.h"

namespace quipwell::keeper {

// One line as LineSource gives it: `bytes` without the line end, valid
// until the next line is asked for; `truncated` when the line was longer
// than the bound and only its start is kept.
struct LineView {
  long number = 0;  // from 1
  std::string_view bytes;
  bool truncated = false;
};

// stdio has no bounded line read that keeps zero bytes (fgets loses what
// follows one, getline has no bound), hence this small reader. A line that
// lies whole in the buffer is handed out where it lies; only one that
// runs over the end of a chunk is gathered in a string.
class LineSource {
 public:
  // Reads `fd` (not closed here) in chunks of `chunk` bytes; keeps at most
  // `max_line` bytes of a line and marks it truncated.
  explicit LineSource(int fd, std::size_t chunk = 64 * 1024, std::size_t max_line = kMaxLineBytes);

  // The next line, without its line end: LF, CR LF or a lone CR (old
  // Macintosh text); a last line without one counts.
  // False at the end of the file or when a read fails (then error() is the
  // errno).
  bool Next(LineView& line);
  int error() const { return error_; }
  // Reads no more than `bytes` from here on (a part of a larger file).
  void Limit(std::int64_t bytes) { remaining_ = bytes; }
  // Shows `observer` every chunk as it is read, before its lines are given.
  void Observe(std::function<void(const char* bytes, std::size_t size)> observer) { observer_ = std::move(observer); }

 private:
  bool Fill();

  int fd_;
  std::size_t max_line_;
  std::vector<char> buffer_;
  std::string gathered_;  // a line that runs over the end of a chunk
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  long number_ = 0;
  bool ended_ = false;
  bool after_cr_ = false;
  bool cr_in_chunk_ = true;  // the buffer may hold a CR
  int error_ = 0;
  std::int64_t remaining_ = -1;  // negative: to the end of the file
  std::function<void(const char*, std::size_t)> observer_;
};

}  // namespace quipwell::keeper
