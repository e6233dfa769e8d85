/*
 * Fill reads one chunk into buffer_, and Next cuts lines from the unread span between begin_ and
 * end_, calling Fill again whenever that span is empty. A line end found in the same chunk as the
 * line's start gives a view into the buffer; otherwise the pieces are joined in gathered_. The
 * flag for a CR just passed and the line count carry over from call to call.
 */
#include "keeper/line_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quipwell::keeper {

LineSource::LineSource(int fd, std::size_t chunk, std::size_t max_line)
    : fd_(fd), max_line_(max_line), buffer_(chunk) {}

bool LineSource::Fill() {
  if (ended_) return false;
  for (;;) {
    std::size_t want = buffer_.size();
    if (remaining_ >= 0 && static_cast<std::uint64_t>(remaining_) < want) want = static_cast<std::size_t>(remaining_);
    if (want == 0) {
      ended_ = true;
      return false;
    }
    const ssize_t got = ::read(fd_, buffer_.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error_ = errno;
    if (got <= 0) {
      ended_ = true;
      return false;
    }
    // A read never returns more than was asked for, so this stops at 0 and cannot turn negative,
    // which would mean no limit.
    if (remaining_ >= 0) remaining_ -= got;
    if (observer_) observer_(buffer_.data(), static_cast<std::size_t>(got));
    // Most text has no CR at all: then no line needs to be searched for one.
    cr_in_chunk_ = std::memchr(buffer_.data(), '\r', static_cast<std::size_t>(got)) != nullptr;
    begin_ = 0;
    end_ = static_cast<std::size_t>(got);
    return true;
  }
}

bool LineSource::Next(LineView& line) {
  gathered_.clear();
  line.truncated = false;
  bool any = false;
  bool gathering = false;
  const auto gather = [&](const char* from, const char* to) {
    const std::size_t room = max_line_ - gathered_.size();
    const auto size = static_cast<std::size_t>(to - from);
    gathered_.append(from, std::min(size, room));
    if (size > room) line.truncated = true;
  };
  for (;;) {
    if (begin_ == end_ && !Fill()) {
      // A read error drops the line gathered so far, while a plain end of file still hands it out.
      // After "a\r\n" the skipped LF leaves `any` false, so no empty line follows.
      if (!any || error_ != 0) return false;
      line.number = ++number_;
      line.bytes = gathered_;
      return true;
    }
    // The line feed of a CR LF pair whose CR ended the last line.
    if (after_cr_) {
      after_cr_ = false;
      if (buffer_[begin_] == '\n') {
        ++begin_;
        continue;
      }
    }
    any = true;
    const char* start = buffer_.data() + begin_;
    const char* stop = buffer_.data() + end_;
    // The first LF, then a CR before it (memchr twice beats one look at
    // every byte for both).
    const char* end = static_cast<const char*>(std::memchr(start, '\n', static_cast<std::size_t>(stop - start)));
    if (end == nullptr) end = stop;
    if (cr_in_chunk_) {
      if (const void* cr = std::memchr(start, '\r', static_cast<std::size_t>(end - start))) {
        end = static_cast<const char*>(cr);
      }
    }
    // With chunks of 4 bytes and a bound of 5, "abcdef\n" gathers "abcd" here, then only "e" of
    // "ef" below, and is marked truncated.
    if (end == stop) {
      gather(start, end);
      gathering = true;
      begin_ = end_;
      continue;
    }
    // Only noted here, because the LF that may follow can lie in a chunk not read yet.
    after_cr_ = *end == '\r';
    begin_ = static_cast<std::size_t>(end - buffer_.data()) + 1;
    line.number = ++number_;
    if (gathering) {
      gather(start, end);
      line.bytes = gathered_;
    } else {
      const auto size = static_cast<std::size_t>(end - start);
      line.truncated = size > max_line_;
      line.bytes = std::string_view(start, std::min(size, max_line_));
    }
    return true;
  }
}

}  // namespace quipwell::keeper
