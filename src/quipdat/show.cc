// quipdat show N...: thoughts as the menu shows them, centred behind the
// heart code of the thought colour.
#include <fcntl.h>

#include <cstdio>
#include <string>

#include "config/config.h"
#include "platform/file_size.h"
#include "menu/menu_writer.h"
#include "platform/cp437.h"
#include "quipdat/command_line.h"

namespace quipwell::quipdat {

namespace {

// The heart-code colour of thought lines: from the configuration file, or
// the default that quipwell would write when there is none.
std::string ThoughtColor(const CollectionPaths& paths, Ending& ending) {
  if (platform::FileSize(paths.config.c_str()) > 0) {
    const Ending before = ending;
    ending.file = paths.config;
    ending.not_done = "quipdat check tells more";
    config::ConfigLines config;
    // Around its holes: a large sparse file is read at once.
    config::ReadConfig(platform::Open(paths.config.c_str(), O_RDONLY, platform::FileKind::Text), config,
                       /*skip_holes=*/true);
    ending = before;
    return config.ThoughtColor;
  }
  return config::DefaultConfig().ThoughtColor;
}

}  // namespace

int Show(const Options& options, const CollectionPaths& paths, Ending& ending) {
  const std::vector<ThoughtRange> ranges = NumberOperands(options);
  platform::File data = OpenData(paths);
  const std::int64_t count = FileBytes(data) / store::kRecordSize;
  RequireAllThere(ranges, count, paths, ending);
  const std::string color = ThoughtColor(paths, ending);
  const std::vector<ThoughtRange> merged = Merged(ranges);
  const bool several = CountOf(merged) > 1;
  store::ThoughtFile thoughts{std::move(data)};
  store::ThoughtRecord record;
  for (const ThoughtRange& range : merged) {
    for (std::int64_t n = range.first; n <= range.last; ++n) {
      // Several thoughts each get their number above them.
      if (several) Out((n == merged.front().first ? "" : "\n") + std::string("[") + std::to_string(n) + "]\n");
      // Unlike quipwell, which shows a record cut short as blanks, a
      // thought that is no longer there is an error.
      const std::size_t got = platform::ReadAt(thoughts.file, record.bytes.data(), record.bytes.size(),
                                               (n - 1) * store::kRecordSize, platform::FileKind::Record);
      if (got < record.bytes.size()) {
        throw CollectionRefusal{paths.data, "shrank from " + std::to_string(count) + " to " +
                                                std::to_string(FileBytes(thoughts.file) / store::kRecordSize) +
                                                " thoughts while it was read"};
      }
      // The lines as the menu file has them, each shown with this system's
      // line end and its code page 437 bytes as their glyphs.
      std::string menu_lines;
      menu::AppendThoughtLines(menu_lines, color, record);
      for (std::size_t at = 0, end; (end = menu_lines.find("\r\n", at)) != std::string::npos; at = end + 2) {
        Out(platform::Cp437ToUtf8(std::string_view(menu_lines).substr(at, end - at)) + "\n");
      }
    }
  }
  return kExitOk;
}

}  // namespace quipwell::quipdat
