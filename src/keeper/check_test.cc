/*
 * Runs the collection check against real files in a temporary directory and compares its findings
 * word for word, so a changed message in the check needs the same change here. A fixture lays down
 * a healthy collection, each test damages one part of it, and the findings come back as plain
 * strings to match. The remaining tests call the line-end repair and the shell quoting directly,
 * without the fixture.
 */
#include "keeper/check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "support/expected_files.h"
#include "support/temp_directory.h"

namespace quipwell::keeper {
namespace {

using quipwell::testing::ReadFileBytes;
using quipwell::testing::TempDirectory;
using quipwell::testing::WriteFileBytes;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string Record(std::string_view first, std::string_view second = "") {
  return quipwell::testing::ThoughtRecordBytes({first, second});
}

// "FILE: problem: text" or "FILE: text" for each finding, FILE without the
// directory.
std::vector<std::string> Check(const TempDirectory& dir) {
  std::vector<std::string> lines;
  for (const Finding& finding : CheckCollection(PathsIn(dir.path()))) {
    // The extra 1 drops the slash after the directory. A finding about a file outside the
    // directory would lose the wrong characters, or make substr throw if its name is too short.
    lines.push_back(finding.file.substr(dir.path().size() + 1) + (finding.problem ? ": problem: " : ": ") +
                    finding.text);
  }
  return lines;
}

std::vector<std::string> Problems(const TempDirectory& dir) {
  std::vector<std::string> problems;
  for (const std::string& line : Check(dir)) {
    // Notes carry no such marker, so tests that use this helper don't have to list the notes a
    // healthy part of the collection gives.
    if (line.find(": problem: ") != std::string::npos) problems.push_back(line);
  }
  return problems;
}

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The menu file is deliberately not written, which is why a healthy collection still yields a
    // note about it.
    WriteFileBytes(dir_.Path("QUIPWELL.DAT"), Record("First") + Record("Second"));
    WriteFileBytes(dir_.Path("QUIPWELL.CFG"), config::DefaultConfigText());
  }
  // Findings put the directory into commands in its shell-quoted form, so expectations must quote
  // it the same way to match whatever temporary path is in use.
  std::string Dir() const { return ShellQuote(dir_.path()); }

  TempDirectory dir_;
};

TEST_F(CheckTest, AHealthyCollectionHasOnlyNotes) {
  EXPECT_THAT(Check(dir_),
              ElementsAre("QUIPWELL.DAT: 2 thoughts, all of them clean.",
                          "QUIPWELL.MNU: No such file or directory; quipwell writes it on its next normal run."));
}

TEST_F(CheckTest, NamesDataFileProblemsAndWhatToDo) {
  // Three whole records and 4 stray bytes. The escape \x03 ends before U, which is no hex digit,
  // so the control byte stands at column 2 of thought 3. The tail is expected first, then the
  // thoughts by number.
  WriteFileBytes(dir_.Path("QUIPWELL.DAT"), Record("First") + Record("", "no first line") + Record("a\x03U") + "tail");
  EXPECT_THAT(
      Problems(dir_),
      ElementsAre(
          "QUIPWELL.DAT: problem: ends in 4 bytes after thought 3 that are not a whole thought (one cut off while it "
          "was written?). quipwell never shows them and the next thought added writes over them. To drop them "
          "now: quipdat -d " + Dir() + " fix-data",
          "QUIPWELL.DAT: problem: thought 2: its first line is blank. quipdat import never stores such a thought and "
          "quipwell ADD never saves one; quipdat -d " + Dir() + " show 2 shows it, quipdat -d " + Dir() +
              " remove 2 removes it.",
          "QUIPWELL.DAT: problem: thought 3: line 1 at column 2 holds control byte 03h, which starts a heart code "
          "in the menu file. quipdat import never stores such a thought and quipwell ADD never saves one; quipdat -d " +
              Dir() + " show 3 shows it, quipdat -d " + Dir() + " remove 3 removes it."));
  // Several bad thoughts go in one removal, by the numbers as reported.
  EXPECT_THAT(Check(dir_), Contains("QUIPWELL.DAT: remove takes all the numbers at once, as this report gives them "
                                    "(quipdat -d " + Dir() + " remove N N ...), and removes those thoughts in one "
                                    "rewrite."));

  // Exactly one problem is expected for each: with no whole thought in the file, the advice is to
  // import, not to drop a tail.
  for (std::string_view contents : {std::string_view(), std::string_view("short")}) {
    WriteFileBytes(dir_.Path("QUIPWELL.DAT"), contents);
    EXPECT_THAT(Problems(dir_), ElementsAre(HasSubstr("quipdat -d " + Dir() + " import FILE"))) << contents;
  }
  ::unlink(dir_.Path("QUIPWELL.DAT").c_str());
  EXPECT_THAT(Problems(dir_), ElementsAre("QUIPWELL.DAT: problem: No such file or directory; quipwell stops with "
                                          "\"QUIPWELL.DAT Not Found! Aborting!\". Add thoughts with: quipdat -d " +
                                          Dir() + " import FILE"));
}

TEST_F(CheckTest, NamesConfigurationProblemsAndWhatToDo) {
  struct Case {
    std::string contents;
    std::string finding;  // "" for none
  };
  const std::string fix = "To fix: quipdat -d " + Dir() + " fix-config (it makes every line end CR LF and keeps "
                          "every other byte).";
  // A line ends at CR LF, at a lone CR or at the end of the file, but not at a lone LF. So the
  // first case is one line with 6 bare LFs, while in the fifth "1\n2" is a single setting and the
  // count still comes to six. A bare LF after the sixth setting gives only a note. Byte 1Ah ends
  // the reading, which leaves 2 lines in the seventh case.
  const Case cases[] = {
      {"1\n2\n3\n4\nU\n2\n", "QUIPWELL.CFG: problem: quipwell reads six setting lines, but finds 1: it stops with "
                             "\"Input past end of file\". 6 lines of it end in a line feed without a carriage "
                             "return, which quipwell does not take as a line end. " + fix},
      {"1\r\n2\r\n3\r\n4\r\nU\r\n", "QUIPWELL.CFG: problem: quipwell reads six setting lines, but finds 5: it stops "
                                    "with \"Input past end of file\". Add the missing lines (see quipwell(1)), or "
                                    "delete the file and quipwell writes the default one."},
      {"1\r\n2\r\n3\r\n4\r\nU\r\n2", ""},
      {"1\r2\r3\r4\rU\r2\r", ""},
      {"1\n2\r\n3\r\n4\r\nU\r\n2\r\n3\r\n", "QUIPWELL.CFG: problem: 1 line of it ends in a line feed without a carriage "
                                            "return, which quipwell does not take as a line end: a setting holds a "
                                            "line feed and the menu file gets a broken line. " + fix},
      {"1\r\n2\r\n3\r\n4\r\nU\r\n2\r\n;note\n", "QUIPWELL.CFG: 1 line of it ends in a line feed without a carriage "
                                               "return, which quipwell does not take as a line end, after the six "
                                               "settings, where quipwell never reads. quipdat -d " + Dir() +
                                               " fix-config makes them CR LF."},
      {"1\r\n2\r\n\x1a\r\n4\r\nU\r\n2\r\n", "QUIPWELL.CFG: problem: quipwell reads six setting lines, but finds 2: it "
                                            "stops with \"Input past end of file\". Add the missing lines (see "
                                            "quipwell(1)), or delete the file and quipwell writes the default one."},
      {"", "QUIPWELL.CFG: empty: quipwell replaces it with the default file on its next run."},
  };
  for (const Case& c : cases) {
    WriteFileBytes(dir_.Path("QUIPWELL.CFG"), c.contents);
    std::vector<std::string> findings;
    for (const std::string& line : Check(dir_)) {
      // The data file and the missing menu file give notes too; only findings on the configuration
      // are compared.
      if (line.starts_with("QUIPWELL.CFG")) findings.push_back(line);
    }
    if (c.finding.empty()) {
      EXPECT_THAT(findings, IsEmpty()) << c.contents;
    } else {
      EXPECT_THAT(findings, ElementsAre(c.finding)) << c.contents;
    }
  }
}

TEST_F(CheckTest, DirectoriesInPlaceOfFilesAreProblems) {
  ::unlink(dir_.Path("QUIPWELL.CFG").c_str());
  // mkdir fails with EEXIST while a file has the name, so the fixture's configuration has to be
  // unlinked first.
  ASSERT_EQ(::mkdir(dir_.Path("QUIPWELL.CFG").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir_.Path("QUIPWELL.MNU").c_str(), 0755), 0);
  EXPECT_THAT(Problems(dir_),
              ElementsAre(HasSubstr("QUIPWELL.CFG: problem: a directory: quipwell does not write its default configuration there; "
                                    "it shows its notice and stops with \"Path/File access error\""),
                          HasSubstr("QUIPWELL.MNU: problem: not a regular file: quipwell leaves it alone and stops with \"Path/File access error\"")));
}

TEST(AddCarriageReturnsTest, AddsOneBeforeEachBareLineFeedAcrossChunks) {
  // Carries over whether the previous chunk ended in CR. The first chunk ends in "b\r" and the
  // second starts with LF; without this state that pair would get a second CR.
  bool after_cr = false;
  long fixed = 0;
  std::string out = AddCarriageReturns("a\nb\r", after_cr, fixed);
  out += AddCarriageReturns("\nc\rd\n\n", after_cr, fixed);
  EXPECT_EQ(out, "a\r\nb\r\nc\rd\r\n\r\n");
  // The LFs after a and d and the last one gain a CR, and the count adds up over both calls. The
  // lone CR after c stays as it is.
  EXPECT_EQ(fixed, 3);
}

TEST(FixConfigLineEndsTest, MakesLineEndsCrLfAndKeepsEveryOtherByte) {
  TempDirectory dir;
  const CollectionPaths paths = PathsIn(dir.path());
  const std::string& path = paths.config;
  // The literals are split after \x03 because the digit 2 would otherwise be read as part of the
  // hex escape. Five LFs are bare: the one after "Second" already has its CR, and the last line
  // has no ending to fix.
  WriteFileBytes(path, std::string("\x03" "2Head\n\x03" "2Second\r\n\xC4\xCD\xC4\nbar\nu\n2\n;comment"));
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(FixConfigLineEnds(paths).changed, 5);
  EXPECT_EQ(ReadFileBytes(path),
            std::string("\x03" "2Head\r\n\x03" "2Second\r\n\xC4\xCD\xC4\r\nbar\r\nu\r\n2\r\n;comment"));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The repair must keep the file's mode: a private configuration may not become readable to
  // others.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  config::ConfigLines config;
  config::LoadConfig(config, path.c_str());
  // Exact equality shows that no line feed stays attached to a setting once the ends are fixed.
  EXPECT_EQ(config.FooterBar, "bar");
  EXPECT_EQ(config.ThoughtColor, "u");

  // A second run finds nothing left to change, so repeating the repair does no harm.
  EXPECT_EQ(FixConfigLineEnds(paths).changed, 0);
}

TEST(ShellQuoteTest, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(ShellQuote("/srv/bbs-1/door_2"), "/srv/bbs-1/door_2");
  EXPECT_EQ(ShellQuote("my doors"), "'my doors'");
  // A single quote can't stand inside single quotes: the string is closed, an escaped quote added,
  // and the string opened again.
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  // Left bare, an empty name would vanish from the command line instead of being an empty
  // argument.
  EXPECT_EQ(ShellQuote(""), "''");
  // No command reads a name that starts with '-' as an option.
  EXPECT_EQ(ShellQuote("-x/QUIPWELL.DAT"), "./-x/QUIPWELL.DAT");
  // Both rules apply at once, with the ./ inside the quotes.
  EXPECT_EQ(ShellQuote("-my doors"), "'./-my doors'");
  EXPECT_EQ(ShellQuote("/srv/-x"), "/srv/-x");
}

}  // namespace
}  // namespace quipwell::keeper
