/*
 * Checks the screen model through its public calls alone, with no terminal involved. The tests
 * build a fresh ScreenModel, drive it with positions, colours and text, and read back the cursor,
 * the cells and the written marks. Cursor rules sit in one table of cases and out-of-range
 * arguments in another; scrolling, tabs, clears and bells have tests of their own. Where a test
 * goes on with the same model, later steps build on earlier ones, so their order matters.
 */
#include "console/screen_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/failure.h"
#include "support/failure_of.h"

namespace quipwell::console {
namespace {

using quipwell::testing::FailureOf;

std::string Repeat(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

// Row text with its trailing blanks removed, for readable expectations.
std::string Trimmed(const ScreenModel& screen, int row) {
  std::string text = screen.RowText(row);
  // On a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole text goes
  // and the result is empty.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

TEST(ScreenModelTest, StartsBlankInGreyOnBlackWithHiddenThinCursorAtHome) {
  ScreenModel screen;
  EXPECT_EQ(screen.CursorRow(), 1);
  EXPECT_EQ(screen.CursorColumn(), 1);
  EXPECT_FALSE(screen.CursorVisible());
  EXPECT_EQ(screen.CursorStart(), 6);
  EXPECT_EQ(screen.CursorStop(), 7);
  EXPECT_EQ(screen.Foreground(), 7);
  EXPECT_EQ(screen.Background(), 0);
  EXPECT_EQ(screen.At(25, 80), (Cell{' ', 7, 0}));
  EXPECT_FALSE(screen.Written(1, 1));
}

// The wanted position is what CursorRow() and CursorColumn() report, so with want_wrap set it is
// the place of the next byte and not the column just filled.
struct CursorCase {
  const char* name;
  int row, column;  // where the text starts
  std::string text;
  bool line_end;
  int want_row, want_column;
  bool want_wrap;
};

// Two neighbouring cases show the length rule. From (3, 79), "ab" fills columns 79 and 80 and
// waits, reported as (4, 1); "abc" is longer than the two columns left, so a line end comes first
// and the text ends at (4, 4). The cases with 80 letters start in column 1, where the length rule
// does not apply and the row simply fills.
TEST(ScreenModelTest, PrintTextLeavesTheCursorWhereTheRulesSay) {
  const CursorCase cases[] = {
      {"plain text", 1, 1, "abc", false, 1, 4, false},
      {"with line end", 1, 1, "abc", true, 2, 1, false},
      {"80 with line end from column 1", 1, 1, Repeat('a', 80), true, 2, 1, false},
      {"80 without line end waits", 1, 1, Repeat('a', 80), false, 2, 1, true},
      {"81 wraps", 1, 1, Repeat('a', 81), false, 2, 2, false},
      {"fits exactly in the row", 3, 79, "ab", false, 4, 1, true},
      {"too long for the row starts on the next", 3, 79, "abc", false, 4, 4, false},
      {"empty text with line end", 3, 79, "", true, 4, 1, false},
      {"empty text alone", 3, 79, "", false, 3, 79, false},
      {"line end only once after a waiting wrap", 3, 1, Repeat('a', 80) + "\r", false, 4, 1, false},
      {"carriage return", 5, 10, "\r", false, 6, 1, false},
      {"line feed", 5, 10, "\n", false, 6, 1, false},
      {"tab from column 1", 1, 1, "\t", false, 1, 9, false},
      {"tab from column 8", 1, 8, "\t", false, 1, 9, false},
      {"tab from column 9", 1, 9, "\t", false, 1, 17, false},
      {"tab from column 72", 1, 72, "\t", false, 1, 73, false},
      {"tab from column 73 reaches the edge", 1, 73, "\t", false, 2, 1, true},
      {"tab in column 80", 1, 80, "\t", false, 2, 1, true},
      {"home", 12, 40, "\x0b", false, 1, 1, false},
      {"cursor right", 5, 5, "\x1c", false, 5, 6, false},
      {"cursor right stops at column 80", 5, 80, "\x1c", false, 5, 80, false},
      {"cursor left", 5, 5, "\x1d", false, 5, 4, false},
      {"cursor left stops at column 1", 5, 1, "\x1d", false, 5, 1, false},
      {"cursor up", 5, 5, "\x1e", false, 4, 5, false},
      {"cursor up stops at row 1", 1, 5, "\x1e", false, 1, 5, false},
      {"cursor down", 5, 5, "\x1f", false, 6, 5, false},
      {"cursor down reaches row 25", 24, 5, "\x1f", false, 25, 5, false},
      {"cursor down stops at row 25", 25, 5, "\x1f", false, 25, 5, false},
      {"bell does not move", 5, 5, "\a", false, 5, 5, false},
      {"bell keeps a waiting wrap", 5, 1, Repeat('a', 80) + "\a", false, 6, 1, true},
      {"a cursor move after a waiting wrap does the line end first", 5, 1, Repeat('a', 80) + "\x1c", false, 6, 2,
       false},
      {"home after a waiting wrap", 5, 1, Repeat('a', 80) + "\x0b", false, 1, 1, false},
      {"line end on row 24 stays on row 24", 24, 3, "", true, 24, 1, false},
      {"line end on row 25 goes to row 24", 25, 3, "", true, 24, 1, false},
      {"waiting wrap on row 24 stays on row 24", 24, 80, "x", false, 24, 1, true},
      {"waiting wrap on row 25 continues on row 24", 25, 80, "x", false, 24, 1, true},
  };
  for (const CursorCase& c : cases) {
    ScreenModel screen;
    screen.Locate(c.row, c.column);
    screen.PrintText(c.text, c.line_end);
    EXPECT_EQ(screen.CursorRow(), c.want_row) << c.name;
    EXPECT_EQ(screen.CursorColumn(), c.want_column) << c.name;
    EXPECT_EQ(screen.WrapPending(), c.want_wrap) << c.name;
  }
}

TEST(ScreenModelTest, GlyphBytesAreStoredAsTheyAreInTheCurrentColour) {
  std::string glyphs;
  for (int byte = 0; byte < 256; ++byte) {
    const bool control = byte == 7 || (byte >= 9 && byte <= 13) || (byte >= 28 && byte <= 31);
    if (!control) glyphs.push_back(static_cast<char>(byte));
  }
  // The ten left out are 7, 9-13 and 28-31: one, five and four bytes.
  ASSERT_EQ(glyphs.size(), 256u - 10u);
  ScreenModel screen;
  screen.SetColor(28, 1);
  // One print of 246 bytes from column 1 gives three full rows and six cells of row 4. The wraps
  // in between come from the text itself, so the loop below can work out each place by division.
  screen.PrintText(glyphs, false);
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    const int row = 1 + static_cast<int>(i / 80);
    const int column = 1 + static_cast<int>(i % 80);
    EXPECT_EQ(screen.At(row, column), (Cell{static_cast<std::uint8_t>(glyphs[i]), 28, 1}))
        << "byte " << static_cast<int>(static_cast<std::uint8_t>(glyphs[i]));
  }
}

TEST(ScreenModelTest, SetColorWithoutBackgroundKeepsIt) {
  ScreenModel screen;
  screen.SetColor(14, 4);
  screen.SetColor(9);
  EXPECT_EQ(screen.Foreground(), 9);
  EXPECT_EQ(screen.Background(), 4);
  screen.PrintText("A", false);
  EXPECT_EQ(screen.At(1, 1), (Cell{'A', 9, 4}));
}

TEST(ScreenModelTest, TabWritesBlanksOverWhatWasThere) {
  ScreenModel screen;
  screen.PrintText("abcdefghij", false);
  screen.Locate(1, 3);
  screen.SetColor(2, 3);
  // From column 3 the tab blanks columns 3-8 and stops at 9, where X replaces the i; the j in
  // column 10 is untouched.
  screen.PrintText("\tX", false);
  EXPECT_EQ(Trimmed(screen, 1), "ab      Xj");
  EXPECT_EQ(screen.At(1, 3), (Cell{' ', 2, 3}));
  EXPECT_EQ(screen.At(1, 8), (Cell{' ', 2, 3}));
}

TEST(ScreenModelTest, ScrollingMovesRowsOneToTwentyFourAndKeepsRowTwentyFive) {
  ScreenModel screen;
  for (int row = 1; row <= 25; ++row) {
    screen.Locate(row, 1);
    screen.PrintText("row " + std::to_string(row), false);
  }
  // A new colour before the scroll, so that the blank row 24 can be told from cells drawn earlier
  // in 7 on 0.
  screen.SetColor(4, 2);
  screen.Locate(24, 10);
  screen.PrintText("", true);
  EXPECT_EQ(Trimmed(screen, 1), "row 2");
  EXPECT_EQ(Trimmed(screen, 23), "row 24");
  EXPECT_EQ(Trimmed(screen, 24), "");
  EXPECT_EQ(screen.At(24, 1), (Cell{' ', 4, 2}));
  EXPECT_EQ(Trimmed(screen, 25), "row 25");
  // Nothing was printed in column 80, so this mark can only come from the scroll filling row 24.
  EXPECT_TRUE(screen.Written(24, 80));

  // A line end on row 25 scrolls the same rows.
  screen.Locate(25, 7);
  screen.PrintText("", true);
  EXPECT_EQ(Trimmed(screen, 1), "row 3");
  EXPECT_EQ(Trimmed(screen, 25), "row 25");
}

TEST(ScreenModelTest, WaitingWrapAtTheBottomScrollsOnlyWhenTheNextByteComes) {
  ScreenModel screen;
  screen.PrintText("top", false);
  screen.Locate(24, 78);
  // Three columns are left from column 78, so the text fits exactly and the wrap waits without
  // scrolling.
  screen.PrintText("xyz", false);
  EXPECT_EQ(Trimmed(screen, 1), "top");
  // The waiting wrap counts as column 1, so the length rule adds no line end of its own; the one
  // from the wrap scrolls once and the "!" lands on row 24.
  screen.PrintText("!", false);
  EXPECT_EQ(Trimmed(screen, 1), "");
  EXPECT_EQ(screen.RowText(23).substr(77), "xyz");
  EXPECT_EQ(Trimmed(screen, 24), "!");
}

TEST(ScreenModelTest, ClearingPaintsEveryCellInTheCurrentColourAndHomesTheCursor) {
  // Both ways must end in the same state, since byte 12 in PrintText calls ClearScreen.
  for (const char* how : {"ClearScreen", "form feed"}) {
    ScreenModel screen;
    screen.PrintText("old", false);
    screen.Locate(10, 10, 1, 1, 7);
    screen.SetColor(30, 5);
    if (std::string(how) == "ClearScreen") {
      screen.ClearScreen();
    } else {
      screen.PrintText("\x0c", false);
    }
    EXPECT_EQ(screen.At(1, 1), (Cell{' ', 30, 5})) << how;
    EXPECT_EQ(screen.At(25, 80), (Cell{' ', 30, 5})) << how;
    EXPECT_TRUE(screen.Written(25, 80)) << how;
    EXPECT_EQ(screen.ClearGeneration(), 1u) << how;
    EXPECT_EQ(screen.ClearCell(), (Cell{' ', 30, 5})) << how;
    EXPECT_EQ(screen.CursorRow(), 1) << how;
    EXPECT_EQ(screen.CursorColumn(), 1) << how;
    EXPECT_TRUE(screen.CursorVisible()) << how;  // visibility is not the clear's business
  }
}

TEST(ScreenModelTest, LocateSetsVisibilityAndShapeUntilChanged) {
  ScreenModel screen;
  screen.Locate(3, 4, 1, 1, 7);
  EXPECT_TRUE(screen.CursorVisible());
  EXPECT_EQ(screen.CursorStart(), 1);
  // The two-argument form must touch the position alone; the three-argument form below changes
  // visibility too but still leaves the shape.
  screen.Locate(5, 6);
  EXPECT_TRUE(screen.CursorVisible());
  EXPECT_EQ(screen.CursorStart(), 1);
  screen.Locate(5, 6, 0);
  EXPECT_FALSE(screen.CursorVisible());
  EXPECT_EQ(screen.CursorStop(), 7);
}

TEST(ScreenModelTest, OutOfRangeArgumentsAreIllegalFunctionCallsAndChangeNothing) {
  const std::pair<const char*, std::function<void(ScreenModel&)>> cases[] = {
      {"row 0", [](ScreenModel& s) { s.Locate(0, 1); }},
      {"row 26", [](ScreenModel& s) { s.Locate(26, 1); }},
      {"column 0", [](ScreenModel& s) { s.Locate(1, 0); }},
      {"column 81", [](ScreenModel& s) { s.Locate(1, 81); }},
      {"visible 2", [](ScreenModel& s) { s.Locate(1, 1, 2); }},
      {"visible -1", [](ScreenModel& s) { s.Locate(1, 1, -1); }},
      {"start 32", [](ScreenModel& s) { s.Locate(1, 1, 1, 32, 7); }},
      {"stop -1", [](ScreenModel& s) { s.Locate(1, 1, 1, 6, -1); }},
      {"bad row with good shape", [](ScreenModel& s) { s.Locate(30, 1, 1, 1, 7); }},
      {"foreground 32", [](ScreenModel& s) { s.SetColor(32); }},
      {"foreground -1", [](ScreenModel& s) { s.SetColor(-1, 0); }},
      {"background 8", [](ScreenModel& s) { s.SetColor(7, 8); }},
      {"background -1", [](ScreenModel& s) { s.SetColor(7, -1); }},
  };
  for (const auto& [name, call] : cases) {
    ScreenModel screen;
    // Away from (1, 1), so a call that moved the cursor home before failing would show in the
    // comparison.
    screen.Locate(2, 3);
    const ScreenModel before = screen;
    EXPECT_EQ(FailureOf([&] { call(screen); }), Failure::IllegalFunctionCall) << name;
    // Equality covers cells, marks, cursor, colours and the clear count, but the revision compares
    // equal whatever its count, so a step of Revision() would go unnoticed here.
    EXPECT_TRUE(screen == before) << name;
  }
}

TEST(ScreenModelTest, PrintTextCountsBells) {
  ScreenModel screen;
  // \a takes no further characters, so "\ab" is a bell and then the letter b. Bells take up no
  // cell, so the row holds just the two letters.
  EXPECT_EQ(screen.PrintText("a\ab\a\a", true), 3);
  EXPECT_EQ(Trimmed(screen, 1), "ab");
}

TEST(ScreenModelTest, OnlyCellsThatWereDrawnCountAsWritten) {
  ScreenModel screen;
  screen.Locate(3, 5);
  screen.PrintText("hi", false);
  EXPECT_TRUE(screen.Written(3, 5));
  EXPECT_TRUE(screen.Written(3, 6));
  // The cursor stands here after the text, but standing on a cell does not mark it.
  EXPECT_FALSE(screen.Written(3, 7));
  EXPECT_FALSE(screen.Written(1, 1));
}

}  // namespace
}  // namespace quipwell::console
