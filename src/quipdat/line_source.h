// Lines of a text file read through a small buffer, so that neither a huge
// file nor one huge line is ever held in memory whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quipdat/text_format.h"

namespace quipwell::quipdat {

// stdio has no bounded line read that keeps zero bytes (fgets loses what
// follows one, getline has no bound), hence this small reader.
class LineSource {
 public:
  // Reads `fd` (not closed here) in chunks of `chunk` bytes; keeps at most
  // `max_line` bytes of a line and marks it truncated.
  explicit LineSource(int fd, std::size_t chunk = 64 * 1024, std::size_t max_line = kMaxLineBytes);

  // The next line, without its line end: LF, CR LF or a lone CR (old
  // Macintosh text); a last line without one counts.
  // False at the end of the file or when a read fails (then error() is the
  // errno).
  bool Next(SourceLine& line);
  int error() const { return error_; }
  // Reads no more than `bytes` from here on (a part of a larger file).
  void Limit(std::int64_t bytes) { remaining_ = bytes; }

 private:
  bool Fill();

  int fd_;
  std::size_t max_line_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  long number_ = 0;
  bool ended_ = false;
  bool after_cr_ = false;
  int error_ = 0;
  std::int64_t remaining_ = -1;  // negative: to the end of the file
};

}  // namespace quipwell::quipdat
