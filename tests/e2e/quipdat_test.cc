// The companion tool as a sysop runs it: the real quipdat binary on real
// files in temporary directories.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/pty_harness.h"
#include "e2e/reliability_faults.h"
#include "store/thought_store.h"

extern char** environ;

namespace quipwell::e2e {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const std::string kSourceDir = QUIPWELL_SOURCE_DIR;

// Waits for the command to end and returns its status and both streams. The command runs inside
// the directory given, which is why tests can pass bare names such as "bad.txt" and expect the
// same bare names in messages.
CapturedRun Quipdat(const std::string& directory, std::vector<std::string> args, std::string stdin_path = "") {
  return RunWithoutTerminal({.binary = QUIPDAT_BINARY, .args = std::move(args), .directory = directory,
                             .stdin_path = std::move(stdin_path)});
}

// The number is part of the text, so a comparison of bytes shows which records survived and in
// which order.
std::string Record(int n) { return ThoughtRecordBytes({"Thought number " + std::to_string(n)}); }

// Both ends are included: Records(3, 10) gives eight records. With from greater than to the result
// is empty.
std::string Records(int from, int to) {
  std::string bytes;
  for (int n = from; n <= to; ++n) bytes += Record(n);
  return bytes;
}

// A file that cannot be read gives "", so a comparison with expected bytes fails in the ordinary
// way. The result does not tell a missing file from an empty one.
std::string ReadAll(const std::string& path) { return ReadFile(path).value_or(""); }

// Starts quipdat with its output thrown away; the caller waits for it.
pid_t SpawnQuipdat(const std::vector<std::string>& args) {
  // The program's own name goes first, as argv requires. The child starts in the current directory
  // of the test, not in the temporary one, so callers pass "-d" and full paths.
  std::vector<std::string> argv = {QUIPDAT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return Spawn(".", argv);
}

// Lists what a run left beside the board's own four files, subdirectories and dot files included.
// The lock file counts as expected and is never reported. Directory order is unspecified, so a
// test that expects several names has to compare them without order.
std::vector<std::string> Leftovers(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename();
    if (name != "QUIPWELL.DAT" && name != "QUIPWELL.CFG" && name != "QUIPWELL.MNU" && name != "QUIPWELL.LCK") {
      names.push_back(name);
    }
  }
  return names;
}

class QuipdatTest : public TempDirTest {};

// Sends the sample through import, export and a second import into another directory. Equal bytes
// in both collections show that the text form loses nothing on the way.
TEST_F(QuipdatTest, TheSampleCollectionSurvivesExportAndImport) {
  const std::string sample = kSourceDir + "/data/thoughts.txt";
  const CapturedRun first = Quipdat(dir_.path(), {"import", sample});
  ASSERT_EQ(first.status, ExitStatus::Code(0)) << first.stderr_text;
  EXPECT_EQ(first.stderr_text, "");
  EXPECT_THAT(first.stdout_text, StartsWith("Imported "));

  const CapturedRun exported = Quipdat(dir_.path(), {"export", "out.txt"});
  ASSERT_EQ(exported.status, ExitStatus::Code(0)) << exported.stderr_text;
  const std::string again = dir_.MakeDirectory("again");
  // The second import reads standard input.
  const CapturedRun second = Quipdat(again, {"import", "-"}, dir_.Path("out.txt"));
  ASSERT_EQ(second.status, ExitStatus::Code(0)) << second.stderr_text;

  // A size that divides evenly by the record size means only whole records were written. The check
  // for a size above zero keeps two empty collections from passing as equal.
  const std::string records = *dir_.Read("QUIPWELL.DAT");
  EXPECT_EQ(records.size() % store::kRecordSize, 0u);
  EXPECT_GT(records.size(), 0u);
  EXPECT_EQ(ReadAll(again + "/QUIPWELL.DAT"), records);
  // Closes the circle from the other side: the second collection exports to the same text that it
  // was made from.
  EXPECT_EQ(Quipdat(again, {"export"}).stdout_text, *dir_.Read("out.txt"));
  EXPECT_EQ(Quipdat(dir_.path(), {"count"}).stdout_text,
            std::to_string(records.size() / store::kRecordSize) + "\n");
}

// Debian's fortune files, the public collections a sysop starts from: every
// thought in them is accounted for, imported, refused with its reason, or
// skipped as a copy of one before it. QUIPWELL_FORTUNE_DIR names another
// place to take them from (a directory without them makes the test skip,
// as on a machine without the data).
TEST_F(QuipdatTest, APublicQuipCollectionImportsWithEveryRefusalExplained) {
  const char* named = std::getenv("QUIPWELL_FORTUNE_DIR");
  const std::string fortunes =
      std::filesystem::absolute(named != nullptr && *named != '\0' ? named : "/usr/share/games/fortunes");
  std::vector<std::string> files;
  if (DIR* listing = ::opendir(fortunes.c_str())) {
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name.ends_with(".u8")) files.push_back(fortunes + "/" + name);
    }
    ::closedir(listing);
  }
  if (files.empty()) {
    GTEST_SKIP() << "no fortune data in " << fortunes << " (Debian packages fortunes-min, fortunes)";
  }
  std::sort(files.begin(), files.end());
  // What fortunes-min holds, alone: a machine may have only these.
  std::vector<std::string> minimal;
  for (const char* name : {"fortunes.u8", "literature.u8", "riddles.u8"}) {
    if (std::find(files.begin(), files.end(), fortunes + "/" + name) != files.end()) {
      minimal.push_back(fortunes + "/" + name);
    }
  }

  // Thoughts in the text, counted independently: runs of lines between
  // "%" lines that hold anything but blanks.
  const auto thoughts_in = [](const std::vector<std::string>& inputs) {
    long thoughts = 0;
    for (const std::string& input : inputs) {
      bool text = false;
      for (const std::string& line : Lines(ReadAll(input))) {
        if (line == "%") {
          thoughts += text;
          text = false;
        } else if (line.find_first_not_of(" \t") != std::string::npos) {
          text = true;
        }
      }
      thoughts += text;
    }
    return thoughts;
  };
  const auto count = [](const std::string& board) {
    const CapturedRun run = Quipdat(board, {"count"});
    return run.status == ExitStatus::Code(0) ? std::stol(run.stdout_text) : -1;
  };

  const std::regex refusal(R"(^(/[^:]+):(\d+): (\S.*)$)");
  const std::regex imported_line(R"(^Imported (\d+) thoughts?, refused (\d+); .*$)");
  const std::regex skipped_line(R"(^Skipped (\d+) thoughts? .*$)");
  int boards = 0;
  // One import per file, and one of the whole set at once (copies across
  // its files), of each set of files, as it is and re-flowed.
  std::vector<std::vector<std::string>> imports;
  for (const std::string& file : files) imports.push_back({file});
  imports.push_back(files);
  if (!minimal.empty() && minimal != files) imports.push_back(minimal);
  for (const bool wrap : {false, true}) {
    for (const std::vector<std::string>& inputs : imports) {
      const std::string label = inputs.size() == 1 ? inputs[0] : std::to_string(inputs.size()) + " files at once";
      SCOPED_TRACE(label + (wrap ? " --wrap" : " --no-wrap"));
      const std::string target = dir_.MakeDirectory("board-" + std::to_string(++boards));
      const std::string every = dir_.MakeDirectory("every-" + std::to_string(boards));
      // Every refusal shown, to be counted here.
      std::vector<std::string> args = {"import", "--all", wrap ? "--wrap" : "--no-wrap"};
      args.insert(args.end(), inputs.begin(), inputs.end());
      const CapturedRun run = Quipdat(target, args);
      args.insert(args.begin() + 1, "--allow-duplicates");
      const CapturedRun kept = Quipdat(every, args);

      // Each refusal names its place and its reason.
      std::map<std::string, long> reasons;
      long refused_lines = 0;
      for (const std::string& line : Lines(run.stderr_text)) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, refusal)) << line;
        EXPECT_THAT(inputs, Contains(match[1].str()));
        ++reasons[std::regex_replace(match[3].str(), std::regex(R"(\d+)"), "N")];
        ++refused_lines;
      }
      long imported = -1;
      long refused = -1;
      long skipped = 0;
      for (const std::string& line : Lines(run.stdout_text)) {
        std::smatch match;
        if (std::regex_match(line, match, imported_line)) {
          imported = std::stol(match[1].str());
          refused = std::stol(match[2].str());
        } else if (std::regex_match(line, match, skipped_line)) {
          skipped = std::stol(match[1].str());
        }
      }
      ASSERT_GE(imported, 0) << run.stdout_text;
      EXPECT_EQ(refused, refused_lines);
      // Every thought is accounted for, and the numbers are what the
      // collections hold: the copies are the difference to the import
      // that keeps them.
      const long thoughts = thoughts_in(inputs);
      EXPECT_EQ(imported + refused + skipped, thoughts) << "reasons: " << ::testing::PrintToString(reasons);
      EXPECT_EQ(count(target), imported);
      EXPECT_EQ(count(every), imported + skipped) << kept.stdout_text;
      EXPECT_EQ(kept.stderr_text, run.stderr_text);
      EXPECT_EQ(run.status, ExitStatus::Code(refused > 0 ? 1 : 0));
      EXPECT_GT(imported, 0);

      // Nothing imported is anything the check would complain about.
      const CapturedRun check = Quipdat(target, {"check"});
      EXPECT_EQ(check.status, ExitStatus::Code(0)) << check.stdout_text;
    }
  }
}

TEST_F(QuipdatTest, BadInputIsRefusedWithFileAndLineAndChangesNothing) {
  const std::string collection = Records(1, 3);
  std::mt19937 random(437);
  std::string garbage(64 * 1024, '\0');
  for (char& c : garbage) c = static_cast<char>(random());
  dir_.Write("bad.txt", "Fine thought\n%\nA caf\xE9 au lait\n%\n");
  dir_.Write("garbage.bin", garbage);
  // The same without its NUL bytes is read as text, and refused line by line.
  std::replace(garbage.begin(), garbage.end(), '\0', 'x');
  dir_.Write("garbage.txt", garbage);
  dir_.Write("long.txt", std::string(10 << 20, 'x') + "\n");
  dir_.Write("empty.txt", "");
  dir_.Write("percent.txt", "%\n%\r\n%\n");
  dir_.MakeDirectory("folder");

  struct Case {
    std::vector<std::string> args;
    std::string stderr_text;  // "" to check the lines by pattern instead
  };
  const Case cases[] = {
      {{"import", "bad.txt"},
       "bad.txt:3: invalid UTF-8 at column 6 (byte E9h); use --raw for text in code page 437\n"},
      {{"import", "--all", "garbage.txt"}, ""},
      {{"import", "--all", "--raw", "garbage.txt"}, ""},
      // A file with a NUL byte near its start is not text at all.
      {{"import", "garbage.bin"}, "\n"},
      {{"import", "--raw", "garbage.bin"}, "\n"},
      {{"import", "long.txt"}, "long.txt:1: line is longer than 65536 bytes\n"},
      {{"import", "empty.txt"}, "empty.txt: no thought found (the file is empty)\n"},
      {{"import", "percent.txt"}, "percent.txt: no thought found (in 3 lines)\n"},
      {{"import", "bad.txt", "missing.txt"},
       "quipdat: missing.txt: No such file or directory; nothing imported\n"},
      {{"import", "folder"}, "folder: no file to import in the directory\n"},
      // Read as text, the collection would grow as it is read.
      {{"import", "--allow-duplicates", "--wrap=70", "QUIPWELL.DAT"},
       "quipdat: QUIPWELL.DAT: is the data file itself; nothing imported\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    dir_.Write("QUIPWELL.DAT", collection);
    const CapturedRun run = Quipdat(dir_.path(), c.args);
    EXPECT_EQ(run.status, ExitStatus::Code(c.args.back() == "bad.txt" ? 1 : 3));
    if (c.stderr_text == "\n") {
      EXPECT_EQ(run.stderr_text, "");
      EXPECT_THAT(run.stdout_text, HasSubstr("\nSkipped 1 file that is not text"));
    } else if (!c.stderr_text.empty()) {
      EXPECT_EQ(run.stderr_text, c.stderr_text);
    } else {
      EXPECT_THAT(Lines(run.stderr_text), ::testing::Not(IsEmpty()));
      for (const std::string& line : Lines(run.stderr_text)) {
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(^garbage\.txt:\d+: \S.*$)"))) << line;
      }
    }
    // A refused bad thought leaves the collection as it was, except for
    // the good thought of bad.txt.
    if (c.args.back() == "bad.txt") {
      EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"), collection + ThoughtRecordBytes({"Fine thought"}));
    } else {
      EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"), collection);
    }
  }
  EXPECT_THAT(Leftovers(dir_), ::testing::UnorderedElementsAre("bad.txt", "garbage.bin", "garbage.txt", "long.txt",
                                                               "empty.txt", "percent.txt", "folder"));
}

TEST_F(QuipdatTest, WrongUsageEndsWithStatusTwo) {
  dir_.Write("QUIPWELL.DAT", Records(1, 2));
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {{}, "quipdat: no command given"},
      {{"frobnicate"}, "quipdat: unknown command 'frobnicate'"},
      {{"import"}, "quipdat: import needs at least one FILE ('-' for standard input)"},
      {{"remove", "two"}, "quipdat: 'two' is not a thought number; write N or A-B with digits only"},
      {{"remove", "0"}, "quipdat: '0' is not a thought number; thoughts are numbered from 1"},
      {{"remove", "1", "2-x"}, "quipdat: '2-x' is not a thought number; write N or A-B with digits only"},
      {{"remove", "2-1"}, "quipdat: '2-1' is a reversed range; write the smaller number first"},
      {{"show", "--", "-1"}, "quipdat: '-1' is not a thought number; write N or A-B with digits only"},
      {{"show"}, "quipdat: show needs a thought number (N or A-B)"},
      {{"import", "-", "-"}, "quipdat: '-' (standard input) is given twice; it can be read only once"},
      {{"import", "--wrap=71", "a"}, "quipdat: --wrap takes a width from 1 to 70, not '71'"},
      {{"import", "--wrap=0", "a"}, "quipdat: --wrap takes a width from 1 to 70, not '0'"},
      {{"find", "-n", "--dry-run", "x"}, "quipdat: --dry-run belongs to import, remove and dedupe only"},
      {{"find"}, "quipdat: find needs one PATTERN (put '--' before one that begins with '-')"},
      {{"list", "extra"}, "quipdat: list takes no argument"},
      {{"--wrap", "list"}, "quipdat: --wrap belongs to import, add, replace and edit only"},
      {{"-i", "list"}, "quipdat: -i belongs to find only"},
      {{"export", "a", "b"}, "quipdat: export takes at most one FILE"},
      {{"-d", "/nonexistent", "check", "x"}, "quipdat: check takes no argument"},  // before any file is looked at
      {{"count", "-d"}, "quipdat: option '-d' needs an argument"},
      {{"--colour", "count"}, "quipdat: unknown option '--colour'"},
      {{"-x", "count"}, "quipdat: unknown option '-x'"},
      // Long options by their whole names only, never a prefix of one.
      {{"--wa", "5", "count"}, "quipdat: unknown option '--wa'"},
      {{"import", "--dry", "a"}, "quipdat: unknown option '--dry'"},
      {{"--help=x"}, "quipdat: option '--help' takes no argument"},
      {{"-d", "--wa", "--al", "check"}, "quipdat: unknown option '--al'"},  // -d takes "--wa"
      // The longest wait is named, for a number past it and for one that is no number.
      {{"--wait", "40000000", "count"}, "quipdat: --wait takes a number of seconds from 0 to 31536000 (a year)"},
      {{"--wait=-1", "count"}, "quipdat: --wait takes a number of seconds from 0 to 31536000 (a year)"},
  };
  for (const Case& c : cases) {
    const CapturedRun run = Quipdat(dir_.path(), c.args);
    EXPECT_EQ(run.status, ExitStatus::Code(2)) << c.first_line;
    EXPECT_THAT(Lines(run.stderr_text), ElementsAre(c.first_line, "Try 'quipdat --help' for more information."));
    EXPECT_EQ(run.stdout_text, "");
  }
  EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"), Records(1, 2));

  const CapturedRun help = Quipdat(dir_.path(), {"--help"});
  EXPECT_EQ(help.status, ExitStatus::Code(0));
  EXPECT_THAT(help.stdout_text, StartsWith("Usage: quipdat [-d DIR] COMMAND [ARGUMENT...]\n"));

  std::smatch version;
  const std::string cmake = ReadAll(kSourceDir + "/CMakeLists.txt");
  ASSERT_TRUE(std::regex_search(cmake, version, std::regex(R"(project\(quipwell VERSION ([0-9.]+))")));
  EXPECT_EQ(Quipdat(dir_.path(), {"--version"}).stdout_text, "quipdat (Quipwell) " + version[1].str() + "\n");
}

TEST_F(QuipdatTest, ListShowCountAndExportShowTheCollection) {
  dir_.Write("QUIPWELL.DAT",
             ThoughtRecordBytes({"  A caf\x82 thought, first line", "", "second \x03Y line"}) +
                 ThoughtRecordBytes({std::string(40, 'W'), "more"}) + Records(3, 10) + "partial");
  EXPECT_EQ(Quipdat(dir_.path(), {"count"}).stdout_text, "10\n");

  const CapturedRun list = Quipdat(dir_.path(), {"list"});
  EXPECT_EQ(list.status, ExitStatus::Code(0));
  EXPECT_THAT(Lines(list.stdout_text),
              ElementsAre(" 1  A caf\xC3\xA9 thought, first line", " 2  " + std::string(40, 'W'),
                          " 3  Thought number 3", " 4  Thought number 4", " 5  Thought number 5",
                          " 6  Thought number 6", " 7  Thought number 7", " 8  Thought number 8",
                          " 9  Thought number 9", "10  Thought number 10"));

  // The menu's layout: heart code and colour count in the centring.
  const CapturedRun show = Quipdat(dir_.path(), {"-d", dir_.path(), "show", "1"});
  EXPECT_EQ(show.status, ExitStatus::Code(0)) << show.stderr_text;
  EXPECT_EQ(show.stdout_text, std::string(25, ' ') + "\xE2\x99\xA5UA caf\xC3\xA9 thought, first line\n" +
                                  std::string(31, ' ') + "\xE2\x99\xA5Usecond \xE2\x99\xA5Y line\n");
  dir_.Write("QUIPWELL.CFG", "h1\r\nh2\r\nbar\r\nbar\r\nab\r\n2\r\n");
  EXPECT_EQ(Quipdat(dir_.path(), {"show", "2"}).stdout_text,
            std::string(17, ' ') + "\xE2\x99\xA5" "AB" + std::string(40, 'W') + "\n" + std::string(35, ' ') +
                "\xE2\x99\xA5" "ABmore\n");
  const CapturedRun beyond = Quipdat(dir_.path(), {"show", "11"});
  EXPECT_EQ(beyond.status, ExitStatus::Code(1));
  EXPECT_EQ(beyond.stderr_text, "quipdat: there is no thought 11; QUIPWELL.DAT holds 10 thoughts\n");

  const CapturedRun exported = Quipdat(dir_.path(), {"export"});
  EXPECT_EQ(exported.status, ExitStatus::Code(0));
  EXPECT_THAT(exported.stdout_text,
              StartsWith("  A caf\xC3\xA9 thought, first line\n\nsecond \xE2\x99\xA5Y line\n%\n" +
                         std::string(40, 'W') + "\nmore\n%\nThought number 3\n%\n"));
  EXPECT_EQ(exported.stderr_text,
            "quipdat: thought 1: line 3 at column 8 holds control byte 03h, which starts a heart code in the menu "
            "file; importing it again refuses it\n");

  // Output that cannot be written is a failure, not a silent loss.
  const CapturedRun full = RunWithoutTerminal(
      {.binary = QUIPDAT_BINARY, .args = {"export"}, .directory = dir_.path(), .stdout_path = "/dev/full"});
  EXPECT_EQ(full.status, ExitStatus::Code(1));
  EXPECT_THAT(full.stderr_text, HasSubstr("quipdat: standard output: No space left on device\n"));
  const CapturedRun full_file = Quipdat(dir_.path(), {"export", "/dev/full"});
  EXPECT_EQ(full_file.status, ExitStatus::Code(1));
  EXPECT_THAT(full_file.stderr_text, HasSubstr("quipdat: /dev/full: No space left on device; the export is incomplete\n"));

  const CapturedRun self = Quipdat(dir_.path(), {"export", "QUIPWELL.DAT"});
  EXPECT_EQ(self.status, ExitStatus::Code(1));
  EXPECT_EQ(self.stderr_text, "quipdat: QUIPWELL.DAT: is the data file itself; export to another file\n");
  EXPECT_EQ(Quipdat(dir_.path(), {"count"}).stdout_text, "10\n");
  // Nor any other file of the board, by any name.
  dir_.Write("QUIPWELL.CFG", "one\r\ntwo\r\nthree\r\nfour\r\nU\r\n2\r\n");
  dir_.Write("QUIPWELL.MNU", "menu");
  dir_.Write("QUIPWELL.LCK", "");
  ASSERT_EQ(::link(dir_.Path("QUIPWELL.CFG").c_str(), dir_.Path("settings").c_str()), 0);
  const std::pair<std::string, std::string> board[] = {
      {"settings", "is the board's configuration file"},
      {"QUIPWELL.MNU", "is the board's menu file"},
      {"QUIPWELL.LCK", "is the collection's lock file"},
  };
  for (const auto& [name, what] : board) {
    const CapturedRun own = Quipdat(dir_.path(), {"export", name});
    EXPECT_EQ(own.status, ExitStatus::Code(1)) << name;
    EXPECT_EQ(own.stderr_text, "quipdat: " + name + ": " + what + "; export to another file\n");
  }
  EXPECT_EQ(*dir_.Read("QUIPWELL.CFG"), "one\r\ntwo\r\nthree\r\nfour\r\nU\r\n2\r\n");
  EXPECT_EQ(*dir_.Read("QUIPWELL.MNU"), "menu");
  // Nor a board's file that the shell opened as standard output (of the
  // board worked on, or of the current directory's with -d elsewhere), nor
  // a file by a board file's name in another directory.
  dir_.MakeDirectory("elsewhere");
  const std::string collection = *dir_.Read("QUIPWELL.DAT");
  dir_.Write("elsewhere/QUIPWELL.DAT", collection);
  const std::pair<std::string, std::string> redirected[] = {
      {"exec \"$0\" export >> QUIPWELL.DAT", "standard output: is the data file itself"},
      {"exec \"$0\" -d elsewhere export >> QUIPWELL.CFG", "standard output: is the board's configuration file"},
      {"exec \"$0\" export elsewhere/QUIPWELL.DAT", "elsewhere/QUIPWELL.DAT: has the name of a board's file"},
  };
  for (const auto& [script, what] : redirected) {
    const CapturedRun run =
        RunWithoutTerminal({.binary = "/bin/sh", .args = {"-c", script, QUIPDAT_BINARY}, .directory = dir_.path()});
    EXPECT_EQ(run.status, ExitStatus::Code(1)) << script;
    EXPECT_EQ(run.stderr_text, "quipdat: " + what + "; export to another file\n") << script;
  }
  EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"), collection);
  EXPECT_EQ(*dir_.Read("QUIPWELL.CFG"), "one\r\ntwo\r\nthree\r\nfour\r\nU\r\n2\r\n");
  EXPECT_EQ(*dir_.Read("elsewhere/QUIPWELL.DAT"), collection);

  const CapturedRun missing = Quipdat(dir_.MakeDirectory("empty"), {"list"});
  EXPECT_EQ(missing.status, ExitStatus::Code(1));
  EXPECT_EQ(missing.stderr_text,
            "quipdat: QUIPWELL.DAT: No such file or directory; add thoughts with: quipdat import FILE\n");
}

// Number and blanks take 3 of the 30 columns, which leaves 27 for the text. The rest is cut off,
// not wrapped, so the second row stays empty.
TEST_F(QuipdatTest, ListFitsTheTerminalWidth) {
  dir_.Write("QUIPWELL.DAT", ThoughtRecordBytes({std::string(60, 'a') + " end"}));
  PtySession run({.binary = QUIPDAT_BINARY, .args = {"list"}, .directory = dir_.path(), .columns = 30});
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0));
  EXPECT_EQ(run.RowText(1), "1  " + std::string(27, 'a'));
  EXPECT_EQ(run.RowText(2), "");
}

TEST_F(QuipdatTest, RemoveKeepsTheOthersAndSaysWhatIsLeft) {
  // The four bytes after the third record are a partial thought. The rewrite leaves them out, and
  // the message has to say so.
  dir_.Write("QUIPWELL.DAT", Records(1, 3) + "tail");
  const CapturedRun run = Quipdat(dir_.path(), {"remove", "2"});
  EXPECT_EQ(run.status, ExitStatus::Code(0));
  EXPECT_EQ(run.stdout_text,
            "Removed thought 2; QUIPWELL.DAT holds 2 thoughts.\n"
            "The 4 bytes of a partial thought at its end were left out.\n");
  EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"), Record(1) + Record(3));

  // Thoughts are numbered by position: the former third one is now number 2, so number 3 no longer
  // exists.
  const CapturedRun absent = Quipdat(dir_.path(), {"remove", "3"});
  EXPECT_EQ(absent.status, ExitStatus::Code(1));
  EXPECT_EQ(absent.stderr_text, "quipdat: there is no thought 3; QUIPWELL.DAT holds 2 thoughts\n");

  Quipdat(dir_.path(), {"remove", "1"});
  // Taking out the last thought leaves a file of no bytes instead of deleting it, and the message
  // warns what quipwell does with that.
  const CapturedRun last = Quipdat(dir_.path(), {"remove", "1"});
  EXPECT_EQ(last.stdout_text,
            "Removed thought 1; QUIPWELL.DAT holds 0 thoughts.\n"
            "quipwell stops with \"QUIPWELL.DAT Not Found! Aborting!\" until a thought is added.\n");
  EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"), "");
  EXPECT_THAT(Leftovers(dir_), IsEmpty());
}

// Kills removals at random moments and accepts only the complete old or the complete new bytes
// afterwards.
TEST_F(QuipdatTest, RemoveKilledAtAnyMomentLeavesTheOldOrTheNewCollection) {
  // Big enough that the rewrite takes a while, so kills land inside it.
  const std::string old_collection = Records(1, 3000);
  const std::string new_collection = Records(2, 3000);
  // Kills spread over twice the time of a whole run: most land inside it,
  // some after it.
  std::vector<long> durations;
  // Three whole runs are timed, and the middle value after sorting is used, so that one unusually
  // slow or fast run does not spoil the range of delays.
  for (int i = 0; i < 3; ++i) {
    dir_.Write("QUIPWELL.DAT", old_collection);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Wait(SpawnQuipdat({"-d", dir_.path(), "remove", "1"})), ExitStatus::Code(0));
    durations.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                            .count());
    ASSERT_EQ(*dir_.Read("QUIPWELL.DAT"), new_collection);
  }
  std::sort(durations.begin(), durations.end());

  std::mt19937 random(2024);
  // In microseconds. With a middle run of 5000, say, the delays go from 0 to 10000, on both sides
  // of the usual end.
  std::uniform_int_distribution<long> delay(0, 2 * durations[1]);
  int old_seen = 0;
  int new_seen = 0;
  for (int round = 0; round < 200; ++round) {
    dir_.Write("QUIPWELL.DAT", old_collection);
    const pid_t pid = SpawnQuipdat({"-d", dir_.path(), "remove", "1"});
    ASSERT_GT(pid, 0);
    // The fault is the point here: a kill at a random moment of the run.
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(pid, SIGKILL);
    // Only after this is the process surely gone and the file at rest. Until then its id stays
    // taken even if it had already ended, so the kill cannot hit another process.
    Wait(pid);
    const std::string now = *dir_.Read("QUIPWELL.DAT");
    if (now == old_collection) {
      ++old_seen;
    } else if (now == new_collection) {
      ++new_seen;
    } else {
      FAIL() << "round " << round << ": a collection of " << now.size() << " bytes that is neither";
    }
  }
  // Both results have to turn up. If only one did, the kills fell all too early or all too late
  // and would prove little.
  EXPECT_GT(old_seen, 0);
  EXPECT_GT(new_seen, 0);

  // The next removal clears what the killed ones left behind.
  ASSERT_EQ(Wait(SpawnQuipdat({"-d", dir_.path(), "remove", "1"})), ExitStatus::Code(0));
  // Whichever collection the last round left, it holds enough thoughts for one more removal, so
  // that command succeeds and its cleaning can be judged here.
  EXPECT_THAT(Leftovers(dir_), IsEmpty());
}

// Forked appenders, an import thread and a row of removals work on one file together. Afterwards
// the test accounts for the records by their texts.
TEST_F(QuipdatTest, RemoveWhileOthersAppendLosesNoRecord) {
  constexpr int kInitial = 60;
  // Must stay below kInitial: the 40 removals then take only INIT records, 20 of them remain, and
  // a missing ADD or IMPORT record can only be a lost one.
  constexpr int kRemovals = 40;
  constexpr int kAppenders = 4;
  // A bound for the writers, should the stop file never appear.
  constexpr int kMostAppends = 5000;
  constexpr int kThoughtsPerImport = 5;
  std::string initial;
  for (int n = 1; n <= kInitial; ++n) initial += ThoughtRecordBytes({"INIT " + std::to_string(n)});
  dir_.Write("QUIPWELL.DAT", initial);
  const std::string data = dir_.Path("QUIPWELL.DAT");
  // The appenders are separate processes and share no memory with the test, so a file tells them
  // to end. The import thread looks for the same file.
  const std::string stop = dir_.Path("stop");

  // Appenders through the store, as quipwell ADD appends, numbering their
  // records 0, 1, 2, ... until the removals are done.
  std::vector<pid_t> appenders;
  // Output still held in buffers would be copied into each child by fork.
  std::fflush(nullptr);
  for (int a = 0; a < kAppenders; ++a) {
    // The children are forked before the import thread is started, so none of them copies a
    // process with a second thread at work.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(120);
      // The child reports through its exit code alone. It leaves by _exit, so neither the test
      // framework nor the destructor of the temporary directory runs in it. An alarm ends a child
      // that hangs, and the wait below then does not see status 0.
      int code = 0;
      try {
        for (int j = 0; j < kMostAppends && ::access(stop.c_str(), F_OK) != 0; ++j) {
          store::ThoughtRecord record;
          store::SetLine(record, 1, "ADD " + std::to_string(a) + " " + std::to_string(j));
          // The remaining lines are blanked one by one, so the record holds nothing but its first
          // line.
          for (int k = 2; k <= store::kLinesPerRecord; ++k) store::SetLine(record, k, "");
          store::AppendRecord(record, data.c_str());
        }
      } catch (...) {
        code = 1;
      }
      ::_exit(code);
    }
    ASSERT_GT(pid, 0);
    appenders.push_back(pid);
  }
  // And quipdat imports of a few thoughts at a time.
  int imports = 0;
  // The thread counts in imports, which the main thread reads only after the join; that is why a
  // plain int will do.
  std::thread importer([&] {
    for (; imports < kMostAppends && ::access(stop.c_str(), F_OK) != 0; ++imports) {
      std::string text;
      for (int k = 0; k < kThoughtsPerImport; ++k) {
        text += "IMPORT " + std::to_string(imports) + " " + std::to_string(k) + "\n%\n";
      }
      const std::string name = "import-" + std::to_string(imports) + ".txt";
      dir_.Write(name, text);
      EXPECT_EQ(Wait(SpawnQuipdat({"-d", dir_.path(), "import", dir_.Path(name)})), ExitStatus::Code(0));
    }
  });
  // Number 1 is whatever record comes first at that moment, so the removals work through the INIT
  // records in order.
  for (int r = 0; r < kRemovals; ++r) {
    EXPECT_EQ(Wait(SpawnQuipdat({"-d", dir_.path(), "remove", "1"})), ExitStatus::Code(0));
  }
  // The stop file has to come before the join and the waits, or the writers would go on to their
  // limits.
  dir_.Write("stop", "");
  importer.join();
  for (pid_t pid : appenders) EXPECT_EQ(Wait(pid), ExitStatus::Code(0));

  const std::string after = *dir_.Read("QUIPWELL.DAT");
  // A remainder here would mean that an append or a rewrite left part of a record.
  ASSERT_EQ(after.size() % store::kRecordSize, 0u);
  std::vector<std::string> firsts;
  for (std::size_t at = 0; at < after.size(); at += store::kRecordSize) {
    // Takes the first line of the record at its fixed width and cuts the blanks that fill it. For
    // an all-blank line npos + 1 is 0, so the whole line is erased.
    std::string line = after.substr(at, store::kLineLength);
    firsts.push_back(line.erase(line.find_last_not_of(' ') + 1));
  }
  // The removals took the oldest records, which no append comes before.
  std::vector<std::string> expected;
  // With 40 of 60 removed these are INIT 41 to INIT 60, which must still lead the file in their
  // old order.
  for (int n = kRemovals + 1; n <= kInitial; ++n) expected.push_back("INIT " + std::to_string(n));
  ASSERT_GE(firsts.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(firsts.begin(), firsts.begin() + static_cast<long>(expected.size())), expected);

  // Every append is there exactly once: per appender the numbers 0 to its
  // last without a gap, and every imported thought.
  std::map<int, std::vector<int>> added;
  // A multiset, not a set, so that a thought stored twice differs from one stored once.
  std::multiset<std::string> imported;
  for (auto it = firsts.begin() + static_cast<long>(expected.size()); it != firsts.end(); ++it) {
    int a = 0;
    int j = 0;
    // Both numbers must be read for the line to count as an append. An IMPORT line fails at its
    // first letter and goes to the other group.
    if (std::sscanf(it->c_str(), "ADD %d %d", &a, &j) == 2) {
      added[a].push_back(j);
    } else {
      imported.insert(*it);
    }
  }
  EXPECT_EQ(added.size(), static_cast<std::size_t>(kAppenders));
  long appended = 0;
  for (auto& [a, numbers] : added) {
    std::sort(numbers.begin(), numbers.end());
    // After sorting, each number must equal its place. The lists 0, 2 and 0, 1, 1 both fail, the
    // first for a gap and the second for a double.
    for (std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], static_cast<int>(i)) << "appender " << a;
    appended += static_cast<long>(numbers.size());
  }
  std::multiset<std::string> wanted;
  for (int i = 0; i < imports; ++i) {
    for (int k = 0; k < kThoughtsPerImport; ++k) wanted.insert("IMPORT " + std::to_string(i) + " " + std::to_string(k));
  }
  EXPECT_EQ(imported, wanted);
  // The appends ran alongside the removals, not before or after them all.
  EXPECT_GT(appended, kAppenders * 10L);
  EXPECT_GT(imports, 1);
}

TEST_F(QuipdatTest, CheckFindsUnixLineEndsAndFixConfigMendsThemForQuipwell) {
  dir_.Write("QUIPWELL.DAT", Records(1, 1));
  // Each line ends in LF alone. The literals are split because the digit 2 would otherwise belong
  // to the hexadecimal escape before it.
  dir_.Write("QUIPWELL.CFG", "\x03" "2Hello\n\x03" "2World\nbar\nbar\nu\n2\n");
  const CapturedRun check = Quipdat(dir_.path(), {"check"});
  EXPECT_EQ(check.status, ExitStatus::Code(1));
  // quipwell ends a line only at CR LF, so the whole file counts as one setting line.
  EXPECT_THAT(check.stdout_text, HasSubstr("QUIPWELL.CFG: problem: quipwell reads six setting lines, but finds 1"));
  EXPECT_THAT(check.stdout_text, HasSubstr("To fix: quipdat fix-config"));
  EXPECT_THAT(Lines(check.stdout_text).back(), "1 problem found.");

  // What quipwell itself makes of the file, before and after the repair.
  const RunOptions quipwell{.binary = QUIPWELL_BINARY, .directory = dir_.path()};
  // Shows that the problem reported by check is real: quipwell stops on this file.
  EXPECT_THAT(RunWithoutTerminal(quipwell).stdout_text, HasSubstr("Input past end of file"));

  const CapturedRun fix = Quipdat(dir_.path(), {"fix-config"});
  EXPECT_EQ(fix.status, ExitStatus::Code(0)) << fix.stdout_text;
  EXPECT_EQ(fix.stdout_text, "QUIPWELL.CFG: 6 line ends changed to CR LF.\n");
  EXPECT_EQ(*dir_.Read("QUIPWELL.CFG"), "\x03" "2Hello\r\n\x03" "2World\r\nbar\r\nbar\r\nu\r\n2\r\n");
  // A second repair finds nothing to change, so the command can be repeated without adding further
  // CR bytes.
  EXPECT_EQ(Quipdat(dir_.path(), {"fix-config"}).stdout_text,
            "QUIPWELL.CFG: every line already ends in CR LF; nothing to do.\n");

  // This run has to come before the menu command and the last check, since it writes the
  // QUIPWELL.MNU that is read next. With a single thought in the collection the choice is certain.
  EXPECT_EQ(RunWithoutTerminal(quipwell).status, ExitStatus::Code(0));
  EXPECT_THAT(*dir_.Read("QUIPWELL.MNU"), HasSubstr("\x03UThought number 1\r\n"));
  // The menu as a person reads it: heart codes as hearts, bars as box
  // lines, one line per CR LF.
  const CapturedRun menu = Quipdat(dir_.path(), {"menu"});
  EXPECT_EQ(menu.status, ExitStatus::Code(0));
  const std::vector<std::string> shown = Lines(menu.stdout_text);
  ASSERT_EQ(shown.size(), 11u) << menu.stdout_text;
  // The indents follow the same rule as for show: "♥2Hello" is 7 wide, half of 73 rounded down is
  // 36, and less one gives 35.
  EXPECT_EQ(shown[0], std::string(35, ' ') + "♥2Hello");
  EXPECT_EQ(shown[5], std::string(30, ' ') + "♥UThought number 1");
  EXPECT_EQ(shown[10], std::string(20, ' ') + "♥2Brought To You By Fernwick Software");
  const CapturedRun clean = Quipdat(dir_.path(), {"check"});
  EXPECT_EQ(clean.status, ExitStatus::Code(0)) << clean.stdout_text;
  EXPECT_EQ(Lines(clean.stdout_text).back(), "No problems found.");
}

// menu reads no more than a normal run writes (19 lines, the longest a
// centred setting of 1 MiB with its heart code): whatever else stands at
// the name, a sparse file of 20 GiB among them, is shown only as far as
// that, at once, and said so.
TEST_F(QuipdatTest, MenuReadsNoMoreThanAMenuHolds) {
  std::string nineteen;
  for (int n = 1; n <= 19; ++n) nineteen += "line " + std::to_string(n) + "\r\n";
  const std::string shown_only = "; the menu is shown only in part\n";
  struct Case {
    const char* what;
    std::string text;
    std::int64_t sparse;  // bytes of zeros after it, as a hole
    std::size_t lines;
    std::string error;
  } cases[] = {
      {"a menu of 19 lines", nineteen, 0, 19, ""},
      {"a 20th line", nineteen + "line 20\r\n", 0, 19,
       "quipdat: QUIPWELL.MNU: holds more than the 19 lines of a menu" + shown_only},
      {"a hole of 20 GiB after a line", "line 1\r\n", std::int64_t{20} << 30, 1,
       "quipdat: QUIPWELL.MNU: holds a line longer than a menu's longest (1048656 bytes)" + shown_only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.Write("QUIPWELL.MNU", c.text);
    if (c.sparse > 0) {
      ASSERT_EQ(::truncate(dir_.Path("QUIPWELL.MNU").c_str(), c.sparse), 0);
    }
    const auto start = std::chrono::steady_clock::now();
    const CapturedRun menu = Quipdat(dir_.path(), {"menu"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(menu.status, ExitStatus::Code(c.error.empty() ? 0 : 1));
    EXPECT_EQ(Lines(menu.stdout_text).size(), c.lines);
    EXPECT_EQ(menu.stderr_text, c.error);
  }
}

TEST_F(QuipdatTest, AFullDiskImportsNothing) {
  if (!IsRoot() || !PrivateMountsWork()) GTEST_SKIP() << "needs root and private tmpfs mounts";
  const std::string source = dir_.Path("many.txt");
  std::string text;
  for (int n = 0; n < 200; ++n) text += "Thought " + std::to_string(n) + " of a batch too big for the disk\n%\n";
  dir_.Write("many.txt", text);
  const std::string mount = dir_.MakeDirectory("mnt");
  // Checked first and written after, or checked and written in one pass.
  for (const std::string mode : {"import", "--allow-duplicates"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> args = {"import", source};
    if (mode != "import") args.insert(args.begin() + 1, mode);
    const std::string keep = dir_.MakeDirectory("keep" + mode);
    const RunOptions options = InPrivateTmpfs(
        {.binary = QUIPDAT_BINARY, .args = args},
        {.mount_dir = mount, .size_bytes = 64 * 1024, .setup = "head -c 6300 /dev/zero | tr '\\0' x > QUIPWELL.DAT",
         .keep_dir = keep});
    const CapturedRun run = RunWithoutTerminal(options);
    EXPECT_EQ(run.status, ExitStatus::Code(3));
    // The write would leave less than the 5 % of the disk that stays free.
    EXPECT_THAT(run.stderr_text, HasSubstr("/many.txt:400: the file system of . would be left with less than 3 KiB free"));
    EXPECT_THAT(run.stderr_text, HasSubstr("; nothing imported\n"));
    EXPECT_EQ(ReadAll(keep + "/QUIPWELL.DAT"), std::string(6300, 'x'));

    // Into a collection that does not exist yet: none is left behind, not
    // even an empty one.
    const std::string kept_new = dir_.MakeDirectory("keep_new" + mode);
    const CapturedRun fresh = RunWithoutTerminal(InPrivateTmpfs(
        {.binary = QUIPDAT_BINARY, .args = args},
        {.mount_dir = mount, .size_bytes = 64 * 1024, .setup = "", .keep_dir = kept_new}));
    EXPECT_EQ(fresh.status, ExitStatus::Code(3));
    EXPECT_THAT(fresh.stderr_text, HasSubstr(" would be left with less than 3 KiB free"));
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(kept_new)) left.push_back(entry.path().filename());
    EXPECT_THAT(left, ::testing::AnyOf(::testing::IsEmpty(), ::testing::ElementsAre("QUIPWELL.LCK")));
  }
}

// An import into a missing collection writes it beside its name; a file
// that another program puts at the name meanwhile is never replaced.
TEST_F(QuipdatTest, AnImportNeverReplacesACollectionMadeMeanwhile) {
  std::string text;
  for (int n = 0; n < 20000; ++n) text += "Imported thought " + std::to_string(n) + "\n%\n";
  dir_.Write("many.txt", text);
  const std::string made = Records(1, 3);
  for (const std::string mode : {"--allow-duplicates", "--wrap"}) {
    SCOPED_TRACE(mode);
    bool caught = false;
    for (int attempt = 0; attempt < 20 && !caught; ++attempt) {
      ::unlink(dir_.Path("QUIPWELL.DAT").c_str());
      const pid_t pid = SpawnQuipdat({"-d", dir_.path(), "import", mode, dir_.Path("many.txt")});
      // Held while its file is being written, if that is caught.
      const auto writing = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
          if (entry.path().filename().string().starts_with(".QUIPWELL.DAT.")) return true;
        }
        return false;
      };
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!writing() && !std::filesystem::exists(dir_.Path("QUIPWELL.DAT")) &&
             std::chrono::steady_clock::now() < give_up) {
      }
      ::kill(pid, SIGSTOP);
      caught = writing() && !std::filesystem::exists(dir_.Path("QUIPWELL.DAT"));
      if (caught) dir_.Write("QUIPWELL.DAT", made);
      ::kill(pid, SIGCONT);
      const ExitStatus status = Wait(pid);
      if (!caught) continue;
      EXPECT_EQ(status, ExitStatus::Code(3));
      EXPECT_TRUE(dir_.Read("QUIPWELL.DAT") == made) << "the collection made meanwhile was replaced";
      EXPECT_THAT(Leftovers(dir_), ::testing::ElementsAre("many.txt"));
    }
    EXPECT_TRUE(caught) << "no import was caught while it wrote";
  }
}

TEST_F(QuipdatTest, AUserWhoMayNotWriteTheDirectoryChangesNothing) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to run as another user";
  dir_.Write("QUIPWELL.DAT", Records(1, 2));
  dir_.Write("more.txt", "One more\n");
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.Path("more.txt").c_str(), 0644), 0);
  const auto as_nobody = [&](std::vector<std::string> args) {
    return RunWithoutTerminal(AsUnprivileged({.binary = QUIPDAT_BINARY, .args = std::move(args), .directory = dir_.path()}));
  };
  const CapturedRun remove = as_nobody({"remove", "1"});
  EXPECT_EQ(remove.status, ExitStatus::Code(1));
  EXPECT_EQ(remove.stderr_text,
            "quipdat: QUIPWELL.DAT: Permission denied; nothing removed\n");
  const CapturedRun import = as_nobody({"import", "more.txt"});
  EXPECT_EQ(import.status, ExitStatus::Code(3));
  EXPECT_THAT(import.stderr_text, HasSubstr("nothing imported"));
  const CapturedRun check = as_nobody({"check"});
  EXPECT_EQ(check.status, ExitStatus::Code(1));
  EXPECT_THAT(check.stdout_text, HasSubstr("QUIPWELL.MNU: problem: No such file or directory; quipwell cannot create it"));
  EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"), Records(1, 2));
  EXPECT_THAT(Leftovers(dir_), ::testing::ElementsAre("more.txt"));
}

// A large collection is exported by two threads; where no second thread
// may be started (a user at the limit of processes), one does it all.
TEST_F(QuipdatTest, ExportNeedsNoSecondThread) {
  // The limit on processes does not bind root, so the second export has to run as another user.
  if (!IsRoot()) GTEST_SKIP() << "needs root to run as another user";
  dir_.Write("QUIPWELL.DAT", Records(1, 3000));
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // The export without the limit gives the text that the limited one has to match.
  const CapturedRun both = Quipdat(dir_.path(), {"export"});
  ASSERT_EQ(both.status, ExitStatus::Code(0)) << both.stderr_text;
  EXPECT_THAT(both.stdout_text, HasSubstr("Thought number 3000"));
  // (The leak check of a sanitizer build needs a thread of its own at the end.)
  const CapturedRun one = RunWithoutTerminal(
      AsUnprivileged({.binary = "/usr/bin/prlimit",
                      .args = {"--nproc=1:1", QUIPDAT_BINARY, "export"},
                      .directory = dir_.path(),
                      .environment = {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:verify_asan_link_order=0"}}));
  // prlimit sets the limit to one and then becomes quipdat, which uses up that one itself, so
  // starting another thread fails. This must neither fail the export nor change its text.
  EXPECT_EQ(one.status, ExitStatus::Code(0)) << one.stderr_text;
  EXPECT_TRUE(one.stdout_text == both.stdout_text) << "the exports differ";
}

// Every system error reads the same in every command: "quipdat: NAME: TEXT"
// on standard error, then "; " and what was not done, TEXT being the C
// library's message; check's report says "NAME: problem: TEXT; ..." for it.
TEST(QuipdatWording, OneTextForEachSystemErrorAcrossTheCommands) {
  using reliability::Fault;
  using reliability::FaultBench;
  const std::string lf_config = "one\ntwo\nthree\nfour\nU\n2\n";
  struct Command {
    std::vector<std::string> args;  // "@input" is a readable text file
    std::string name;               // the file the error names
  };
  struct Case {
    std::string error;  // the C library's text
    Fault fault;
    unsigned data_mode;
    std::vector<Command> commands;
    bool needs_root;
  };
  const Command import{{"import", "@input"}, "QUIPWELL.DAT"};
  const Command export_data{{"export"}, "QUIPWELL.DAT"};
  const Command export_file{{"export", "OUT.TXT"}, "OUT.TXT"};
  const Command remove{{"remove", "1"}, "QUIPWELL.DAT"};
  const Command fix_config{{"fix-config"}, "QUIPWELL.CFG"};
  const Command check{{"check"}, "QUIPWELL.DAT"};
  const Case cases[] = {
      {"No such file or directory", {}, 0,
       {{{"import", "missing.txt"}, "missing.txt"}, export_data, remove, fix_config, check}, false},
      {"Permission denied", {.unprivileged = true}, 0600, {import, export_data, remove, fix_config, check}, true},
      // (import stops before a full disk, at the free space it leaves.)
      {"No space left on device", {.tmpfs_bytes = 512 * 4096, .prepare = "cat /dev/zero > fill 2>/dev/null; true"},
       0644, {export_file, remove, fix_config}, true},
      {"Read-only file system", {.tmpfs_bytes = 64 * 4096, .read_only = true}, 0644,
       {import, export_file, remove, fix_config}, true},
  };
  for (const Case& c : cases) {
    if (c.needs_root && !(c.fault.unprivileged ? reliability::CanSwitchUser() : reliability::CanMount())) {
      std::printf("skipped: %s needs root (another user or private mounts)\n", c.error.c_str());
      continue;
    }
    for (const Command& command : c.commands) {
      SCOPED_TRACE(c.error + ": " + command.args.front());
      FaultBench bench;
      if (c.data_mode != 0) {
        // Two records and a configuration with Unix line ends, so that every
        // command has work to do; the 0600 files are root's alone.
        bench.Stage("QUIPWELL.DAT", Record(1) + Record(2), c.data_mode);
        bench.Stage("QUIPWELL.CFG", lf_config, c.data_mode);
      }
      // More than the slack in the data file's last page of a full disk.
      std::string input;
      for (int n = 1; n <= 20; ++n) input += "Thought to import, number " + std::to_string(n) + "\n%\n";
      bench.root().Write("input.txt", input);
      std::vector<std::string> args = command.args;
      for (std::string& arg : args) {
        if (arg == "@input") arg = bench.root().Path("input.txt");
      }
      const CapturedRun run = RunWithoutTerminal(bench.Wrap({.binary = QUIPDAT_BINARY, .args = args}, c.fault));
      // import says with 3 that it imported nothing.
      EXPECT_EQ(run.status, ExitStatus::Code(command.args.front() == "import" ? 3 : 1))
          << run.stdout_text << run.stderr_text;
      if (command.args.front() == "check") {
        EXPECT_THAT(Lines(run.stdout_text), Contains(StartsWith(command.name + ": problem: " + c.error + "; ")))
            << run.stdout_text;
      } else {
        const std::vector<std::string> lines = Lines(run.stderr_text);
        ASSERT_EQ(lines.size(), 1u) << run.stderr_text;
        EXPECT_THAT(lines[0], StartsWith("quipdat: " + command.name + ": " + c.error + "; "));
      }
    }
  }
}

TEST(ManPagesTest, LintClean) {
  const bool mandoc = ::system("command -v mandoc >/dev/null 2>&1") == 0;
  const bool groff = ::system("command -v groff >/dev/null 2>&1") == 0;
  if (!mandoc && !groff) GTEST_SKIP() << "neither mandoc nor groff is installed";
  for (const char* page : {"quipwell.1", "quipdat.1", "quipwell.5"}) {
    const std::string path = std::string(QUIPWELL_MAN_DIR) + "/" + page;
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    if (mandoc) {
      const CapturedRun lint = RunWithoutTerminal({.binary = "/bin/sh", .args = {"-c", "mandoc -T lint " + path}});
      EXPECT_EQ(lint.status, ExitStatus::Code(0)) << lint.stdout_text << lint.stderr_text;
      EXPECT_EQ(lint.stdout_text + lint.stderr_text, "");
    }
    if (groff) {
      const CapturedRun render =
          RunWithoutTerminal({.binary = "/bin/sh", .args = {"-c", "groff -ww -man -Tutf8 " + path + " >/dev/null"}});
      EXPECT_EQ(render.status, ExitStatus::Code(0));
      EXPECT_EQ(render.stderr_text, "") << page;
    }
  }
}

}  // namespace
}  // namespace quipwell::e2e

