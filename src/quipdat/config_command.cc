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
#include "keeper/rewrite.h"
#include "keeper/settings_file.h"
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

// The configuration file as it stands: its settings as quipwell reads
// them (keeper/settings_file.h), or, where it is missing or empty, the
// defaults that quipwell would write and the lines after them.
struct Standing {
  std::optional<File> file;     // the file, open; none when it is missing
  DataIdentity identity;        // of the open file
  SettingsRead read;
  bool from_file = false;       // the settings are the file's: it holds bytes
  std::string rest;             // after the defaults' six lines, when they stand in
};

// The defaults, read as their file would be read.
void StandInDefaults(Standing& standing) {
  const config::ConfigLines defaults = config::DefaultConfig();
  standing.read.lines = {defaults.HeaderLine1, defaults.HeaderLine2,  defaults.HeaderBar,
                         defaults.FooterBar,   defaults.ThoughtColor, defaults.TrailerColor};
  std::string text = config::DefaultConfigText();
  std::size_t at = 0;
  for (int k = 0; k < kSettings; ++k) at = text.find("\r\n", at) + 2;
  standing.rest = text.substr(at);
}

// A file that cannot be read ends the command; the refusal names the
// configuration, not the collection.
Standing Current(const CollectionPaths& paths) {
  Standing standing;
  const int fd = platform::OpenNoStrangeLink(paths.config.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0 && errno != ENOENT) throw CollectionRefusal{paths.config, ErrorText(errno)};
  if (fd >= 0) {
    File file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) throw CollectionRefusal{paths.config, "not a regular file"};
    standing.identity = IdentityOf(file);
    standing.from_file = info.st_size > 0;
    if (standing.from_file) standing.read = ReadSettings(file);
    standing.file = std::move(file);
  }
  if (!standing.from_file) StandInDefaults(standing);
  return standing;
}

// Why quipwell cannot take the file's settings as they are, for the
// commands that show and edit them.
std::string OverLong(const CollectionPaths& paths, int number) {
  return platform::QuoteName(paths.config) + ": setting " + std::to_string(number) +
         " is longer than 1 MiB, the most quipwell holds in a text (quipdat check tells more)";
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
  const Standing standing = Current(paths);
  const bool from_file = standing.from_file;
  const std::vector<std::string>& lines = standing.read.lines;
  if (standing.read.over_long != 0) {
    Error(OverLong(paths, standing.read.over_long));
    return kExitProblem;
  }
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
    const std::string value = k < static_cast<int>(lines.size()) ? lines[k] : "";
    std::string setting = std::string(kNames[k]) + ":";
    setting.resize(16, ' ');
    out += setting + platform::Cp437ToUtf8(value) + "\n";
  }
  Out(out);
  if (static_cast<int>(lines.size()) < kSettings) {
    Error(platform::QuoteName(paths.config) + ": holds " + Plural(static_cast<std::int64_t>(lines.size()), "line") +
          "; quipwell needs six (quipdat check tells more)");
    return kExitProblem;
  }
  return broken ? kExitProblem : kExitOk;
}

// Writes the six settings `head` (each with its CR LF) and what followed the
// settings in `before` as the configuration file, under the collection's
// lock, unless it changed from `before` while it was edited.
int WriteSettings(const CollectionPaths& paths, const Standing& before, const std::string& head, Ending& ending) {
  ending.file = paths.config;
  const platform::WriterLock lock = LockCollection(paths.data, platform::LockPurpose::Collection);
  const int fd = platform::OpenNoStrangeLink(paths.config.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0 && errno != ENOENT) throw CollectionRefusal{paths.config, ErrorText(errno)};
  const File now(fd);
  if (now.is_open() != before.file.has_value() || (now.is_open() && IdentityOf(now) != before.identity)) {
    throw CollectionRefusal{"", platform::QuoteName(paths.config) + " changed while it was edited (another program wrote it)"};
  }
  const ReplaceOutcome outcome =
      ReplaceFile(paths.config, now.is_open() ? &now : nullptr, [&](const File& replacement) {
        platform::WriteAll(replacement, head.data(), head.size(), platform::FileKind::Text);
        if (before.from_file) {
          CopyRest(now, before.read.rest, replacement, static_cast<std::int64_t>(head.size()));
        } else {
          platform::WriteAll(replacement, before.rest.data(), before.rest.size(), platform::FileKind::Text);
        }
      });
  Out("Wrote the six settings to " + platform::QuoteName(paths.config) + ".\n");
  Warning(paths.config, outcome.warning);
  return kExitOk;
}

// The six settings of the edited text, in code page 437 and each ended by
// CR LF; empty, with `why`, when the text is not six settings.
std::string SettingsOfEdited(const std::string& edited, std::string& why) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < edited.size()) {
    const std::size_t end = edited.find('\n', at);
    std::string line = edited.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    at = end == std::string::npos ? edited.size() : end + 1;
  }
  if (static_cast<int>(lines.size()) != kSettings) {
    why = "the text has " + Plural(static_cast<std::int64_t>(lines.size()), "line") + "; the settings are six";
    return "";
  }
  std::string cp437;
  for (int k = 0; k < kSettings; ++k) {
    std::string line_why;
    const std::optional<std::string> stored = ToCp437(lines[k], line_why);
    if (stored && stored->empty() && (k == 4 || k == 5)) {
      // The heart code before each line would take the line's first
      // character as its colour.
      why = "line " + std::to_string(k + 1) + ": the " + (k == 4 ? "thought" : "trailer") +
            " colour is empty; the heart code before each line would take the line's first character as its "
            "colour (give one character, such as U)";
      return "";
    }
    if (!stored) {
      why = "line " + std::to_string(k + 1) + ": " + line_why;
      return "";
    }
    cp437 += *stored + "\r\n";
  }
  return cp437;
}

int EditConfig(const CollectionPaths& paths, Ending& ending) {
  const Standing before = Current(paths);
  const std::vector<std::string>& lines_before = before.read.lines;
  if (before.read.over_long != 0) {
    Error(OverLong(paths, before.read.over_long) + "; nothing changed");
    return kExitProblem;
  }
  if (before.read.line_feed) {
    Error(platform::QuoteName(paths.config) + ": a setting holds a bare line feed; run quipdat fix-config first; nothing changed");
    return kExitProblem;
  }
  std::string utf8;
  for (int k = 0; k < kSettings; ++k) {
    utf8 += platform::Cp437ToUtf8(k < static_cast<int>(lines_before.size()) ? lines_before[k] : "") + "\n";
  }
  const std::string subject = platform::QuoteName(paths.config);
  return EditUntilTaken(subject, utf8, [&](const File& edited) -> std::optional<int> {
    std::string read;
    std::string why;
    if (!ReadEdited(edited, read, why)) {
      Error(subject + ": " + why + "; nothing changed");
      return kExitProblem;
    }
    const std::string cp437 = SettingsOfEdited(read, why);
    if (!why.empty()) {
      Diagnostic(subject + ": " + why);
      return std::nullopt;
    }
    // The file as it was when it was written as it would be written now.
    std::string head_before;
    for (const std::string& line : lines_before) head_before += line + "\r\n";
    if (before.from_file && before.read.plain && cp437 == head_before) {
      Out(platform::QuoteName(paths.config) + " is unchanged; nothing was written.\n");
      return kExitOk;
    }
    return WriteSettings(paths, before, cp437, ending);
  });
}

}  // namespace

int Config(const Options& options, const CollectionPaths& paths, Ending& ending) {
  if (options.operands.size() == 1) return ShowConfig(paths);
  if (options.operands.size() == 2 && options.operands[1] == "edit") return EditConfig(paths, ending);
  throw UsageError{"config takes nothing, or 'edit'"};
}

}  // namespace quipwell::quipdat
