// The harness itself, checked against /bin/sh and printf, so that a failure
// in a program's end-to-end test is never the harness misreading a screen.
#include "e2e/pty_harness.h"

#include <signal.h>
#include <termios.h>

#include <gtest/gtest.h>

namespace quipwell::e2e {
namespace {

// Other RunOptions fields keep their defaults; the script is one argument after -c, so it needs no
// quoting of its own.
RunOptions Shell(std::string script) { return {.binary = "/bin/sh", .args = {"-c", std::move(script)}}; }

TEST(PtyHarness, ReadsTextColoursBlinkAndCursorThroughTheEmulator) {
  // Row 3: "ab" in SGR 94 blinking on 41, then U+2665 in default colours.
  PtySession run(Shell(R"(printf '\033[2J\033[3;5H\033[5;94;41mab\033[0m\342\231\245\033[?25l\033[4 q'; read x)"));
  ASSERT_TRUE(run.WaitForText("ab♥")) << run.ScreenText();
  // Rows and columns count from 1, as in the cursor sequence 3;5H.
  EXPECT_EQ(run.Find("ab♥"), (PtySession::Position{3, 5}));
  EXPECT_EQ(run.RowText(3), "    ab♥");
  EXPECT_EQ(run.CellText(3, 7), "♥");
  // PC colours put blue at 1 and brightness at 8, so SGR 94 is 9; SGR 41, red, is 4 in the same
  // numbering.
  EXPECT_EQ(run.Foreground(3, 5), AnsiFromPc(9));
  EXPECT_EQ(run.Background(3, 5), AnsiFromPc(4));
  EXPECT_TRUE(run.Blink(3, 6));
  EXPECT_EQ(run.Foreground(3, 7), -1);
  EXPECT_FALSE(run.Blink(3, 7));
  // Three cells from column 5 leave the cursor at 8: the heart is three bytes but one cell.
  EXPECT_EQ(run.Cursor(), (PtySession::Position{3, 8}));
  // The hide sequence follows the text, so WaitForText can return before it has arrived.
  ASSERT_TRUE(run.WaitUntil([&] { return !run.CursorVisible(); }));
  EXPECT_EQ(run.LastCursorStyleRequest(), 4);
  // The script's read keeps the child alive until this Return; the terminal turns it into the
  // newline that read needs.
  run.Send("\r");
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0));
}

TEST(PtyHarness, ReportsExitCodesSignalsAndOutputWrittenJustBeforeTheEnd) {
  {
    PtySession run(Shell("printf 'last words'; exit 3"));
    EXPECT_EQ(run.WaitExit(), ExitStatus::Code(3));
    // Output still in the terminal when the child exits must reach the screen before WaitExit
    // returns.
    EXPECT_EQ(run.RowText(1), "last words");
    EXPECT_EQ(run.BytesReceived(), 10u);
  }
  {
    // With exec, sleep takes over the shell's process, so the signal and the status belong to the
    // same child.
    PtySession run(Shell("printf ready; exec sleep 60"));
    ASSERT_TRUE(run.WaitForText("ready"));
    run.Signal(SIGTERM);
    EXPECT_EQ(run.WaitExit(), ExitStatus::Signal(SIGTERM));
  }
  {
    PtySession run(Shell("printf ready; exec sleep 60"));
    ASSERT_TRUE(run.WaitForText("ready"));
    run.HangUp();
    EXPECT_EQ(run.WaitExit(), ExitStatus::Signal(SIGHUP));
  }
}

TEST(PtyHarness, ReadsTheTerminalModesAfterTheChildEnded) {
  PtySession run(Shell("stty -echo -icanon; exit 0"));
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0));
  termios modes = run.Modes();
  EXPECT_FALSE(modes.c_lflag & ECHO);
  EXPECT_FALSE(NormalModes(modes));

  // The control case: an untouched terminal counts as normal, so the result above came from stty.
  PtySession fresh(Shell("exit 0"));
  EXPECT_EQ(fresh.WaitExit(), ExitStatus::Code(0));
  EXPECT_TRUE(NormalModes(fresh.Modes()));
}

TEST(PtyHarness, SendsKeysAndWaitsForQuiet) {
  // Raw mode lets dd read three bytes without a newline. "go" is printed after stty, so the key
  // can't arrive in the old mode.
  PtySession run(Shell("stty raw -echo; printf go; x=$(dd bs=1 count=3 2>/dev/null | od -An -tx1); printf \"[%s]\" \"$x\""));
  ASSERT_TRUE(run.WaitForText("go"));
  run.SendKey(VTERM_KEY_UP);
  EXPECT_TRUE(run.WaitForText("[ 1b 5b 41]")) << run.ScreenText();
  EXPECT_TRUE(run.WaitQuiet());
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0));
}

TEST(PtyHarness, SizesTheTerminalAndResizesIt) {
  PtySession run({.binary = "/bin/sh", .args = {"-c", "stty size; read x; stty size"}, .rows = 30, .columns = 100});
  ASSERT_TRUE(run.WaitForText("30 100"));
  // The second stty waits behind read, so the resize must come before the Return.
  run.Resize(24, 70);
  run.Send("\r");
  EXPECT_TRUE(run.WaitForText("24 70")) << run.ScreenText();
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0));
}

TEST(PtyHarness, RunsWithoutAnyTerminal) {
  // Opening /dev/tty fails without a controlling terminal; the subshell keeps that failure from
  // ending the script.
  CapturedRun out = RunWithoutTerminal(
      Shell("if [ -t 0 ] || [ -t 1 ] || (exec </dev/tty) 2>/dev/null; then echo tty; else echo none; fi; "
            "echo oops >&2; exit 4"));
  EXPECT_EQ(out.status, ExitStatus::Code(4));
  EXPECT_EQ(out.stdout_text, "none\n");
  EXPECT_EQ(out.stderr_text, "oops\n");

  // The 300 ms limit cuts off a 60 second sleep; a default ExitStatus reports that.
  CapturedRun slow = RunWithoutTerminal(Shell("exec sleep 60"), Millis(300));
  EXPECT_EQ(slow.status, ExitStatus{});
}

TEST(PtyHarness, FaultWrappersRunUnprivilegedAndInASmallTmpfs) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to switch users and mount a tmpfs";
  CapturedRun who = RunWithoutTerminal(AsUnprivileged(Shell("id -u; id -G")));
  EXPECT_EQ(who.stdout_text, "65534\n65534\n");

  if (!PrivateMountsWork()) GTEST_SKIP() << "needs root and mount namespaces (unshare -m)";
  TempDir dir;
  std::string mount = dir.MakeDirectory("mnt");
  std::string keep = dir.MakeDirectory("keep");
  // The setup fills all 4096 bytes, so printf creates "out" but can't write to it: status 1, and
  // an empty file is kept.
  CapturedRun full = RunWithoutTerminal(
      InPrivateTmpfs(Shell("printf 1234567890 > out; echo $?; pwd"),
                     {.mount_dir = mount, .size_bytes = 4096, .setup = "head -c 4096 /dev/zero > fill", .keep_dir = keep}));
  EXPECT_EQ(full.status, ExitStatus::Code(0));
  EXPECT_EQ(full.stdout_text, "1\n" + mount + "\n");
  EXPECT_EQ(dir.Read("keep/out"), "");
  EXPECT_FALSE(dir.Exists("mnt/out"));  // the tmpfs was private and is gone
}

TEST(PtyHarness, BuildsThoughtRecords) {
  // Nine lines of 70 make 630 bytes: "one" is padded, the 75 x's are cut to 70, and seven blank
  // lines fill the last 490.
  std::string record = ThoughtRecordBytes({"one", std::string(75, 'x')});
  ASSERT_EQ(record.size(), 630u);
  EXPECT_EQ(record.substr(0, 4), "one ");
  EXPECT_EQ(record.substr(70, 70), std::string(70, 'x'));
  EXPECT_EQ(record.substr(140), std::string(490, ' '));
}

}  // namespace
}  // namespace quipwell::e2e
