// Suspend and resume under a job-control shell: the form stopped with
// SIGTSTP hands the terminal back, takes nothing while continued in the
// background, and is drawn again whole when brought to the foreground.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "e2e/pty_harness.h"

namespace quipwell::e2e {
namespace {

constexpr std::string_view kConfig = "Header one\r\nHeader two\r\n=====\r\n-----\r\nU\r\n2\r\n";
constexpr int kGrey = 7;

// A shell with job control but no line editor of its own, so that the
// terminal's modes after each step are the ones the program left. It says
// where it is, and waits for "go" before it brings the job back.
constexpr std::string_view kScript = R"(set -m
stty -g > cooked.modes
"$QUIPWELL" ADD
echo "job stopped: $?"
stty -g > stopped.modes
bg > /dev/null
until jobs %1 | grep -q Stopped; do sleep 0.02; done
stty -g > background.modes
echo "stopped again in the background"
read -r go
fg > /dev/null
echo "job ended: $?"
stty -g > ended.modes
)";

int CountBells(std::string_view bytes) { return static_cast<int>(std::count(bytes.begin(), bytes.end(), '\a')); }

class SuspendTest : public TempDirTest {};

TEST_F(SuspendTest, StoppedFormHandsTheTerminalBackAndIsDrawnAgainInTheForeground) {
  dir_.Write("QUIPWELL.CFG", kConfig);
  const std::string old = ThoughtRecordBytes({"An older thought"});
  dir_.Write("QUIPWELL.DAT", old);
  PtySession run({.binary = "/bin/bash",
                  .args = {"-c", std::string(kScript)},
                  .directory = dir_.path(),
                  .environment = {std::string("QUIPWELL=") + QUIPWELL_BINARY}});
  const auto line_waits = [&](int k, int column) {
    return run.WaitUntil([&] {
      return run.Cursor() == PtySession::Position{9 + k, column} && run.CursorVisible() &&
             run.Background(9 + k, 40) == AnsiFromPc(kGrey);
    });
  };
  ASSERT_TRUE(line_waits(1, 1)) << run.ScreenText();
  // Half a line in overwrite mode; Ctrl+Z is a key that beeps, not a stop.
  run.Send("half a line\x1b[2~\x1a");
  ASSERT_TRUE(run.WaitUntil([&] { return CountBells(run.Transcript()) == 1; })) << run.ScreenText();
  ASSERT_TRUE(line_waits(1, 12)) << run.ScreenText();
  ASSERT_EQ(run.LastCursorStyleRequest(), 2);

  const std::size_t before_stop = run.BytesReceived();
  ASSERT_EQ(kill(-run.ForegroundGroup(), SIGTSTP), 0);
  ASSERT_TRUE(run.WaitForText("stopped again in the background")) << run.ScreenText();
  EXPECT_TRUE(run.Transcript().find("job stopped: 148") != std::string::npos);
  // Handed back as at an ending: colours reset, the cursor shown in the
  // terminal's own shape, the keypad in local mode, the modes put back; in
  // the background it took nothing.
  const std::string hand_back = run.Transcript().substr(before_stop);
  for (std::string_view part : {"\x1b[0m", "\x1b[?25h", "\x1b[0 q", "\x1b>"}) {
    EXPECT_NE(hand_back.find(part), std::string::npos) << ::testing::PrintToString(std::string(part));
  }
  const auto cooked = dir_.Read("cooked.modes");
  ASSERT_TRUE(cooked.has_value());
  EXPECT_EQ(dir_.Read("stopped.modes"), cooked);
  EXPECT_EQ(dir_.Read("background.modes"), cooked);
  ASSERT_TRUE(run.WaitQuiet());
  const std::size_t in_background = run.BytesReceived();

  // In the foreground again: the whole form as it was, typing goes on where
  // it stopped, still in overwrite mode.
  run.Send("go\r");
  ASSERT_TRUE(run.WaitUntil([&] { return run.RowText(1) == "Add a Deep Thought For Quipwell!"; }))
      << run.ScreenText();
  ASSERT_TRUE(line_waits(1, 12)) << run.ScreenText();
  EXPECT_GT(run.BytesReceived(), in_background);
  EXPECT_EQ(run.RowText(3), "Type In Your Deep Thought Below!  9 Lines Max.");
  EXPECT_EQ(run.RowText(10), "half a line");
  EXPECT_EQ(run.Background(10, 1), AnsiFromPc(kGrey));
  for (int row : {2, 5, 9, 11, 25}) EXPECT_EQ(run.RowText(row), "") << "row " << row;
  EXPECT_EQ(run.LastCursorStyleRequest(), 2) << "the block cursor of overwrite mode";
  run.Send("!");
  ASSERT_TRUE(run.WaitUntil([&] { return run.RowText(10) == "half a line!"; })) << run.ScreenText();
  for (int k = 1; k <= 9; ++k) {
    run.Send("\r");
    if (k < 9) {
      ASSERT_TRUE(line_waits(k + 1, 1)) << run.ScreenText();
    }
  }
  ASSERT_TRUE(run.WaitForText("job ended: 0")) << run.ScreenText();
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0));
  EXPECT_EQ(dir_.Read("ended.modes"), cooked);
  EXPECT_EQ(dir_.Read("QUIPWELL.DAT"), old + ThoughtRecordBytes({"half a line!"}));
}

}  // namespace
}  // namespace quipwell::e2e
