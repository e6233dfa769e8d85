// quipdat import as a sysop meets it with public collections: the real
// binary on real files, directories and small file systems.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

}  // namespace
}  // namespace quipwell::e2e
