// Every name and operand the programs repeat reaches the terminal in a form
// it neither acts on nor shows as other text: a file name, a -d board, an
// operand or option a usage error repeats, edit's private file and the
// editor's command, each given an escape sequence, an OSC sequence, a C1
// control (as UTF-8 and as a lone byte) and a right-to-left override.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/pty_harness.h"

namespace quipwell::e2e {
namespace {

std::string Hex(unsigned value, int digits) {
  char text[12];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

// The first thing in `text` that a terminal would act on or show as other
// text, described, or "" when there is none: a control byte other than the
// line feed, DEL, a byte that is not part of shortest-form UTF-8, a C1
// control, a bidi control or a zero-width character. Decoded here on its
// own, so that the programs' quoting is not its own judge.
std::string FirstRawCharacter(std::string_view text) {
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80             ? 1
                               : (lead & 0xE0) == 0xC0 ? 2
                               : (lead & 0xF0) == 0xE0 ? 3
                               : (lead & 0xF8) == 0xF0 ? 4
                                                       : 0;
    bool valid = length != 0 && at + length <= text.size();
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; valid && i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      valid = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    if (!valid || c < kLeast[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      return "the byte " + Hex(lead, 2) + "h at " + std::to_string(at);
    }
    const bool hidden = (c < 0x20 && c != '\n') || (c >= 0x7F && c < 0xA0) || c == 0x061C ||
                        (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
                        (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
    if (hidden) return "U+" + Hex(static_cast<unsigned>(c), 4) + " at " + std::to_string(at);
    at += length;
  }
  return "";
}

TEST(ShownNamesTest, TheOracleFindsWhatATerminalWouldActOn) {
  EXPECT_EQ(FirstRawCharacter("plain caf\xC3\xA9 \xE2\x99\xA5 $'\\e[31m'\n"), "");
  EXPECT_EQ(FirstRawCharacter("a\x1b[31m"), "U+001B at 1");
  EXPECT_EQ(FirstRawCharacter("a\xC2\x9B"), "U+009B at 1");
  EXPECT_EQ(FirstRawCharacter("a\x9B"), "the byte 9Bh at 1");
  EXPECT_EQ(FirstRawCharacter("a\xE2\x80\xAE"), "U+202E at 1");
  EXPECT_EQ(FirstRawCharacter("a\xC0\xAF"), "the byte C0h at 1");
  EXPECT_EQ(FirstRawCharacter("a\t"), "U+0009 at 1");
}

struct Hostile {
  const char* what;
  std::string bytes;
  std::string escaped;  // as the shell's $'...' form writes it
};

const Hostile kHostile[] = {
    {"ESC", "\x1b[31m", "\\e[31m"},
    {"an OSC sequence", "\x1b]0;X\a", "\\e]0;X\\a"},
    {"U+009B as UTF-8", "\xC2\x9B" "2J", "\\u009B2J"},
    {"the byte 9Bh", "\x9B" "2J", "\\x9B2J"},
    {"U+202E", "\xE2\x80\xAE" "txt", "\\u202Etxt"},
};

// One place that prints a name or an operand: the run that gets there with
// the hostile text `h` in the name or operand it gives (making what it
// needs in the board `dir`, which holds two thoughts), how it ends, and
// whether its message repeats that name (so its escaped form is seen).
struct Place {
  const char* what;
  std::function<RunOptions(const TempDir& dir, const std::string& h)> run;
  int status;
  bool repeated = true;
  bool needs_root = false;
};

RunOptions Quipdat(const TempDir& dir, std::vector<std::string> args, std::vector<std::string> environment = {}) {
  return {.binary = QUIPDAT_BINARY, .args = std::move(args), .directory = dir.path(),
          .environment = std::move(environment)};
}

// An operand in the given place of a command, repeated by its usage error
// or not.
Place Operand(const char* what, std::vector<std::string> before, bool repeated = false, int status = 2) {
  return {what,
          [before](const TempDir& dir, const std::string& h) {
            std::vector<std::string> args = before;
            args.push_back(h);
            return Quipdat(dir, args);
          },
          status, repeated};
}

// A board named after `h` whose thoughts anyone may change, in a directory
// only its owner, root, may write.
std::string UnwritableBoard(const TempDir& dir, const std::string& h) {
  dir.OpenToEveryone();
  const std::string board = dir.MakeDirectory(h + "board");
  dir.Write(h + "board/QUIPWELL.DAT", *dir.Read("QUIPWELL.DAT"));
  EXPECT_EQ(::chmod(board.c_str(), 0755), 0);
  EXPECT_EQ(::chmod((board + "/QUIPWELL.DAT").c_str(), 0666), 0);
  return board;
}

std::vector<Place> Places() {
  std::vector<Place> places = {
      Operand("show's thought number", {"show"}, true),
      Operand("remove's thought number", {"remove"}, true),
      Operand("edit's thought number", {"edit"}, true),
      {"replace's thought number", [](const TempDir& dir, const std::string& h) {
         return Quipdat(dir, {"replace", h, "x.txt"});
       }, 2},
      {"find's pattern", [](const TempDir& dir, const std::string& h) {
         return Quipdat(dir, {"find", "--", "(" + h});
       }, 2, false},
      Operand("config's operand", {"config"}),
      Operand("add's line", {"add"}, false, 1),
      Operand("an unknown command", {}, true),
      {"an unknown option", [](const TempDir& dir, const std::string& h) {
         return Quipdat(dir, {"--" + h, "count"});
       }, 2},
      {"an unknown short option", [](const TempDir& dir, const std::string& h) {
         return Quipdat(dir, {"-" + h, "count"});
       }, 2, false},
      {"a value for an option that takes none", [](const TempDir& dir, const std::string& h) {
         return Quipdat(dir, {"--raw=" + h, "import", "x.txt"});
       }, 2, false},
      {"--wrap=", [](const TempDir& dir, const std::string& h) {
         return Quipdat(dir, {"import", "--wrap=" + h, "x.txt"});
       }, 2},
      {"--wait=", [](const TempDir& dir, const std::string& h) {
         return Quipdat(dir, {"--wait=" + h, "count"});
       }, 2, false},
      {"replace's FILE that cannot be opened", [](const TempDir& dir, const std::string& h) {
         return Quipdat(dir, {"replace", "1", h + ".txt"});
       }, 1},
      {"replace's FILE with no text", [](const TempDir& dir, const std::string& h) {
         dir.Write(h + "empty.txt", "");
         return Quipdat(dir, {"replace", "1", h + "empty.txt"});
       }, 1},
      {"replace's FILE with two thoughts", [](const TempDir& dir, const std::string& h) {
         dir.Write(h + "two.txt", "One\n%\nTwo\n%\n");
         return Quipdat(dir, {"replace", "1", h + "two.txt"});
       }, 1},
      {"replace's FILE with a refused line", [](const TempDir& dir, const std::string& h) {
         dir.Write(h + "long.txt", std::string(80, 'x') + "\n");
         return Quipdat(dir, {"replace", "1", h + "long.txt"});
       }, 1},
      {"import's FILE that is not there", [](const TempDir& dir, const std::string& h) {
         return Quipdat(dir, {"import", h + ".txt"});
       }, 3},
      {"import's FILE with a refused thought", [](const TempDir& dir, const std::string& h) {
         dir.Write(h + "bad.txt", "bad\x01 line\n%\n");
         return Quipdat(dir, {"import", h + "bad.txt"});
       }, 3},
      {"import's directory with no file", [](const TempDir& dir, const std::string& h) {
         return Quipdat(dir, {"import", dir.MakeDirectory(h + "dir")});
       }, 3},
      {"export's FILE in no directory", [](const TempDir& dir, const std::string& h) {
         return Quipdat(dir, {"export", dir.Path(h) + "/nowhere/x.txt"});
       }, 1},
      {"export's FILE that is a directory", [](const TempDir& dir, const std::string& h) {
         return Quipdat(dir, {"export", dir.MakeDirectory(h + "out")});
       }, 1},
      {"export's FILE through a planted link, named at its hop", [](const TempDir& dir, const std::string& h) {
         // Root's own link to a link of nobody's in a sticky directory.
         const std::string shared = dir.MakeDirectory("shared");
         EXPECT_EQ(::chmod(shared.c_str(), 01777), 0);
         dir.Write("shared/victim", "root's own file\n");
         const std::string planted = shared + "/" + h + "planted";
         EXPECT_EQ(::symlink((shared + "/victim").c_str(), planted.c_str()), 0);
         EXPECT_EQ(::lchown(planted.c_str(), 65534, 65534), 0);
         EXPECT_EQ(::symlink(planted.c_str(), (shared + "/own").c_str()), 0);
         return Quipdat(dir, {"export", shared + "/own"});
       }, 1, true, true},
      {"-d DIR that is not there", [](const TempDir& dir, const std::string& h) {
         return Quipdat(dir, {"-d", dir.Path(h), "count"});
       }, 1},
      {"-d DIR in add's report", [](const TempDir& dir, const std::string& h) {
         return Quipdat(dir, {"-d", dir.MakeDirectory(h + "board"), "add", "A thought"});
       }, 0},
      {"-d DIR in a thought number beyond the collection", [](const TempDir& dir, const std::string& h) {
         const std::string board = dir.MakeDirectory(h + "board");
         dir.Write(h + "board/QUIPWELL.DAT", *dir.Read("QUIPWELL.DAT"));
         return Quipdat(dir, {"-d", board, "show", "9"});
       }, 1},
      {"-d DIR in check's findings", [](const TempDir& dir, const std::string& h) {
         return Quipdat(dir, {"-d", dir.MakeDirectory(h + "board"), "check"});
       }, 1},
      {"-d DIR in check's findings for a user who may not write it", [](const TempDir& dir, const std::string& h) {
         return AsUnprivileged(Quipdat(dir, {"-d", UnwritableBoard(dir, h), "check"}));
       }, 1, true, true},
      {"-d DIR where import may not keep standard input", [](const TempDir& dir, const std::string& h) {
         RunOptions options = Quipdat(dir, {"-d", UnwritableBoard(dir, h), "import", "-"});
         options.stdin_path = "/dev/zero";
         return AsUnprivileged(options);
       }, 3, true, true},
      // edit's and config edit's words for a refused text may name the
      // thought or the settings rather than the private file: what counts
      // is that no name goes out raw.
      {"edit's private file in $TMPDIR", [](const TempDir& dir, const std::string& h) {
         return Quipdat(dir, {"edit", "1"},
                        {"TMPDIR=" + dir.MakeDirectory(h + "tmp"), "VISUAL=printf 'One\\n%%\\nTwo\\n' >"});
       }, 1, false},
      {"edit's $TMPDIR that is not there", [](const TempDir& dir, const std::string& h) {
         return Quipdat(dir, {"edit", "1"}, {"TMPDIR=" + dir.Path(h + "none"), "VISUAL=true"});
       }, 1, false},
      {"edit's editor command", [](const TempDir& dir, const std::string& h) {
         return Quipdat(dir, {"edit", "1"}, {"VISUAL=exit 3 # " + h});
       }, 1, false},
      {"config edit's private file in $TMPDIR", [](const TempDir& dir, const std::string& h) {
         return Quipdat(dir, {"config", "edit"},
                        {"TMPDIR=" + dir.MakeDirectory(h + "tmp"), "VISUAL=printf 'one line\\n' >"});
       }, 1, false},
      // quipwell names no file but its own three, whatever its directory
      // and command tail.
      {"quipwell's normal run in a board so named, with it as its tail", [](const TempDir& dir, const std::string& h) {
         const std::string board = dir.MakeDirectory(h + "board");
         dir.Write(h + "board/QUIPWELL.DAT", *dir.Read("QUIPWELL.DAT"));
         return RunOptions{.binary = QUIPWELL_BINARY, .args = {h}, .directory = board};
       }, 0, false},
      {"quipwell's abort in a directory so named", [](const TempDir& dir, const std::string& h) {
         return RunOptions{.binary = QUIPWELL_BINARY, .args = {h}, .directory = dir.MakeDirectory(h + "empty")};
       }, 1, false},
  };
  // Every command's usage error for an operand it does not take.
  for (const char* command : {"list", "count", "menu", "check", "fix-config", "dedupe"}) {
    places.push_back(Operand(command, {command}));
  }
  return places;
}

TEST(ShownNamesTest, NoNameOrOperandReachesTheTerminalRaw) {
  for (const Place& place : Places()) {
    if (place.needs_root && !IsRoot()) continue;
    for (const Hostile& hostile : kHostile) {
      SCOPED_TRACE(std::string(place.what) + ", given " + hostile.what);
      TempDir dir;
      dir.Write("QUIPWELL.DAT", ThoughtRecordBytes({"The first thought"}) + ThoughtRecordBytes({"The second"}));
      const CapturedRun run = RunWithoutTerminal(place.run(dir, hostile.bytes));
      const std::string said = run.stdout_text + run.stderr_text;
      EXPECT_EQ(run.status, ExitStatus::Code(place.status)) << said;
      EXPECT_EQ(FirstRawCharacter(run.stdout_text), "") << ::testing::PrintToString(run.stdout_text);
      EXPECT_EQ(FirstRawCharacter(run.stderr_text), "") << ::testing::PrintToString(run.stderr_text);
      if (place.repeated) {
        EXPECT_NE(said.find(hostile.escaped), std::string::npos) << said;
      }
    }
  }
}

}  // namespace
}  // namespace quipwell::e2e
