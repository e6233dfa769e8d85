// quipdat import as a sysop meets it with public collections: the real
// binary on real files, directories and small file systems.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/pty_harness.h"
#include "store/thought_store.h"

namespace quipwell::e2e {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

CapturedRun Quipdat(const std::string& directory, std::vector<std::string> args, std::string stdin_path = "") {
  return RunWithoutTerminal({.binary = QUIPDAT_BINARY, .args = std::move(args), .directory = directory,
                             .stdin_path = std::move(stdin_path)});
}

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int k = 0; k < times; ++k) out += text;
  return out;
}

std::vector<std::string> ErrorLines(const CapturedRun& run) { return Lines(run.stderr_text); }

class QuipdatImportTest : public TempDirTest {};

// What each run says and the status it ends with, by what its input holds.
TEST_F(QuipdatImportTest, ExitStatusesTellAllFromSomeFromNothing) {
  const std::string long_line = Repeat("word ", 20) + "\n";  // 100 columns: re-flowed
  const std::string bell = "ring\a\n";
  struct Case {
    const char* what;
    std::string existing;  // text imported first, "" for no collection
    std::string input;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;  // what stdout holds, in order
  };
  const Case cases[] = {
      {"all imported, one re-flowed", "", "one\n%\n" + long_line, {}, 0,
       {"Imported 2 thoughts, refused 0; QUIPWELL.DAT holds 2 thoughts.",
        "Re-flowed 1 thought to 70 columns (--no-wrap refuses such thoughts instead)."}},
      {"copies are skipped, not refused", "one\n", "one\n%\ntwo\n", {}, 0,
       {"Imported 1 thought, refused 0; QUIPWELL.DAT holds 2 thoughts.", "Skipped 1 thought"}},
      {"nothing new at all is not a failure", "one\n", "one\n", {}, 0,
       {"Imported 0 thoughts, refused 0; QUIPWELL.DAT is unchanged."}},
      {"some refused, the rest imported", "", "one\n%\n" + bell, {}, 1,
       {"Imported 1 thought, refused 1; QUIPWELL.DAT holds 1 thought.",
        "Refused 1 thought that holds a control character."}},
      {"every thought refused, into no collection", "", bell + "%\n" + long_line, {"--no-wrap"}, 3,
       {"Imported 0 thoughts, refused 2; no collection was made.",
        "Refused 1 thought that has a line of more than 70 characters (leave out --no-wrap to re-flow).",
        "Refused 1 thought that holds a control character."}},
      {"every thought refused, into a collection", "one\n", bell, {}, 3,
       {"Imported 0 thoughts, refused 1; QUIPWELL.DAT is unchanged."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string board = dir_.MakeDirectory("b" + std::to_string(&c - cases));
    if (!c.existing.empty()) {
      dir_.Write("existing.txt", c.existing);
      ASSERT_EQ(Quipdat(board, {"import", dir_.Path("existing.txt")}).status, ExitStatus::Code(0));
    }
    dir_.Write("input.txt", c.input);
    std::vector<std::string> args = {"import"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(dir_.Path("input.txt"));
    const CapturedRun run = Quipdat(board, args);
    EXPECT_EQ(run.status, ExitStatus::Code(c.status)) << run.stderr_text;
    const std::vector<std::string> out = Lines(run.stdout_text);
    ASSERT_GE(out.size(), c.out.size()) << run.stdout_text;
    for (std::size_t k = 0; k < c.out.size(); ++k) EXPECT_THAT(out[k], StartsWith(c.out[k]));
    if (c.existing.empty()) {
      // A collection that is not there is never said to be unchanged.
      EXPECT_THAT(run.stdout_text, Not(HasSubstr("QUIPWELL.DAT is unchanged")));
      EXPECT_EQ(::access((board + "/QUIPWELL.DAT").c_str(), F_OK) == 0, c.status != 3);
    }
  }
  // An input that cannot be read imports nothing; a wrong option is a usage error.
  EXPECT_EQ(Quipdat(dir_.path(), {"import", dir_.Path("missing.txt")}).status, ExitStatus::Code(3));
  EXPECT_EQ(Quipdat(dir_.path(), {"import", "--wrap=71", dir_.Path("input.txt")}).status, ExitStatus::Code(2));
}

// UTF-16 text is named as such, by name, as standard input that is a file
// and through a pipe, with or without --raw, and nothing is imported.
TEST_F(QuipdatImportTest, Utf16InputIsNamedAsUtf16AndNothingIsImported) {
  const auto utf16 = [](std::string_view text, bool big, bool mark) {
    std::string out = mark ? (big ? "\xFE\xFF" : "\xFF\xFE") : "";
    for (const char c : text) out += big ? std::string{'\0', c} : std::string{c, '\0'};
    return out;
  };
  const std::string text = "Socks vanish in pairs,\nyet return alone.\n%\n";
  const std::string advice = "; import reads UTF-8 text: convert it first, as with iconv -f UTF-16 -t UTF-8; "
                             "nothing imported\n";
  const struct {
    std::string bytes;
    std::string form;
  } inputs[] = {
      {utf16(text, false, true), "UTF-16 text (little-endian, by its byte order mark FFh FEh)"},
      {utf16(text, true, true), "UTF-16 text (big-endian, by its byte order mark FEh FFh)"},
      {utf16(text, false, false), "UTF-16 text (little-endian: a NUL byte after each character)"},
      {utf16(text, true, false), "UTF-16 text (big-endian: a NUL byte before each character)"},
  };
  dir_.Write("QUIPWELL.DAT", ThoughtRecordBytes({"Kept as it is"}));
  for (const auto& input : inputs) {
    dir_.Write("in.txt", input.bytes);
    for (const bool raw : {false, true}) {
      const std::vector<std::string> options = raw ? std::vector<std::string>{"--raw"} : std::vector<std::string>{};
      const struct {
        const char* how;
        std::vector<std::string> args;
        std::string stdin_path;
        std::string label;
      } ways[] = {
          {"by name", {QUIPDAT_BINARY, "import", "in.txt"}, "", "in.txt"},
          {"standard input, a file", {QUIPDAT_BINARY, "import", "-"}, dir_.Path("in.txt"), "<stdin>"},
          {"through a pipe", {"/bin/sh", "-c", "cat in.txt | \"$0\" import \"$@\" -", QUIPDAT_BINARY}, "",
           "<stdin>"},
      };
      for (const auto& way : ways) {
        SCOPED_TRACE(input.form + ", " + way.how + (raw ? ", --raw" : ""));
        std::vector<std::string> args(way.args.begin() + 1, way.args.end());
        args.insert(way.args.front() == "/bin/sh" ? args.end() : args.begin() + 1, options.begin(), options.end());
        const CapturedRun run = RunWithoutTerminal(
            {.binary = way.args.front(), .args = args, .directory = dir_.path(), .stdin_path = way.stdin_path});
        EXPECT_EQ(run.status, ExitStatus::Code(3));
        EXPECT_EQ(run.stderr_text, "quipdat: " + way.label + ": " + input.form + advice);
        EXPECT_EQ(run.stdout_text, "");
        EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"), ThoughtRecordBytes({"Kept as it is"}));
      }
    }
  }
}

TEST_F(QuipdatImportTest, AtMostTwentyRefusalsAreShownUnlessAll) {
  std::string text;
  for (int n = 0; n < 25; ++n) text += "bell " + std::to_string(n) + "\a\n%\nfine " + std::to_string(n) + "\n%\n";
  dir_.Write("in.txt", text);
  const CapturedRun run = Quipdat(dir_.path(), {"import", "--dry-run", dir_.Path("in.txt")});
  EXPECT_EQ(run.status, ExitStatus::Code(1));
  const std::vector<std::string> errors = ErrorLines(run);
  ASSERT_EQ(errors.size(), 21u) << run.stderr_text;
  EXPECT_THAT(errors[0], HasSubstr("/in.txt:1: control character U+0007 BELL at column 7 cannot be stored"));
  EXPECT_EQ(errors[20], "... and 5 more refused; --all shows them");
  EXPECT_THAT(run.stdout_text, HasSubstr("Refused 25 thoughts that hold a control character.\n"));

  const CapturedRun all = Quipdat(dir_.path(), {"import", "--dry-run", "--all", dir_.Path("in.txt")});
  EXPECT_EQ(ErrorLines(all).size(), 25u);
  EXPECT_THAT(all.stderr_text, HasSubstr("/in.txt:97: "));
}

// The default re-flow keeps what fits, attributions on their own lines.
TEST_F(QuipdatImportTest, ThoughtsThatDoNotFitAreReflowedAndAttributionsStay) {
  dir_.Write("in.txt",
             "Short lines that fit\nkeep their breaks.\n\n" + Repeat("long ", 16) + "line\nafter it\n\t\t-- Somebody\n"
             "%\n_\bu_\bn_\bd_\be_\br B\bBo\bol\bld\bd\n");
  const CapturedRun run = Quipdat(dir_.path(), {"import", dir_.Path("in.txt")});
  ASSERT_EQ(run.status, ExitStatus::Code(0)) << run.stderr_text;
  EXPECT_EQ(Quipdat(dir_.path(), {"export"}).stdout_text,
            "Short lines that fit\nkeep their breaks.\n\n"
            "long long long long long long long long long long long long long long\n"
            "long long line after it\n                -- Somebody\n%\nunder Bold\n%\n");
  // add keeps refusing unless told to re-flow.
  const std::string line = Repeat("added ", 14);
  EXPECT_EQ(Quipdat(dir_.path(), {"add", line}).status, ExitStatus::Code(1));
  EXPECT_EQ(Quipdat(dir_.path(), {"add", "--wrap", line}).status, ExitStatus::Code(0));
  EXPECT_THAT(Quipdat(dir_.path(), {"export"}).stdout_text,
              HasSubstr("%\n" + Repeat("added ", 10) + "added\nadded added added\n%\n"));
}

// Records as the ADD form makes them (40-column fields) and as a 70-column
// collection holds them come back byte for byte through export and import.
TEST_F(QuipdatImportTest, ExportThenImportGivesTheSameBytes) {
  std::string records;
  records += ThoughtRecordBytes({std::string(40, 'A'), "", "  -- indented by two", "%", std::string(39, 'z') + "."});
  records += ThoughtRecordBytes({"1", "2", "3", "4", "5", "6", "7", "8", "9"});
  for (int n = 0; n < 9; ++n) {
    std::vector<std::string> lines;
    for (int k = 0; k <= n; ++k) lines.push_back(std::string(70 - k, static_cast<char>('a' + k)));
    lines.push_back("\t-- " + std::to_string(n));
    if (lines.size() > 9) lines.resize(9);
    for (std::string& line : lines) std::replace(line.begin(), line.end(), '\t', ' ');
    records += ThoughtRecordBytes(std::vector<std::string_view>(lines.begin(), lines.end()));
  }
  const std::string first = dir_.MakeDirectory("first");
  const std::string second = dir_.MakeDirectory("second");
  {
    std::ofstream(first + "/QUIPWELL.DAT", std::ios::binary) << records;
  }
  ASSERT_EQ(Quipdat(first, {"export", dir_.Path("out.txt")}).status, ExitStatus::Code(0));
  const CapturedRun run = Quipdat(second, {"import", dir_.Path("out.txt")});
  ASSERT_EQ(run.status, ExitStatus::Code(0)) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("Re-flowed")));
  EXPECT_EQ(ReadFile(second + "/QUIPWELL.DAT").value_or(""), records);
}

// Inputs that never end, on a 50 MB file system of their own: each stops
// before the disk is full, with the input, its line and "nothing imported",
// leaving 5 % of it free and the collection as it was.
TEST_F(QuipdatImportTest, EndlessInputsStopBeforeTheDiskIsFull) {
  if (!IsRoot() || !PrivateMountsWork()) GTEST_SKIP() << "needs root and private tmpfs mounts";
  const std::string mount = dir_.MakeDirectory("mnt");
  const std::string quipdat = QUIPDAT_BINARY;
  const struct {
    std::string feed;  // a shell command whose output is imported
    std::string said;
  } cases[] = {
      {"cat /dev/zero", "<stdin>:1: line is longer than 65536 bytes; the input is not read further; nothing imported"},
      {"yes", "<stdin>:1: thought is larger than 256 KiB; it cannot fit a record; the input is not read further"},
      {"seq inf | sed 'a %'", " would be left with less than 2.5 MiB free"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feed);
    const std::string script = "printf 'Kept\\n' | '" + quipdat + "' import - >/dev/null || exit 9; " +
                               "before=$(md5sum < QUIPWELL.DAT); " + c.feed + " | '" + quipdat + "' import -; " +
                               "echo \"status $?\"; [ \"$(md5sum < QUIPWELL.DAT)\" = \"$before\" ] && echo unchanged; " +
                               "df -B1 --output=avail . | tail -n 1";
    const CapturedRun run = RunWithoutTerminal(
        InPrivateTmpfs({.binary = "/bin/sh", .args = {"-c", script}}, {.mount_dir = mount, .size_bytes = 50 << 20}),
        Millis(300000));
    ASSERT_EQ(run.status, ExitStatus::Code(0)) << run.stderr_text;
    EXPECT_THAT(run.stderr_text, HasSubstr(c.said));
    const std::vector<std::string> out = Lines(run.stdout_text);
    ASSERT_EQ(out.size(), 3u) << run.stdout_text;
    EXPECT_EQ(out[0], "status 3");
    EXPECT_EQ(out[1], "unchanged");
    EXPECT_GE(std::stoll(out[2]), (50 << 20) / 20) << "bytes left free";
  }
}

// A directory is read as the fortune program reads one: its regular files,
// not those below it, in name order, each file once whatever its names.
TEST_F(QuipdatImportTest, ADirectoryIsReadFileByFileAndEachFileOnce) {
  const std::string d = dir_.MakeDirectory("quips");
  dir_.Write("quips/b", "Bee\n%\n");
  dir_.Write("quips/a", "Ay\n%\nAy two\n");
  dir_.Write("quips/a.dat", std::string("\0\0\0\2\0\0\0\x02", 8) + "index");
  dir_.Write("quips/noise", "text first\n" + std::string(1, '\0') + "then a NUL\n");
  dir_.Write("quips/.hidden", "Never\n");
  dir_.MakeDirectory("quips/below");
  dir_.Write("quips/below/c", "Never either\n");
  ASSERT_EQ(::symlink("a", (d + "/a.u8").c_str()), 0);
  ASSERT_EQ(::symlink("b", (d + "/b.u8").c_str()), 0);
  dir_.Write("more.txt", "More\n");
  const std::string board = dir_.MakeDirectory("board");
  const CapturedRun run = Quipdat(board, {"import", d, dir_.Path("more.txt"), d + "/b"});
  ASSERT_EQ(run.status, ExitStatus::Code(0)) << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_THAT(Lines(run.stdout_text),
              ElementsAre("Imported 4 thoughts, refused 0; QUIPWELL.DAT holds 4 thoughts.",
                          "Skipped 2 files that are not text (a NUL byte in the first 4 KiB, as an index of offsets has)."));
  EXPECT_EQ(Quipdat(board, {"export"}).stdout_text, "Ay\n%\nAy two\n%\nBee\n%\nMore\n%\n");

  // A directory with nothing to read, or nothing but what is skipped,
  // imports nothing.
  const std::string empty = dir_.MakeDirectory("empty");
  const CapturedRun none = Quipdat(board, {"import", empty});
  EXPECT_EQ(none.status, ExitStatus::Code(3));
  EXPECT_THAT(none.stderr_text, HasSubstr("/empty: no file to import in the directory\n"));
  EXPECT_EQ(Quipdat(board, {"import", d + "/a.dat"}).status, ExitStatus::Code(3));
  EXPECT_EQ(Quipdat(board, {"count"}).stdout_text, "4\n");
}

// Debian's own collections, read as a directory: by default at most 6.5 %
// of the thoughts are refused, each refusal counted by its reason, every
// collection is read once (not again through its .u8 link), and every
// attribution of an imported thought is a line of its own.
// QUIPWELL_FORTUNE_DIR names another directory laid out the same way.
TEST_F(QuipdatImportTest, DebiansFortunesImportAlmostWhole) {
  const char* named = std::getenv("QUIPWELL_FORTUNE_DIR");
  const std::string fortunes = named != nullptr && *named != '\0' ? named : "/usr/share/games/fortunes";
  if (!std::filesystem::exists(fortunes + "/fortunes")) {
    GTEST_SKIP() << "no fortune data in " << fortunes << " (Debian packages fortunes-min, fortunes)";
  }
  const CapturedRun run = Quipdat(dir_.path(), {"import", "--all", fortunes});
  ASSERT_LE(run.status.value, 1) << run.stderr_text;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(run.stdout_text, match, std::regex(R"(^Imported (\d+) thoughts?, refused (\d+);)")))
      << run.stdout_text;
  const long imported = std::stol(match[1]);
  const long refused = std::stol(match[2]);
  long skipped = 0;
  if (std::regex_search(run.stdout_text, match, std::regex(R"(\nSkipped (\d+) thoughts? )"))) {
    skipped = std::stol(match[1]);
  }
  const long total = imported + refused + skipped;
  EXPECT_LE(refused * 1000, total * 65) << refused << " of " << total << " refused:\n" << run.stdout_text;
  long by_reason = 0;
  const std::regex reason_line(R"(\nRefused (\d+) thoughts? that )");
  for (auto it = std::sregex_iterator(run.stdout_text.begin(), run.stdout_text.end(), reason_line);
       it != std::sregex_iterator(); ++it) {
    by_reason += std::stol((*it)[1]);
  }
  EXPECT_EQ(by_reason, refused);

  // The refused thoughts, by file and the line they start on.
  std::set<std::pair<std::string, long>> refusals;
  const std::regex refusal(R"(^(/[^:]+):(\d+): )");
  for (const std::string& line : Lines(run.stderr_text)) {
    if (std::regex_search(line, match, refusal)) refusals.emplace(match[1], std::stol(match[2]));
  }
  EXPECT_EQ(static_cast<long>(refusals.size()), refused);
  // Every attribution line that fits, of a thought that was not refused, is
  // a line of the collection as it stands.
  std::set<std::string> exported;
  for (std::string line : Lines(Quipdat(dir_.path(), {"export"}).stdout_text)) {
    line.erase(0, line.find_first_not_of(' '));
    exported.insert(line);
  }
  long attributions = 0;
  long thoughts = 0;  // in the collections, each counted once
  for (const auto& entry : std::filesystem::directory_iterator(fortunes)) {
    const std::string path = entry.path();
    if (!entry.is_regular_file() || entry.is_symlink() || path.ends_with(".dat")) continue;
    std::vector<std::string> candidates;
    long number = 0;
    long first = 1;  // the thought's first line
    bool text = false;
    const auto end_thought = [&] {
      thoughts += text;
      text = false;
      // A refusal names a line of the thought: its first, or the line at fault.
      const auto at = refusals.lower_bound({path, first});
      const bool refused_thought = at != refusals.end() && at->first == path && at->second <= number;
      if (!refused_thought) {
        for (const std::string& text : candidates) {
          ++attributions;
          EXPECT_TRUE(exported.contains(text)) << path << ": " << text;
        }
      }
      candidates.clear();
      first = number + 1;
    };
    for (std::string line : Lines(ReadFile(path).value_or(""))) {
      ++number;
      if (line == "%") {
        end_thought();
        continue;
      }
      std::string expanded;
      for (const char c : line) {
        if (c == '\t') {
          expanded.append(8 - expanded.size() % 8, ' ');
        } else {
          expanded += c;
        }
      }
      expanded.erase(expanded.find_last_not_of(' ') + 1);
      const std::size_t start = expanded.find_first_not_of(' ');
      text = text || start != std::string::npos;
      const bool plain = std::all_of(expanded.begin(), expanded.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
      if (start != std::string::npos && expanded.compare(start, 2, "--") == 0 && expanded.size() <= 70 && plain) {
        candidates.push_back(expanded.substr(start));
      }
    }
    end_thought();
  }
  EXPECT_EQ(total, thoughts) << "a collection was read twice, or not at all";
  // Attributions are common in these collections (44 % of Debian's
  // thoughts have one kept): the check above saw a good many.
  EXPECT_GT(attributions * 10, total);
  std::printf("%ld thoughts: %ld imported, %ld refused, %ld skipped as copies; %ld attributions kept\n%s", total,
              imported, refused, skipped, attributions, run.stdout_text.c_str());
}

}  // namespace
}  // namespace quipwell::e2e
