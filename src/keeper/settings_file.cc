#include "keeper/settings_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "config/config.h"
#include "platform/caught.h"
#include "platform/failure.h"

namespace quipwell::keeper {

namespace {

constexpr int kSettingLines = 6;

}  // namespace

SettingsRead ReadSettings(const platform::File& file) {
  SettingsRead read;
  config::LineReader reader(file, /*skip_holes=*/true);
  std::size_t plain_bytes = 0;
  while (static_cast<int>(read.lines.size()) < kSettingLines && !reader.AtEnd()) {
    std::string line;
    // The reader stops a line at the most a text holds, as quipwell does;
    // any other failure (a read error) ends the command.
    const std::optional<FatalFailure> failure = platform::Caught<FatalFailure>([&] { line = reader.ReadLine(); });
    if (failure && failure->failure == Failure::OutOfStringSpace) {
      read.over_long = static_cast<int>(read.lines.size()) + 1;
      break;
    }
    if (failure) throw *failure;
    if (line.find('\n') != std::string::npos) read.line_feed = true;
    plain_bytes += line.size() + 2;
    read.lines.push_back(std::move(line));
  }
  read.rest = reader.Offset();
  if (read.lines.size() == kSettingLines && read.rest == static_cast<std::int64_t>(plain_bytes)) {
    // As many bytes as the lines and their line ends: whether they are
    // those (not a dropped zero byte where a LF should be) is read again,
    // at most six texts.
    std::string plain;
    for (const std::string& line : read.lines) plain += line + "\r\n";
    std::string head(plain.size(), '\0');
    head.resize(platform::ReadAt(file, head.data(), head.size(), 0, platform::FileKind::Text));
    read.plain = head == plain;
  }
  return read;
}

std::int64_t ForEachPiece(const platform::File& file, std::int64_t offset,
                          const std::function<void(std::int64_t at, std::string_view bytes)>& piece) {
  std::string buffer(kPieceBytes, '\0');
  bool holes_known = true;
  std::int64_t data_end = -1;  // where the stretch of data being read ends; -1 not known
  for (std::int64_t at = offset;;) {
    if (holes_known && (data_end < 0 || at >= data_end)) {
      const off_t data = ::lseek(file.fd(), static_cast<off_t>(at), SEEK_DATA);
      if (data < 0 && errno == ENXIO) break;  // a hole to the end, or the end
      if (data < 0) {
        // A file system that cannot tell: everything is read.
        holes_known = false;
        data_end = -1;
      } else {
        at = data;
        const off_t hole = ::lseek(file.fd(), data, SEEK_HOLE);
        data_end = hole > data ? hole : -1;
      }
    }
    std::size_t want = buffer.size();
    if (data_end > at) want = static_cast<std::size_t>(std::min<std::int64_t>(data_end - at, kPieceBytes));
    const std::size_t got = platform::ReadAt(file, buffer.data(), want, at, platform::FileKind::Text);
    if (got == 0) break;
    piece(at, std::string_view(buffer.data(), got));
    at += static_cast<std::int64_t>(got);
    if (got < want) break;
  }
  return platform::SizeOf(file, platform::FileKind::Text);
}

void CopyRest(const platform::File& from, std::int64_t offset, const platform::File& to, std::int64_t at) {
  const std::int64_t shift = at - offset;
  const std::int64_t size = ForEachPiece(from, offset, [&](std::int64_t where, std::string_view bytes) {
    platform::WriteAt(to, bytes.data(), bytes.size(), where + shift, platform::FileKind::Text);
  });
  EndAt(to, std::max(size, offset) + shift);
}

void EndAt(const platform::File& file, std::int64_t size) {
  if (::ftruncate(file.fd(), static_cast<off_t>(size)) != 0) {
    platform::FailWithErrno(errno, platform::FileOp::Write, platform::FileKind::Text, "");
  }
}

}  // namespace quipwell::keeper
