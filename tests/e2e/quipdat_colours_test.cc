// Colours and codes that the board's host reads otherwise than quipwell
// writes them: what config edit refuses, and what check and import say.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/pty_harness.h"

namespace quipwell::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the real quipdat binary, without a terminal, on small collections and configurations
// written byte by byte into a temporary directory, then compares its status and messages. The
// tests cover three commands: config edit must turn down an edited text and leave the file alone,
// while check and import only report what they find and still end with status 0. Every test goes
// through this one helper, whose environment argument lets a test put its own script in place of
// the editor.
CapturedRun Quipdat(const std::string& directory, std::vector<std::string> args,
                    std::vector<std::string> environment = {}) {
  return RunWithoutTerminal(
      {.binary = QUIPDAT_BINARY, .args = std::move(args), .directory = directory, .environment = std::move(environment)});
}

// Six settings that check has no warning for, one a line. The literals are split after \x03
// because a hex escape takes every hex digit that follows, so the colour digit would become part
// of it.
const std::string kSettings = "\x03" "2Welcome\r\n\x03" "3Two\r\n\xC4\xC4\r\n\xCD\xCD\r\nU\r\n2\r\n";

class QuipdatColoursTest : public TempDirTest {};

TEST_F(QuipdatColoursTest, ConfigEditRefusesAnEmptyColour) {
  dir_.Write("QUIPWELL.CFG", kSettings);
  dir_.Write("QUIPWELL.DAT", ThoughtRecordBytes({"One"}));
  const TempDir editor;
  // Stands in for the sysop's editor by overwriting the file it is given. The octal escapes reach
  // the shell's printf, which turns \342\231\245 into the UTF-8 heart; the fifth line is left
  // empty.
  editor.Write("editor.sh", "#!/bin/sh\nprintf '\\342\\231\\2452Welcome\\n\\342\\231\\2453Two\\n--\\n==\\n\\n2\\n' > \"$1\"\n");
  ASSERT_EQ(::chmod(editor.Path("editor.sh").c_str(), 0755), 0);
  const CapturedRun run = Quipdat(dir_.path(), {"config", "edit"}, {"VISUAL=" + editor.Path("editor.sh")});
  EXPECT_EQ(run.status, ExitStatus::Code(1));
  EXPECT_THAT(run.stderr_text, HasSubstr(": line 5: the thought colour is empty; the heart code before each line "
                                         "would take the line's first character as its colour"));
  EXPECT_EQ(dir_.Read("QUIPWELL.CFG"), kSettings);
}

// check warns, and says what the host makes of it, where a colour is empty
// or longer than one character and where a setting or a thought holds a
// pipe code; none of it is a problem that changes its status.
TEST_F(QuipdatColoursTest, CheckWarnsOfWhatTheHostReadsOtherwise) {
  // Each case spoils one setting: the fifth empty, the sixth two characters long, the first with a
  // pipe code.
  const struct {
    std::string settings;
    std::string warning;
  } cases[] = {
      {"\x03" "2Hi\r\n\x03" "3Two\r\n-\r\n=\r\n\r\n2\r\n",
       "QUIPWELL.CFG: warning: setting 5 (the thought colour) is empty: the heart code before each line then takes "
       "the line's first character as its colour"},
      {"\x03" "2Hi\r\n\x03" "3Two\r\n-\r\n=\r\nU\r\n12\r\n",
       "QUIPWELL.CFG: warning: setting 6 (the trailer colour) is \"12\", more than one character"},
      {"\x03" "2Hi |15there\r\n\x03" "3Two\r\n-\r\n=\r\nU\r\n2\r\n",
       "QUIPWELL.CFG: warning: setting 1 holds \"|15\", which the host reads as a colour or macro code"},
  };
  // The second thought is the counterexample: a pipe followed by a space is no code. The third has
  // its code on its second line, so the expected count is 2, naming thoughts 1 and 3.
  dir_.Write("QUIPWELL.DAT", ThoughtRecordBytes({"50|50 chance"}) + ThoughtRecordBytes({"plain | pipe"}) +
                                 ThoughtRecordBytes({"mail", "me |@ once"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    dir_.Write("QUIPWELL.CFG", c.settings);
    const CapturedRun run = Quipdat(dir_.path(), {"check"});
    EXPECT_EQ(run.status, ExitStatus::Code(0)) << run.stdout_text;
    EXPECT_THAT(Lines(run.stdout_text), Contains(HasSubstr(c.warning))) << run.stdout_text;
    EXPECT_THAT(run.stdout_text, HasSubstr("QUIPWELL.DAT: warning: 2 thoughts hold the host's pipe codes"));
    EXPECT_THAT(run.stdout_text, HasSubstr(": thought 1 (\"|50\"), thought 3 (\"|@\")."));
  }
  // The collection still draws its own warning here, so only warnings about the configuration are
  // ruled out.
  dir_.Write("QUIPWELL.CFG", kSettings);
  EXPECT_THAT(Quipdat(dir_.path(), {"check"}).stdout_text, Not(HasSubstr("QUIPWELL.CFG: warning")));
}

TEST_F(QuipdatColoursTest, ImportCountsTheThoughtsWithPipeCodes) {
  // "|50" and "|#" count, "| " does not: 2 of the 3 thoughts.
  dir_.Write("in.txt", "50|50 chance\n%\nno code | here\n%\nbold |#1 move\n%\n");
  const CapturedRun run = Quipdat(dir_.path(), {"import", dir_.Path("in.txt")});
  EXPECT_EQ(run.status, ExitStatus::Code(0));
  EXPECT_THAT(run.stdout_text, HasSubstr("\nFound the host's pipe codes (such as \"|50\") in 2 thoughts, which the "
                                         "host shows as colours or macros, not as text.\n"));
}

}  // namespace
}  // namespace quipwell::e2e
