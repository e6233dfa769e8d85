// How the program meets the type of its terminal and the bytes that the
// terminal itself sends: TERM unset, empty or dumb, descriptions from the
// terminfo database (their key strings and keypad mode), LF as Enter and
// strings that the terminal sends on its own. The real program on a
// pseudo-terminal, read back through libvterm.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/pty_harness.h"

namespace quipwell::e2e {
namespace {

constexpr std::string_view kConfig = "Header one\r\nHeader two\r\n=====\r\n-----\r\nU\r\n2\r\n";
constexpr int kGrey = 7;

int CountBells(std::string_view bytes) { return static_cast<int>(std::count(bytes.begin(), bytes.end(), '\a')); }

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

class TerminalTypeTest : public TempDirTest {
 protected:
  void SetUp() override {
    dir_.Write("QUIPWELL.CFG", kConfig);
    dir_.Write("QUIPWELL.DAT", kOld);
  }

  std::unique_ptr<PtySession> Run(std::vector<std::string> args, std::vector<std::string> environment) {
    return std::make_unique<PtySession>(RunOptions{
        .binary = QUIPWELL_BINARY, .args = std::move(args), .directory = dir_.path(), .environment = std::move(environment)});
  }

  // `quipwell ADD`, waiting until line 1 waits for a key.
  std::unique_ptr<PtySession> StartForm(std::vector<std::string> environment = {}) {
    auto run = Run({"ADD"}, std::move(environment));
    EXPECT_TRUE(WaitForLine(*run, 1)) << run->ScreenText();
    return run;
  }

  static bool WaitForLine(PtySession& run, int k) {
    const int row = 9 + k;
    return run.WaitUntil([&] {
      return run.Cursor() == PtySession::Position{row, 1} && run.CursorVisible() &&
             run.Background(row, 40) == AnsiFromPc(kGrey);
    });
  }

  // Ends lines `from` to 9 with Enter, one at a time, and waits for the end.
  static ExitStatus FinishForm(PtySession& run, int from) {
    for (int k = from; k < 9; ++k) {
      run.Send("\r");
      if (!WaitForLine(run, k + 1)) return ExitStatus{};
    }
    run.Send("\r");
    return run.WaitExit();
  }

  // The record saved after the old one.
  std::string Saved() const {
    const std::string data = dir_.Read("QUIPWELL.DAT").value_or("");
    return data.size() > kOld.size() ? data.substr(kOld.size()) : "<nothing saved>";
  }

  const std::string kOld = ThoughtRecordBytes({"An older thought", "kept as it was"});
};

// TERM unset, empty or dumb: nothing is drawn, the menu is still written.
TEST_F(TerminalTypeTest, ATerminalThatCannotAddressTheCursorGetsNoByteFromANormalRun) {
  for (const char* term : {"TERM", "TERM=", "TERM=dumb"}) {
    SCOPED_TRACE(term);
    std::remove(dir_.Path("QUIPWELL.MNU").c_str());
    auto run = Run({}, {term});
    EXPECT_EQ(run->WaitExit(), ExitStatus::Code(0));
    EXPECT_EQ(run->Transcript(), "");
    const auto menu = dir_.Read("QUIPWELL.MNU");
    ASSERT_TRUE(menu.has_value());
    EXPECT_TRUE(Contains(*menu, "An older thought"));
  }
  // An xterm is drawn on as before.
  auto run = Run({}, {"TERM=xterm"});
  EXPECT_EQ(run->WaitExit(), ExitStatus::Code(0));
  EXPECT_NE(run->Transcript(), "");
}

// Such a terminal shows nothing of the console, so the abort for a missing
// collection goes to standard error (here the same terminal) in both modes,
// as it does with no terminal at all; a terminal that is drawn on shows it
// on the screen only.
TEST_F(TerminalTypeTest, TheAbortReachesATerminalThatIsNotDrawnOnThroughStandardError) {
  std::remove(dir_.Path("QUIPWELL.DAT").c_str());
  for (const char* term : {"TERM", "TERM=", "TERM=dumb"}) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"ADD"}}) {
      SCOPED_TRACE(std::string(term) + (args.empty() ? "" : " ADD"));
      auto run = Run(args, {term});
      EXPECT_EQ(run->WaitExit(), ExitStatus::Code(1));
      EXPECT_EQ(run->Transcript(), "QUIPWELL.DAT Not Found! Aborting!\r\n");
    }
  }
  auto run = Run({}, {"TERM=xterm"});
  EXPECT_EQ(run->WaitExit(), ExitStatus::Code(1));
  EXPECT_EQ(run->RowText(13), "QUIPWELL.DAT Not Found! Aborting!");
  EXPECT_FALSE(Contains(run->Transcript(), "Aborting!\r\n")) << "the line went to standard error as well";
  EXPECT_FALSE(dir_.Exists("QUIPWELL.DAT"));
}

// ADD mode counts such a terminal, and one whose cursor addressing is not
// ESC [ r ; c H, as no terminal; the report's key wait still takes a key.
TEST_F(TerminalTypeTest, TheFormRefusesATerminalThatCannotAddressTheCursor) {
  for (const char* term : {"TERM", "TERM=", "TERM=dumb", "TERM=vt52", "TERM=adm3a"}) {
    SCOPED_TRACE(term);
    auto run = Run({"ADD"}, {term});
    ASSERT_TRUE(run->WaitForText("Hit any key to return to system")) << run->ScreenText();
    EXPECT_TRUE(Contains(run->Transcript(), "\r\nDevice unavailable in module QUIPWELL at address "));
    EXPECT_FALSE(Contains(run->Transcript(), "Deep Thought"));
    EXPECT_FALSE(Contains(run->Transcript(), "\x1b[")) << "no sequence at all";
    EXPECT_EQ(run->WaitExit(Millis(300)), ExitStatus{}) << "waits for its key";
    run->Send("x");
    EXPECT_EQ(run->WaitExit(), ExitStatus::Code(1));
    EXPECT_TRUE(NormalModes(run->Modes()));
    EXPECT_EQ(dir_.Read("QUIPWELL.DAT"), kOld);
  }
}

// A type with no description at all is taken for ANSI: the built-in keys.
TEST_F(TerminalTypeTest, ATypeWithoutADescriptionGetsTheFormAndTheBuiltInKeys) {
  auto run = StartForm({"TERM=no-such-terminal-anywhere"});
  run->Send("bc\x1b[1~a");  // Home in its VT220 form
  EXPECT_EQ(FinishForm(*run, 1), ExitStatus::Code(0));
  EXPECT_EQ(Saved(), ThoughtRecordBytes({"abc"}));
}

// A description of our own, compiled with tic into a private directory,
// whose key strings differ from the built-in table.
TEST_F(TerminalTypeTest, TheDescriptionsKeyStringsWinAndItsKeypadModeIsSetWhileKeysAreRead) {
  const std::string source = dir_.Path("test.terminfo");
  dir_.Write("test.terminfo",
             "quipwell-test|terminal whose keys differ from the usual ones,\n"
             "\tam, cols#80, lines#25,\n"
             "\tcup=\\E[%i%p1%d;%p2%dH, clear=\\E[H\\E[2J,\n"
             "\tsmkx=\\E[?1h\\E=, rmkx=\\E[?1l\\E>,\n"
             "\tkich1=\\E[4h, kdch1=\\E[P, kcub1=\\EL, kfnd=\\E[1~, kent=\\E[9q,\n"
             "\tkLFT5=\\E[77q,\n");
  const std::string terminfo = dir_.MakeDirectory("terminfo");
  const std::string tic = "tic -x -o '" + terminfo + "' '" + source + "' 2>&1";
  ASSERT_EQ(std::system(tic.c_str()), 0) << tic;

  auto run = StartForm({"TERM=quipwell-test", "TERMINFO=" + terminfo});
  EXPECT_TRUE(Contains(run->Transcript(), "\x1b=")) << "keypad transmit";
  EXPECT_FALSE(Contains(run->Transcript(), "\x1b[?1h")) << "the cursor keys are left in their normal mode";
  // Find (ESC [ 1 ~, built in: Home) is no key; ESC [ P (built in: F1,
  // which beeps) is Delete; ESC [ 4 h is Insert, here going to overwrite;
  // the entry's Ctrl+Left goes a word back; ESC L (built in: Alt+L, which
  // beeps) is Left. ESC [ H and ESC [ F, which it does not name, are still
  // Home and End.
  run->Send("two words\x1b[1~!");
  ASSERT_TRUE(run->WaitUntil([&] { return run->RowText(10) == "two words!"; })) << run->ScreenText();
  run->Send("\x1b[H\x1b[P\x1b[P\x1b[4hT\x1b[F\x1b[77qW\x1bL\x1bL-");
  ASSERT_TRUE(run->WaitUntil([&] { return run->RowText(10) == "T-Words!"; })) << run->ScreenText();
  EXPECT_EQ(run->LastCursorStyleRequest(), 2) << "the block cursor of overwrite mode";
  run->Send("\x1b[9q");  // the entry's keypad Enter ends the line
  ASSERT_TRUE(WaitForLine(*run, 2)) << run->ScreenText();
  EXPECT_EQ(CountBells(run->Transcript()), 0);
  EXPECT_EQ(FinishForm(*run, 2), ExitStatus::Code(0));
  EXPECT_EQ(Saved(), ThoughtRecordBytes({"T-Words!"}));
  const std::string& transcript = run->Transcript();
  EXPECT_TRUE(Contains(transcript.substr(transcript.size() - 40), "\x1b>")) << "keypad local at the end";
  EXPECT_FALSE(Contains(transcript, "\x1b[?1l")) << "the cursor keys' mode was never changed";
  EXPECT_TRUE(NormalModes(run->Modes()));
}

// LF is Enter (Ctrl+J, keypad Enter on several terminals); a CR LF pair is
// one Enter. Strings the terminal sends on its own are swallowed whole.
TEST_F(TerminalTypeTest, LineFeedsAndTerminalStringsAsTheFormGetsThem) {
  auto run = StartForm();
  run->Send("one\r\ntwo\nthree\r");
  ASSERT_TRUE(WaitForLine(*run, 4)) << run->ScreenText();
  run->Send("ab\x1b]0;a window title\x07" "cd\x1bPqqq\x1b\\ef\x1b_apc\x1b\\gh\x1b]2;x\x1b\\");
  ASSERT_TRUE(run->WaitUntil([&] { return run->RowText(13) == "abcdefgh"; })) << run->ScreenText();
  // An unterminated string ends after a second without a byte; typing goes on.
  run->Send("\x1b]0;never ended");
  ASSERT_TRUE(run->WaitQuiet(Millis(1300)));
  run->Send("!\r\n");
  ASSERT_TRUE(WaitForLine(*run, 5)) << run->ScreenText();
  EXPECT_EQ(run->RowText(13), "abcdefgh!");
  EXPECT_EQ(CountBells(run->Transcript()), 0) << "nothing beeped";
  EXPECT_EQ(FinishForm(*run, 5), ExitStatus::Code(0));
  EXPECT_EQ(Saved(), ThoughtRecordBytes({"one", "two", "three", "abcdefgh!"}));
}

}  // namespace
}  // namespace quipwell::e2e
