/*
 * Checks the reflow and overstrike code with small tables of input and expected output. Raw lines
 * pass through IsAttribution before they reach ReflowThought or FitThought, so a wrong attribution
 * answer also shows up as a wrong flow. Width 12 keeps each expected line countable by hand.
 */
#include "keeper/reflow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quipwell::keeper {
namespace {

using ::testing::ElementsAreArray;

// Lines as the tests write them: an attribution marked by its own text.
std::vector<FlowLine> Lines(const std::vector<std::string>& texts) {
  std::vector<FlowLine> lines;
  // The text is taken as UTF-8. Width is counted in bytes afterwards, so an em dash uses three of
  // the 12.
  for (const std::string& text : texts) lines.push_back({text, IsAttribution(text, true)});
  return lines;
}

TEST(ReflowThoughtTest, FillsOnlyParagraphsThatHoldALongLine) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::vector<std::string> flowed;  // at width 12
  };
  // At width 12 an indentation of up to 6 is kept: "   one two" is 10 bytes, "three" would make
  // 16, and the next line starts at the margin. In the long attribution "  -- Anon, a" is exactly
  // 12, so "book" moves down under the same two blanks.
  const Case cases[] = {
      {"a thought that fits is kept, breaks and indentation and all",
       {"  short", "lines", "", "", "  stay"}, {"  short", "lines", "", "", "  stay"}},
      {"only the paragraph with the long line is filled; blank lines all stay",
       {"keep", "these", "", "", "one two three four", "five"}, {"keep", "these", "", "", "one two", "three four", "five"}},
      {"the first line's indentation is kept where it leaves room",
       {"   one two three four"}, {"   one two", "three four"}},
      {"an indentation of more than half the width is dropped",
       {"        alpha beta"}, {"alpha beta"}},
      {"an attribution is never joined to the text before it and stays as it stands",
       {"one two three four", "  -- Someone"}, {"one two", "three four", "  -- Someone"}},
      {"an em dash starts an attribution too",
       {"one two three four", "\xE2\x80\x94 Me"}, {"one two", "three four", "\xE2\x80\x94 Me"}},
      {"a long attribution is filled under its own indentation",
       {"fits", "  -- Anon, a book"}, {"fits", "  -- Anon, a", "  book"}},
      {"nothing after an attribution is joined to it",
       {"a b c d e f g h", "  -- Me", "  a book that", "  is long"}, {"a b c d e f", "g h", "  -- Me", "  a book", "that is long"}},
      {"a word longer than the width is split where the line ends",
       {"xy abcdefghijklmnopq"}, {"xy", "abcdefghijkl", "mnopq"}},
      {"runs of blanks between words are one blank",
       {"one     two   three"}, {"one two", "three"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(ReflowThought(Lines(c.lines), 12), ElementsAreArray(c.flowed));
  }
}

TEST(ReflowThoughtTest, FillsEveryParagraphOnlyWhereTheBreaksDoNotFit) {
  // The three short lines join to 11 characters once every paragraph is filled, while "-- P" stays
  // apart. That gives two lines, used only when the four original ones exceed the limit.
  const std::vector<FlowLine> poem = Lines({"a b", "c d", "e f", "-- P"});
  EXPECT_THAT(FitThought(poem, 12, 4), ElementsAreArray({"a b", "c d", "e f", "-- P"}));
  EXPECT_THAT(FitThought(poem, 12, 3), ElementsAreArray({"a b c d e f", "-- P"}));
  // What does not fit even then comes back as long as it is, to be refused.
  EXPECT_EQ(FitThought(Lines({"aaaa bbbb cccc dddd"}), 4, 3).size(), 4u);
}

TEST(OverstrikeTest, KeepsTheLastCharacterWrittenToAColumn) {
  struct Case {
    std::string bytes;
    bool utf8;
    std::string resolved;
  };
  // After "tab" the tab pads with blanks to column 8, the backspace returns to column 7, and "x"
  // replaces the last blank, leaving four.
  const Case cases[] = {
      {"_\bb_\bo_\bl_\bd", true, "bold"},
      {"B\bBo\bol\bld\bd!", true, "Bold!"},
      {"X\bX\bX", true, "X"},
      {"caf\xC3\xA9\b\xC3\xA9", true, "caf\xC3\xA9"},
      {"caf\x82\b\x82", false, "caf\x82"},
      // Backspaces in a row go back as many columns.
      {"*___\b\b\band*", true, "*and*"},
      // A backspace in the first column stays there; one at the end strikes nothing.
      {"\bstart", true, "start"},
      {"end\b", true, "end"},
      {"tab\t\bx", true, "tab    x"},
      // Another control character leaves the line as it is, to be refused.
      {"a\b_\a", true, "a\b_\a"},
  };
  for (const Case& c : cases) {
    std::string bytes = c.bytes;
    const bool changed = ResolveOverstrike(bytes, c.utf8);
    // Every input holds a backspace, so each resolved line differs from its input; only the line
    // with the bell comes back unchanged, with false.
    EXPECT_EQ(changed, bytes != c.bytes);
    EXPECT_EQ(bytes, c.resolved);
  }
}

TEST(AttributionTest, StartsWithTwoHyphensOrAnEmDashAfterBlanks) {
  EXPECT_TRUE(IsAttribution("\t\t-- Author", true));
  EXPECT_TRUE(IsAttribution("--Author", false));
  EXPECT_TRUE(IsAttribution("  \xE2\x80\x94 Author", true));
  // Without UTF-8 the same three bytes are separate characters and form no dash.
  EXPECT_FALSE(IsAttribution("  \xE2\x80\x94 Author", false));
  EXPECT_FALSE(IsAttribution("- not one", true));
  EXPECT_FALSE(IsAttribution("text -- aside", true));
}

}  // namespace
}  // namespace quipwell::keeper
