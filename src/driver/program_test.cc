/*
 * Checks how the arguments become a command and how the main sequence acts on it, first through
 * the two text functions alone and then through whole runs. The fixture tests lay out files in a
 * fresh current directory, run MainSequence on a scripted console, and compare the status or
 * failure, the screen and the files left behind. Files persist between the runs of one test, so a
 * later run sees what an earlier one wrote, while a console of its own keeps its screen apart.
 */
#include "driver/program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "support/scripted_console.h"
#include "support/temp_directory.h"

namespace quipwell::driver {
namespace {

using quipwell::testing::EnterTempDirectory;
using quipwell::testing::ReadFileBytes;
using quipwell::testing::WriteFileBytes;

TEST(CommandTail, JoinsTheArgumentsWithSingleBlanks) {
  struct Case {
    std::vector<std::string> args;
    std::string tail;
  } cases[] = {
      {{}, ""},
      {{"ADD"}, "ADD"},
      {{"   add"}, "   add"},
      {{"ADD", "x"}, "ADD x"},
      {{"", "ADD"}, " ADD"},
      {{"a  b", "", "c"}, "a  b  c"},
  };
  // The arguments are laid out as main() gets them: program name first, null pointer last. The
  // count includes the name but not the null, hence the + 1. Cases are taken by non-const
  // reference because argv points into their strings.
  for (Case& c : cases) {
    std::vector<char*> argv = {const_cast<char*>("quipwell")};
    for (std::string& a : c.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(CommandTail(static_cast<int>(c.args.size()) + 1, argv.data()), c.tail);
  }
}

// Blanks are skipped before the cut is made, so "\r add" stops at its first character and gives an
// empty command; the blank and letters after the CR are never looked at.
TEST(NormalizeCommand, SkipsBlanksCutsAtCrOrZeroAndUpperCasesLetters) {
  struct Case {
    // A std::string, not a C string, so a case can hold a zero byte; that case passes its length,
    // 4, or the literal would end at "ad". The literals after \x82 are split because a hex escape
    // would swallow the letters a and d as further digits.
    std::string tail;
    std::string command;
  } cases[] = {
      {"", ""},
      {"    ", ""},
      {"add", "ADD"},
      {"   ADD", "ADD"},
      {"aDd", "ADD"},
      {"ADD ", "ADD "},         // trailing blanks are kept
      {"ADD x", "ADD X"},
      {"\tADD", "\tADD"},       // only code 32 is skipped
      {" \t add", "\t ADD"},
      {"/ADD", "/ADD"},
      {"add\rjunk", "ADD"},
      {std::string("ad\0d", 4), "AD"},
      {"\r add", ""},
      {"`az{@AZ[", "`AZ{@AZ["},  // only a-z change
      {"\x82" "add\xFF", "\x82" "ADD\xFF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeCommand(c.tail), c.command) << ::testing::PrintToString(c.tail);
  }
}

// Runs the main sequence in a fresh current directory.
class MainSequenceTest : public ::testing::Test {
 protected:
  // The exit status it returned, or the failure it ended with.
  struct Ending {
    // Exactly one of the two is set, so comparing the expected one also fails when the run ended
    // the other way.
    std::optional<int> status;
    std::optional<Failure> failure;
  };

  Ending Run(std::string_view tail) { return Run(tail, console_); }
  // Taking the console as an argument lets one test run the sequence several times in the same
  // directory, each with a clean screen and no keys left over.
  Ending Run(std::string_view tail, console::Console& console) {
    try {
      return {MainSequence(console, tail), std::nullopt};
    } catch (const FatalFailure& failure) {
      return {std::nullopt, failure.failure};
    }
  }

  std::string Row(int row) const { return Row(console_, row); }
  static std::string Row(const console::Console& console, int row) {
    std::string text = console.Screen().RowText(row);
    // A row of blanks gives npos, and npos + 1 wraps to 0, so the result is an empty string.
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }

  EnterTempDirectory dir_;
  console::ScriptedConsole console_;
};

// One record, so that a normal run writes a menu from the settings it read.
void WriteOneThought() { WriteFileBytes("QUIPWELL.DAT", "A thought" + std::string(621, ' ')); }

TEST_F(MainSequenceTest, WithNoFilesWritesTheDefaultsAndAborts) {
  Ending ending = Run("");
  EXPECT_EQ(ending.status, 1);
  EXPECT_EQ(ReadFileBytes("QUIPWELL.CFG"), config::DefaultConfigText());
  EXPECT_EQ(access("QUIPWELL.DAT", F_OK), -1);

  // The notice was cleared away; the abort message stays, blinking light blue.
  for (int row = 1; row <= 25; ++row) {
    EXPECT_EQ(Row(row), row == 13 ? "QUIPWELL.DAT Not Found! Aborting!" : "") << "row " << row;
  }
  EXPECT_EQ(console_.Screen().At(13, 1).foreground, 25);
  EXPECT_EQ(console_.Screen().Foreground(), 25);
  // The message is printed on row 13 with a line end, which moves the cursor to row 14.
  EXPECT_EQ(console_.Screen().CursorRow(), 14);

  // The next run reads the defaults it wrote: the menu has their colours.
  WriteOneThought();
  console::ScriptedConsole again;
  EXPECT_EQ(Run("", again).status, 0);
  const std::string menu = ReadFileBytes("QUIPWELL.MNU");
  EXPECT_THAT(menu, ::testing::HasSubstr("\x03" "2" "And Now...\r\n"));
  EXPECT_THAT(menu, ::testing::HasSubstr("\x03" "U" "A thought\r\n"));
}

TEST_F(MainSequenceTest, AnEmptyFileCountsAsMissing) {
  WriteFileBytes("QUIPWELL.CFG", "");
  WriteFileBytes("QUIPWELL.DAT", "");
  // ADD is refused as well, because the data file is checked before the command is looked at. The
  // empty configuration is replaced by the defaults, but the empty data file stays as it was.
  EXPECT_EQ(Run("ADD").status, 1);
  EXPECT_EQ(ReadFileBytes("QUIPWELL.CFG"), config::DefaultConfigText());
  EXPECT_EQ(ReadFileBytes("QUIPWELL.DAT"), "");
  EXPECT_EQ(Row(13), "QUIPWELL.DAT Not Found! Aborting!");
}

TEST_F(MainSequenceTest, AnExistingConfigurationIsReadWithoutANotice) {
  // Six different values, so the menu shows which setting went where: 1 is its header, 5 stands
  // before the thought and 6 before the closing line.
  const std::string config = "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n";
  WriteFileBytes("QUIPWELL.CFG", config);
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so the run ends
  // only if the probe does not wait.
  ASSERT_EQ(mkfifo("QUIPWELL.DAT", 0644), 0);  // not a data file: must not hang
  EXPECT_EQ(Run("").status, 1);
  EXPECT_EQ(ReadFileBytes("QUIPWELL.CFG"), config);
  EXPECT_EQ(console_.Flushes(), 0) << "something was shown before the abort screen";

  // With a data file the menu is made of the settings read.
  ASSERT_EQ(unlink("QUIPWELL.DAT"), 0);
  WriteOneThought();
  console::ScriptedConsole again;
  EXPECT_EQ(Run("", again).status, 0);
  EXPECT_EQ(again.Screen().RowText(13).find("Configuration File Not Found"), std::string::npos);
  const std::string menu = ReadFileBytes("QUIPWELL.MNU");
  EXPECT_EQ(menu.substr(0, menu.find('\n') + 1), std::string(38, ' ') + "1\r\n");
  EXPECT_THAT(menu, ::testing::HasSubstr("\x03" "5" "A thought\r\n"));
  EXPECT_THAT(menu, ::testing::EndsWith("\x03" "6" "Brought To You By Fernwick Software\r\n"));
}

TEST_F(MainSequenceTest, DispatchesOnExactlyAdd) {
  WriteFileBytes("QUIPWELL.CFG", config::DefaultConfigText());
  // 9 characters and 621 blanks make one whole record of 630 bytes.
  const std::string record = "A thought" + std::string(621, ' ');
  WriteFileBytes("QUIPWELL.DAT", record);
  struct Case {
    std::string tail;
    bool add;
  } cases[] = {
      {"", false},     {"ADD", true},     {"add", true},      {"   ADD", true}, {"aDd", true},
      {"ADD ", false}, {"ADD x", false},  {"\tADD", false},   {"/ADD", false}, {"ADDS", false},
  };
  for (const Case& c : cases) {
    console::ScriptedConsole console;
    // The menu of the case before must go, or its presence would say nothing about the mode this
    // case chose.
    unlink("QUIPWELL.MNU");
    Ending ending = Run(c.tail, console);
    if (c.add) {
      // The form waits for the first key, and this console has none.
      EXPECT_EQ(ending.failure, Failure::DeviceUnavailable) << c.tail;
      EXPECT_EQ(Row(console, 1), "Add a Deep Thought For Quipwell!") << c.tail;
      EXPECT_EQ(access("QUIPWELL.MNU", F_OK), -1) << c.tail;
    } else {
      EXPECT_EQ(ending.status, 0) << c.tail;
      EXPECT_NE(ReadFileBytes("QUIPWELL.MNU").find("A thought"), std::string::npos) << c.tail;
    }
    // Holds for ADD too: the form ends at the first of its nine lines, before anything is
    // appended.
    EXPECT_EQ(ReadFileBytes("QUIPWELL.DAT"), record) << c.tail;
  }
}

}  // namespace
}  // namespace quipwell::driver
