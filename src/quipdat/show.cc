// quipdat show N...: thoughts as the menu shows them, centred behind the
// heart code of the thought colour.
#include <cstdio>
#include <string>

#include "config/config.h"
#include "platform/file_size.h"
#include "menu/menu_writer.h"
#include "platform/cp437.h"
#include "quipdat/command_line.h"
#include "quipdat/commands.h"

namespace quipwell::quipdat {

namespace {

// The heart-code colour of thought lines: from the configuration file, or
// the default that quipwell would write when there is none.
std::optional<std::string> ThoughtColor(const CollectionPaths& paths) {
  if (platform::FileSize(paths.config.c_str()) > 0) {
    try {
      config::ConfigLines config;
      config::LoadConfig(config, paths.config.c_str());
      return config.ThoughtColor;
    } catch (const FatalFailure& failure) {
      Error(Failed(paths.config, failure) + " (quipdat check tells more)");
      return std::nullopt;
    }
  }
  return config::DefaultConfig().ThoughtColor;
}

}  // namespace

int Show(const Options& options, const CollectionPaths& paths) {
  const std::vector<ThoughtRange> ranges = NumberOperands(options, "show");
  std::optional<platform::File> data = OpenData(paths);
  if (!data) return kExitProblem;
  const std::int64_t count = FileBytes(*data) / store::kRecordSize;
  if (!AllThere(ranges, count, paths)) return kExitProblem;
  std::optional<std::string> color = ThoughtColor(paths);
  if (!color) return kExitProblem;
  for (char& c : *color) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const std::vector<ThoughtRange> merged = Merged(ranges);
  const bool several = CountOf(merged) > 1;
  store::ThoughtFile thoughts{std::move(*data)};
  store::ThoughtRecord record;
  for (const ThoughtRange& range : merged) {
    for (std::int64_t n = range.first; n <= range.last; ++n) {
      // Several thoughts each get their number above them.
      if (several) Out((n == merged.front().first ? "" : "\n") + std::string("[") + std::to_string(n) + "]\n");
      store::ReadRecord(thoughts, n, record);
      for (int k = 1; k <= store::kLinesPerRecord; ++k) {
        const std::string text = store::LineText(record, k);
        if (text.empty()) continue;
        const std::string line = "\x03" + *color + text;
        Out(std::string(static_cast<std::size_t>(menu::CenterPad(line.size())), ' ') + platform::Cp437ToUtf8(line) +
            "\n");
      }
    }
  }
  return kExitOk;
}

}  // namespace quipwell::quipdat
