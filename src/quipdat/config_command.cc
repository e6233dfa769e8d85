// quipdat config: the six settings of QUIPWELL.CFG shown in UTF-8, and
// `config edit`, which opens them in the user's editor as UTF-8 and writes
// them back as code page 437 with CR LF, in one rewrite, every line after
// the sixth kept byte for byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/cp437.h"
#include "keeper/check.h"
#include "quipdat/command_line.h"
#include "quipdat/editor.h"
#include "quipdat/output.h"
#include "platform/quoting.h"
#include "keeper/text_format.h"

namespace quipwell::quipdat {

namespace {

using platform::File;

constexpr int kSettings = 6;
constexpr const char* kNames[kSettings] = {"Header line 1", "Header line 2", "Header bar",
                                           "Footer bar",    "Thought colour", "Trailer colour"};

// The configuration file's bytes split as quipwell reads them: the first
// six lines (CR or CR LF ends a line) and every byte after the sixth line
// end. A line feed inside a setting, which quipwell keeps as content, is
// noted: such a file is for fix-config first.
struct ConfigText {
  std::vector<std::string> lines;
  std::string rest;
  bool bare_line_feed = false;
};

ConfigText Split(const std::string& bytes) {
  ConfigText text;
  std::size_t at = 0;
  while (static_cast<int>(text.lines.size()) < kSettings && at < bytes.size()) {
    const std::size_t end = bytes.find('\r', at);
    std::string line = bytes.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (const auto mark = line.find('\x1a'); mark != std::string::npos) line.erase(mark);
    std::erase(line, '\0');
    if (line.find('\n') != std::string::npos) text.bare_line_feed = true;
    text.lines.push_back(std::move(line));
    at = end == std::string::npos ? bytes.size() : end + 1;
    if (end != std::string::npos && at < bytes.size() && bytes[at] == '\n') ++at;
  }
  text.rest = bytes.substr(std::min(at, bytes.size()));
  return text;
}

// The whole configuration file, or nullopt when there is none; a file that
// cannot be read ends the command.
std::optional<std::string> ReadConfigBytes(const std::string& path) {
  const int fd = platform::OpenNoStrangeLink(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  // The refusal names the configuration, not the collection.
  if (fd < 0) throw CollectionRefusal{path, ErrorText(errno)};
  File file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) throw CollectionRefusal{path, "not a regular file"};
  std::string bytes;
  char buffer[4096];
  for (std::size_t got; (got = platform::ReadUpTo(file, buffer, sizeof buffer, platform::FileKind::Text)) > 0;) {
    bytes.append(buffer, got);
  }
  return bytes;
}

// The settings as they stand, or the defaults quipwell would write.
ConfigText Current(const CollectionPaths& paths, bool& from_file) {
  const std::optional<std::string> bytes = ReadConfigBytes(paths.config);
  from_file = bytes.has_value() && !bytes->empty();
  return Split(from_file ? *bytes : config::DefaultConfigText());
}

std::string Hex(unsigned byte) {
  char text[8];
  std::snprintf(text, sizeof text, "%02Xh", byte);
  return text;
}

// One edited line back in code page 437, or why it cannot be.
std::optional<std::string> ToCp437(std::string_view utf8, std::string& why) {
  std::string out;
  platform::Utf8Decoder decoder;
  long column = 1;
  for (const char c : utf8) {
    const platform::Utf8Decoder::Result result = decoder.Feed(static_cast<std::uint8_t>(c));
    if (result.status == platform::Utf8Decoder::Status::Pending) continue;
    if (result.status != platform::Utf8Decoder::Status::Character) {
      why = "invalid UTF-8 at column " + std::to_string(column);
      return std::nullopt;
    }
    // As import refuses them: control characters, and characters that code
    // page 437 keeps in bytes 1-31, which are control codes in the menu
    // file. Only the heart code (byte 03h) is a setting's own, and only with
    // its colour character after it.
    if (result.character < 0x20 || result.character == 0x7F) {
      why = "control character " + platform::NamedCodePoint(result.character) + " at column " + std::to_string(column) +
            " cannot be stored";
      return std::nullopt;
    }
    const std::optional<std::uint8_t> byte = platform::UnicodeToCp437(result.character);
    if (byte && *byte > 0 && *byte < 0x20 && *byte != 0x03) {
      why = DescribeCharacter(result.character) + " at column " + std::to_string(column) + " would be stored as byte " +
            Hex(*byte) + ", a control code in the menu file";
      return std::nullopt;
    }
    if (!byte || *byte == '\r' || *byte == '\n' || *byte == 0x1A || *byte == 0) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(result.character));
      why = std::string(code) + " at column " + std::to_string(column) + " cannot be stored in QUIPWELL.CFG";
      return std::nullopt;
    }
    out += static_cast<char>(*byte);
    ++column;
  }
  if (decoder.Pending()) {
    why = "invalid UTF-8 at column " + std::to_string(column);
    return std::nullopt;
  }
  if (const std::string problem = SettingControlProblem(out); !problem.empty()) {
    why = problem;
    return std::nullopt;
  }
  return out;
}

int ShowConfig(const CollectionPaths& paths) {
  bool from_file = false;
  const ConfigText text = Current(paths, from_file);
  std::string out = platform::QuoteName(paths.config) + " (code page 437 shown in UTF-8; \u2665 and a character are a heart "
                                               "code and its colour):\n";
  bool broken = false;
  if (!from_file) {
    // No settings to show: what quipwell itself makes of the name now,
    // with the defaults it writes where it writes them.
    struct stat info {};
    out = platform::QuoteName(paths.config) + (::stat(paths.config.c_str(), &info) == 0 ? " is empty" : " is missing") +
          "; quipwell writes these defaults on its next run:\n";
    for (const Finding& finding : CheckConfigFile(paths)) {
      if (!finding.problem) continue;
      broken = true;
      out = platform::QuoteName(paths.config) + ": " + finding.text + " The default settings:\n";
    }
  }
  for (int k = 0; k < kSettings; ++k) {
    const std::string value = k < static_cast<int>(text.lines.size()) ? text.lines[k] : "";
    std::string setting = std::string(kNames[k]) + ":";
    setting.resize(16, ' ');
    out += setting + platform::Cp437ToUtf8(value) + "\n";
  }
  Out(out);
  if (static_cast<int>(text.lines.size()) < kSettings) {
    Error(platform::QuoteName(paths.config) + ": holds " + Plural(static_cast<std::int64_t>(text.lines.size()), "line") +
          "; quipwell needs six (quipdat check tells more)");
    return kExitProblem;
  }
  return broken ? kExitProblem : kExitOk;
}

// Writes `after` as the configuration file under the collection's lock,
// unless it changed from `before` while it was edited.
int WriteSettings(const CollectionPaths& paths, const std::optional<std::string>& before, const std::string& after,
                  Ending& ending) {
  ending.file = paths.config;
  const platform::WriterLock lock = LockCollection(paths.data, platform::LockPurpose::Collection);
  const std::optional<std::string> now = ReadConfigBytes(paths.config);
  if (now != before) {
    throw CollectionRefusal{"", platform::QuoteName(paths.config) + " changed while it was edited (another program wrote it)"};
  }
  std::optional<File> old;
  if (now) old = File(platform::OpenNoStrangeLink(paths.config.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
  const ReplaceOutcome outcome =
      ReplaceFile(paths.config, old && old->is_open() ? &*old : nullptr, [&](const File& replacement) {
        platform::WriteAll(replacement, after.data(), after.size(), platform::FileKind::Text);
      });
  Out("Wrote the six settings to " + platform::QuoteName(paths.config) + ".\n");
  Warning(paths.config, outcome.warning);
  return kExitOk;
}

int EditConfig(const CollectionPaths& paths, Ending& ending) {
  bool from_file = false;
  std::optional<std::string> before = ReadConfigBytes(paths.config);
  const ConfigText text = Current(paths, from_file);
  if (text.bare_line_feed) {
    Error(platform::QuoteName(paths.config) + ": a setting holds a bare line feed; run quipdat fix-config first; nothing changed");
    return kExitProblem;
  }
  std::string utf8;
  for (int k = 0; k < kSettings; ++k) {
    utf8 += platform::Cp437ToUtf8(k < static_cast<int>(text.lines.size()) ? text.lines[k] : "") + "\n";
  }
  const EditFile file(utf8);
  if (!file.error().empty()) {
    Error(file.error() + "; nothing changed");
    return kExitProblem;
  }
  for (;;) {
    if (const std::string failed = RunEditor(file.path()); !failed.empty()) {
      Error(failed + "; nothing changed");
      return kExitProblem;
    }
    std::string edited;
    std::string why;
    if (!ReadEdited(file.path(), edited, why)) {
      Error(why + "; nothing changed");
      return kExitProblem;
    }
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < edited.size()) {
      const std::size_t end = edited.find('\n', at);
      std::string line = edited.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (line.ends_with('\r')) line.pop_back();
      lines.push_back(std::move(line));
      at = end == std::string::npos ? edited.size() : end + 1;
    }
    std::string cp437;
    if (static_cast<int>(lines.size()) != kSettings) {
      why = "the text has " + Plural(static_cast<std::int64_t>(lines.size()), "line") + "; the settings are six";
    } else {
      for (int k = 0; k < kSettings && why.empty(); ++k) {
        std::string line_why;
        const std::optional<std::string> stored = ToCp437(lines[k], line_why);
        if (stored && stored->empty() && (k == 4 || k == 5)) {
          // The heart code before each line would take the line's first
          // character as its colour.
          why = "line " + std::to_string(k + 1) + ": the " + (k == 4 ? "thought" : "trailer") +
                " colour is empty; the heart code before each line would take the line's first character as its "
                "colour (give one character, such as U)";
        } else if (stored) {
          cp437 += *stored + "\r\n";
        } else {
          why = "line " + std::to_string(k + 1) + ": " + line_why;
        }
      }
    }
    if (why.empty()) {
      const std::string after = cp437 + text.rest;
      if (from_file && before && after == *before) {
        Out(platform::QuoteName(paths.config) + " is unchanged; nothing was written.\n");
        return kExitOk;
      }
      return WriteSettings(paths, before, after, ending);
    }
    Diagnostic(platform::QuoteName(file.path()) + ": " + why);
    if (!AskAgain()) {
      Error("nothing changed");
      return kExitProblem;
    }
  }
}

}  // namespace

int Config(const Options& options, const CollectionPaths& paths, Ending& ending) {
  if (options.operands.size() == 1) return ShowConfig(paths);
  if (options.operands.size() == 2 && options.operands[1] == "edit") return EditConfig(paths, ending);
  throw UsageError{"config takes nothing, or 'edit'"};
}

}  // namespace quipwell::quipdat
