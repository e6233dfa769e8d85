// ADD mode as the sysop meets it: the real program on an 80 x 25
// pseudo-terminal, keys sent as an xterm sends them, the screen read back
// through libvterm and the data file read from disk.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/pty_harness.h"

namespace quipwell::e2e {
namespace {

constexpr std::string_view kConfig = "Header one\r\nHeader two\r\n=====\r\n-----\r\nU\r\n2\r\n";
constexpr std::string_view kRefusal =
    "You Aborted The First Line Of The Deep Thought...Not Saving...";
constexpr int kGrey = 7;

// c whole records that nothing in these tests types.
std::string OldRecords(int count) {
  std::string bytes;
  for (int n = 1; n <= count; ++n) {
    bytes += ThoughtRecordBytes({"An older thought, number " + std::to_string(n), "kept as it was"});
  }
  return bytes;
}

int CountBells(std::string_view transcript) {
  return static_cast<int>(std::count(transcript.begin(), transcript.end(), '\a'));
}

class AddModeTest : public TempDirTest {
 protected:
  // Starts `quipwell ADD` over `data` and waits until line 1 waits for a key.
  std::unique_ptr<PtySession> Start(std::string_view data) {
    dir_.Write("QUIPWELL.CFG", kConfig);
    dir_.Write("QUIPWELL.DAT", data);
    auto run = std::make_unique<PtySession>(
        RunOptions{.binary = QUIPWELL_BINARY, .args = {"ADD"}, .directory = dir_.path()});
    EXPECT_TRUE(WaitForLine(*run, 1)) << run->ScreenText();
    return run;
  }

  // True once line k's field is drawn and the cursor waits at its start.
  static bool WaitForLine(PtySession& run, int k) {
    const int row = 9 + k;
    return run.WaitUntil([&] {
      return run.Cursor() == PtySession::Position{row, 1} && run.CursorVisible() &&
             run.Background(row, 1) == AnsiFromPc(kGrey) && run.Background(row, 40) == AnsiFromPc(kGrey);
    });
  }

  // Sends a line's keys and its ending key, and waits until the next line
  // (or, after line 9, the end of the run) has come.
  static bool FinishLine(PtySession& run, int k, std::string_view typed,
                         std::string_view ender = keys::kEnter) {
    run.Send(std::string(typed) + std::string(ender));
    if (k < 9) return WaitForLine(run, k + 1);
    return run.WaitExit() != ExitStatus{};
  }

  std::string Data() const { return dir_.Read("QUIPWELL.DAT").value_or("<missing>"); }
};

TEST_F(AddModeTest, DrawsTheFormAndEachFieldAsItsLineIsReached) {
  auto run = Start(OldRecords(1));
  EXPECT_EQ(run->RowText(1), "Add a Deep Thought For Quipwell!");
  EXPECT_EQ(run->RowText(2), "");
  EXPECT_EQ(run->RowText(3), "Type In Your Deep Thought Below!  9 Lines Max.");
  EXPECT_EQ(run->RowText(4), "Hit Enter On The FIRST To Abort!");
  for (int row = 5; row <= 25; ++row) EXPECT_EQ(run->RowText(row), "") << "row " << row;

  EXPECT_EQ(run->Foreground(1, 1), AnsiFromPc(12));
  EXPECT_EQ(run->Foreground(1, 32), AnsiFromPc(12));
  EXPECT_EQ(run->Foreground(3, 1), AnsiFromPc(15));
  EXPECT_EQ(run->Foreground(3, 46), AnsiFromPc(15));
  for (int column = 1; column <= 32; ++column) {
    const bool first = column >= 17 && column <= 23;  // " FIRST "
    EXPECT_EQ(run->Foreground(4, column), AnsiFromPc(15)) << column;
    EXPECT_EQ(run->Blink(4, column), first) << column;
  }
  EXPECT_FALSE(run->Blink(1, 1));

  // Only line 1's field is there yet: a grey bar of 40 cells, black text.
  for (int column : {1, 20, 40}) {
    EXPECT_EQ(run->Background(10, column), AnsiFromPc(kGrey)) << column;
    EXPECT_EQ(run->Foreground(10, column), AnsiFromPc(0)) << column;
  }
  EXPECT_NE(run->Background(10, 41), AnsiFromPc(kGrey));
  EXPECT_NE(run->Background(11, 1), AnsiFromPc(kGrey));
  EXPECT_EQ(run->LastCursorStyleRequest(), 4) << "the thin cursor of insert mode";

  ASSERT_TRUE(FinishLine(*run, 1, "Typed in black on grey"));
  EXPECT_EQ(run->RowText(10), "Typed in black on grey");
  EXPECT_EQ(run->Foreground(10, 1), AnsiFromPc(0));
  EXPECT_EQ(run->Background(10, 1), AnsiFromPc(kGrey));
  EXPECT_NE(run->Background(12, 1), AnsiFromPc(kGrey));
  EXPECT_EQ(Data(), OldRecords(1)) << "nothing is written before the last line";
}

TEST_F(AddModeTest, SavesAThoughtAsOneRecordAtTheEndOfTheFile) {
  struct Case {
    const char* what;
    std::string data;
    std::size_t kept;  // bytes of the old file that stay
  };
  const std::vector<Case> cases = {
      {"one record", OldRecords(1), 630},
      {"three records", OldRecords(3), 1890},
      {"two records and a partial one", OldRecords(2) + "a torn tail", 1260},
      {"only a partial record", "xyz", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = Start(c.data);
    // Enter, Down and Up all finish a line; a 41st character beeps and is dropped.
    ASSERT_TRUE(FinishLine(*run, 1, "  My hamster has a five-year plan."));
    ASSERT_TRUE(FinishLine(*run, 2, "It ends with the sofa.", keys::kDown));
    ASSERT_TRUE(FinishLine(*run, 3, std::string(40, 'x') + "y", keys::kUp));
    for (int k = 4; k <= 8; ++k) ASSERT_TRUE(FinishLine(*run, k, ""));
    ASSERT_TRUE(FinishLine(*run, 9, "Signed, the hamster"));
    EXPECT_EQ(run->WaitExit(), ExitStatus::Code(0));
    EXPECT_EQ(CountBells(run->Transcript()), 1);
    EXPECT_TRUE(NormalModes(run->Modes()));

    const std::string data = Data();
    ASSERT_EQ(data.size(), c.kept + 630);
    EXPECT_EQ(data.substr(0, c.kept), c.data.substr(0, c.kept));
    EXPECT_EQ(data.substr(c.kept),
              ThoughtRecordBytes({"  My hamster has a five-year plan.", "It ends with the sofa.",
                                  std::string(40, 'x'), "", "", "", "", "", "Signed, the hamster"}));
  }
}

TEST_F(AddModeTest, RefusesAThoughtWithABlankFirstLine) {
  const std::string before = OldRecords(2) + "tail";
  auto run = Start(before);
  ASSERT_TRUE(FinishLine(*run, 1, "   "));
  ASSERT_TRUE(FinishLine(*run, 2, "This line is dropped with it"));
  for (int k = 3; k <= 8; ++k) ASSERT_TRUE(FinishLine(*run, k, ""));
  EXPECT_EQ(Data(), before) << "the refusal comes only after line 9";
  ASSERT_TRUE(FinishLine(*run, 9, "and so is this"));

  EXPECT_EQ(run->WaitExit(), ExitStatus::Code(0));
  EXPECT_EQ(run->RowText(1), kRefusal);
  for (int row = 2; row <= 25; ++row) EXPECT_EQ(run->RowText(row), "") << "row " << row;
  EXPECT_EQ(run->Foreground(1, 1), AnsiFromPc(15));
  EXPECT_TRUE(run->Blink(1, 1));
  EXPECT_TRUE(run->Blink(1, 62));
  EXPECT_NE(run->Background(1, 1), AnsiFromPc(kGrey));
  EXPECT_NE(run->Background(12, 30), AnsiFromPc(kGrey)) << "the form is cleared away";
  EXPECT_EQ(run->Cursor(), (PtySession::Position{2, 1}));
  EXPECT_TRUE(NormalModes(run->Modes()));
  EXPECT_EQ(Data(), before);
}

// Each line of one thought exercises some editing keys, sent as an xterm
// sends them; the record on disk shows what each line ended as.
TEST_F(AddModeTest, EditingKeysActOnTheField) {
  auto run = Start(OldRecords(1));
  const std::string e_acute = "\xc3\xa9";  // U+00E9, code page 437 82h
  const std::string house = "\xe2\x8c\x82";  // U+2302, code page 437 7Fh

  // Home, Right, End; End sits on the last character, and typing there fills it.
  ASSERT_TRUE(FinishLine(*run, 1,
                         "hello world" + std::string(keys::kHome) + std::string(keys::kRight) +
                             std::string(keys::kRight) + "X" + std::string(keys::kEnd) + "!"));
  EXPECT_EQ(run->CellText(10, 40), "!");
  // Insert switches to overwrite (a block cursor); Delete and Backspace
  // close the gap.
  run->Send("abcdef" + std::string(keys::kHome) + std::string(keys::kInsert) + "XY");
  ASSERT_TRUE(run->WaitUntil([&] {
    return run->RowText(11) == "XYcdef" && run->LastCursorStyleRequest() == 2;
  })) << run->ScreenText();
  // Delete removes c, Backspace the Y, and "-" overwrites the d.
  ASSERT_TRUE(FinishLine(*run, 2, std::string(keys::kDelete) + std::string(keys::kBackspace) + "-"));
  EXPECT_TRUE(run->WaitUntil([&] { return run->LastCursorStyleRequest() == 4; }))
      << "every line starts in insert mode";
  // Ctrl+Left twice and Ctrl+Right once.
  ASSERT_TRUE(FinishLine(*run, 3,
                         "one two three" + std::string(keys::kCtrlLeft) + "#" +
                             std::string(keys::kCtrlLeft) + "2" + std::string(keys::kCtrlRight) + "%"));
  // Ctrl+Y blanks the field.
  ASSERT_TRUE(FinishLine(*run, 4, "garbage" + std::string(1, keys::Ctrl('y')) + "clean"));
  // Ctrl+Q then y blanks from the cursor to the end; an upper-case Y is typed.
  ASSERT_TRUE(FinishLine(*run, 5,
                         "keep this cut" + std::string(keys::kCtrlLeft) + keys::Ctrl('q') + "y" +
                             "ok " + keys::Ctrl('q') + "Y"));
  // Esc brings back the blank field and the line stays open. The key after
  // Esc waits until Esc has shown, so the two are not read as Alt+f.
  run->Send("scrap");
  ASSERT_TRUE(run->WaitUntil([&] { return run->RowText(15) == "scrap"; })) << run->ScreenText();
  run->Send(keys::kEscape);
  ASSERT_TRUE(run->WaitUntil([&] { return run->RowText(15).empty() && run->Cursor().column == 1; }))
      << "a lone Esc must be read as Esc about 50 ms after it came, with no key behind it\n"
      << run->ScreenText();
  ASSERT_TRUE(FinishLine(*run, 6, "fresh"));
  // Non-ASCII characters are stored in code page 437; Ctrl+H is Backspace.
  ASSERT_TRUE(FinishLine(*run, 7, "caf" + e_acute + "x" + std::string(keys::kCtrlH) + house));
  EXPECT_EQ(run->RowText(16), "caf" + e_acute + house);
  // Backspace (DEL) at the end and in the middle.
  ASSERT_TRUE(FinishLine(*run, 8, "abcd" + std::string(keys::kBackspace) + std::string(keys::kLeft) +
                                      std::string(keys::kBackspace)));
  ASSERT_TRUE(FinishLine(*run, 9, "last", keys::kDown));

  EXPECT_EQ(run->WaitExit(), ExitStatus::Code(0));
  EXPECT_EQ(CountBells(run->Transcript()), 0);
  const std::string data = Data();
  ASSERT_EQ(data.size(), 1260u);
  EXPECT_EQ(data.substr(630),
            ThoughtRecordBytes({"heXllo world" + std::string(27, ' ') + "!", "X-ef",
                                "one 2two %#three", "clean", "keep this ok Y", "fresh",
                                "caf\x82\x7f", "ac", "last"}));
}

TEST_F(AddModeTest, RefusedKeysBeepAndChangeNothing) {
  auto run = Start(OldRecords(1));
  run->Send("abc" + std::string(keys::kLeft));
  ASSERT_TRUE(run->WaitUntil([&] { return run->RowText(10) == "abc" && run->Cursor().column == 3; }));
  struct Refused {
    const char* name;
    std::string bytes;
  };
  const std::vector<Refused> refused = {
      {"Tab", std::string(keys::kTab)},
      {"F1", std::string(keys::kF1)},
      {"Page Up", std::string(keys::kPageUp)},
      {"Ctrl+C", std::string(1, keys::Ctrl('c'))},
  };
  for (const Refused& key : refused) {
    SCOPED_TRACE(key.name);
    const int bells = CountBells(run->Transcript());
    run->Send(key.bytes);
    ASSERT_TRUE(run->WaitUntil([&] { return CountBells(run->Transcript()) == bells + 1; }));
    ASSERT_TRUE(run->WaitQuiet());
    EXPECT_EQ(CountBells(run->Transcript()), bells + 1);
    EXPECT_EQ(run->RowText(10), "abc");
    EXPECT_EQ(run->Cursor(), (PtySession::Position{10, 3}));
    EXPECT_EQ(run->WaitExit(Millis(0)), ExitStatus{}) << "the run goes on";
  }
  // Keypad 5 is not a key the program sees at all: no beep, no change. The
  // "z" behind it shows it has been read.
  const int bells = CountBells(run->Transcript());
  run->Send("\x1b[E");
  run->Send("z");
  ASSERT_TRUE(run->WaitUntil([&] { return run->RowText(10) == "abzc"; })) << run->ScreenText();
  ASSERT_TRUE(run->WaitQuiet());
  EXPECT_EQ(CountBells(run->Transcript()), bells);
}

TEST_F(AddModeTest, TypedGlyphsOfControlCodesBeepAndAreNoKeys) {
  // Each character whose code page 437 byte is a control code, typed as
  // UTF-8 between letters, beeps once and acts as none of the keys of its
  // byte: the line is not wiped (Esc, Ctrl+Y), cut (Backspace, Ctrl+Q) or
  // ended (Enter, LF), and the cursor moves on with the letters only.
  struct Glyph {
    const char* utf8;
    const char* byte;
  };
  const Glyph glyphs[] = {
      {"\u2190", "1Bh, Esc"},        {"\u25d8", "08h, Backspace"}, {"\u266a", "0Dh, Enter"},
      {"\u263a", "01h"},             {"\u2665", "03h, Ctrl+C"},     {"\u2191", "18h"},
      {"\u00a7", "15h"},             {"\u00b6", "14h"},             {"\u2193", "19h, Ctrl+Y"},
      {"\u25c4", "11h, Ctrl+Q"},     {"\u25d9", "0Ah, LF"},         {"\u25cb", "09h, Tab"},
  };
  auto run = Start(OldRecords(1));
  run->Send("a");
  std::string line = "a";
  ASSERT_TRUE(run->WaitUntil([&] { return run->RowText(10) == line; })) << run->ScreenText();
  for (const Glyph& glyph : glyphs) {
    SCOPED_TRACE(glyph.byte);
    const int bells = CountBells(run->Transcript());
    line += static_cast<char>('a' + line.size());
    run->SendText(std::string(glyph.utf8) + line.back());
    ASSERT_TRUE(run->WaitUntil([&] { return run->RowText(10) == line; })) << run->ScreenText();
    ASSERT_TRUE(run->WaitQuiet());
    EXPECT_EQ(CountBells(run->Transcript()), bells + 1);
    EXPECT_EQ(run->RowText(10), line);
    EXPECT_EQ(run->Cursor(), (PtySession::Position{10, static_cast<int>(line.size()) + 1})) << "still on line 1";
  }
  // A character with no code page 437 byte at all (\u20ac) is dropped
  // without a beep.
  const int bells = CountBells(run->Transcript());
  run->SendText("\u20acz");
  ASSERT_TRUE(run->WaitUntil([&] { return run->RowText(10) == line + "z"; })) << run->ScreenText();
  ASSERT_TRUE(run->WaitQuiet());
  EXPECT_EQ(CountBells(run->Transcript()), bells);
  for (int k = 1; k <= 9; ++k) ASSERT_TRUE(FinishLine(*run, k, "")) << k;
  EXPECT_EQ(run->WaitExit(), ExitStatus::Code(0));
  EXPECT_EQ(Data().substr(630), ThoughtRecordBytes({line + "z"}));
}

TEST_F(AddModeTest, AHangUpOrSignalMidFormEndsTheRunAndWritesNothing) {
  const std::string before = OldRecords(2);
  {
    SCOPED_TRACE("hang-up");
    auto run = Start(before);
    ASSERT_TRUE(FinishLine(*run, 1, "Half a thought"));
    run->Send("and the rest of it");
    ASSERT_TRUE(run->WaitUntil([&] { return run->RowText(11) == "and the rest of it"; }));
    run->HangUp();
    const ExitStatus status = run->WaitExit();
    EXPECT_TRUE(status == ExitStatus::Signal(SIGHUP) || status == ExitStatus::Code(1)) << status;
    EXPECT_EQ(Data(), before);
  }
  {
    SCOPED_TRACE("SIGTERM");
    auto run = Start(before);
    ASSERT_TRUE(FinishLine(*run, 1, "Half a thought"));
    run->Send("and then");
    ASSERT_TRUE(run->WaitUntil([&] { return run->RowText(11) == "and then"; }));
    run->Signal(SIGTERM);
    EXPECT_EQ(run->WaitExit(), ExitStatus::Signal(SIGTERM));
    EXPECT_TRUE(NormalModes(run->Modes()));
    EXPECT_TRUE(run->CursorVisible());
    EXPECT_EQ(run->LastCursorStyleRequest(), 0) << "the terminal's own cursor shape is back";
    EXPECT_EQ(Data(), before);
  }
}

TEST_F(AddModeTest, TwoRunsSavingAtOnceAddTwoWholeRecords) {
  const std::string before = OldRecords(2) + "partial";
  auto first = Start(before);
  auto second = std::make_unique<PtySession>(
      RunOptions{.binary = QUIPWELL_BINARY, .args = {"ADD"}, .directory = dir_.path()});
  ASSERT_TRUE(WaitForLine(*second, 1));
  for (PtySession* run : {first.get(), second.get()}) {
    const std::string text = run == first.get() ? "From the first desk" : "From the second desk";
    ASSERT_TRUE(FinishLine(*run, 1, text));
    for (int k = 2; k <= 8; ++k) ASSERT_TRUE(FinishLine(*run, k, ""));
  }
  // Both last Enters go out together.
  first->Send(keys::kEnter);
  second->Send(keys::kEnter);
  EXPECT_EQ(first->WaitExit(), ExitStatus::Code(0));
  EXPECT_EQ(second->WaitExit(), ExitStatus::Code(0));

  const std::string data = Data();
  ASSERT_EQ(data.size(), 4u * 630);
  EXPECT_EQ(data.substr(0, 1260), before.substr(0, 1260));
  std::vector<std::string> added = {data.substr(1260, 630), data.substr(1890, 630)};
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, (std::vector<std::string>{ThoughtRecordBytes({"From the first desk"}),
                                             ThoughtRecordBytes({"From the second desk"})}));
}

// utime + stime of a process, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long utime = 0;
  long stime = 0;
  for (int n = 3; rest >> field; ++n) {
    if (n == 14) utime = std::stol(field);
    if (n == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

TEST_F(AddModeTest, WaitingForAKeyCostsNoProcessorTime) {
  auto run = Start(OldRecords(1));
  ASSERT_TRUE(FinishLine(*run, 1, "Waiting"));
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  const long before = CpuTicks(run->pid());
  const auto start = std::chrono::steady_clock::now();
  // Nothing comes from the program while it waits; quiet for 5 s is the wait.
  ASSERT_TRUE(run->WaitQuiet(Millis(5000), Millis(20000)));
  const auto waited = std::chrono::steady_clock::now() - start;
  const long used = CpuTicks(run->pid()) - before;
  const double used_ms = 1000.0 * static_cast<double>(used) / static_cast<double>(ticks_per_second);
  std::printf("idle cost: %.0f ms of processor time over %.1f s of waiting for a key\n", used_ms,
              std::chrono::duration<double>(waited).count());
  EXPECT_GE(waited, std::chrono::seconds(5));
  EXPECT_LE(used_ms, 10.0);
  EXPECT_EQ(run->WaitExit(Millis(0)), ExitStatus{});
}

TEST_F(AddModeTest, TypingACharacterSendsOnlyAFewDozenBytes) {
  auto run = Start(OldRecords(1));
  run->Send("Most of a line of text");
  ASSERT_TRUE(run->WaitUntil([&] { return run->RowText(10) == "Most of a line of text"; }));
  ASSERT_TRUE(run->WaitQuiet());
  const std::size_t before = run->BytesReceived();
  run->Send("!");
  ASSERT_TRUE(run->WaitUntil([&] { return run->RowText(10) == "Most of a line of text!"; }));
  ASSERT_TRUE(run->WaitQuiet());
  const std::size_t sent = run->BytesReceived() - before;
  std::printf("one character typed at the end of the text: %zu bytes to the terminal: %s\n", sent,
              ::testing::PrintToString(run->Transcript().substr(before)).c_str());
  EXPECT_LE(sent, 48u);
  EXPECT_EQ(run->Cursor(), (PtySession::Position{10, 24}));
}

}  // namespace
}  // namespace quipwell::e2e
