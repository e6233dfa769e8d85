/*
 * Runs the ADD form from its first drawing to the saved record or the refusal. A case seeds a data
 * file in a temporary directory, queues the keys on a scripted console, calls AddThought and then
 * compares screen cells and file bytes with expected ones built by the helpers. The form returns
 * only after nine finishing keys; with fewer queued it ends in a FatalFailure, which some cases
 * use on purpose to stop it halfway.
 */
#include "entry/add_thought.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/failure.h"
#include "support/expected_files.h"
#include "support/failure_of.h"
#include "support/scripted_console.h"
#include "support/temp_directory.h"

namespace quipwell::entry {
namespace {

using quipwell::testing::FailureOf;

using console::ScriptedConsole;
using quipwell::testing::ReadFileBytes;
using quipwell::testing::TempDirectory;
using quipwell::testing::WriteFileBytes;

constexpr const char* kRefusal = "You Aborted The First Line Of The Deep Thought...Not Saving...";

// resize would also cut a longer text, so `width` must be at least the length of the text.
std::string Padded(std::string text, std::size_t width) {
  text.resize(width, ' ');
  return text;
}

// The colours of a row, one character a cell: the foreground as a digit of
// base 32 (0-9, A-V; 'V' is 31), the background as a digit.
std::string Foregrounds(const console::ScreenModel& screen, int row) {
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  std::string colours;
  for (int column = 1; column <= console::kColumns; ++column) {
    colours += kDigits[screen.At(row, column).foreground];
  }
  return colours;
}

std::string Backgrounds(const console::ScreenModel& screen, int row) {
  std::string colours;
  for (int column = 1; column <= console::kColumns; ++column) {
    // Gives a digit only for backgrounds 0 to 9; the form uses 0 and 7.
    colours += static_cast<char>('0' + screen.At(row, column).background);
  }
  return colours;
}

std::string Cells(char c, std::size_t times) { return std::string(times, c); }

// The record that ADD mode writes for these nine typed lines: each as 40
// characters and 30 blanks.
std::string RecordOf(const std::vector<std::string>& lines) {
  std::vector<std::string> fields;
  for (const std::string& line : lines) fields.push_back(Padded(line, 40));
  // The views point into `fields`, so they are made only once it is full: a later push_back could
  // move the strings. It also has to outlive the call.
  return quipwell::testing::ThoughtRecordBytes(std::vector<std::string_view>(fields.begin(), fields.end()));
}

// Earlier records, distinct from anything the form writes.
std::string OldRecords(int count) {
  std::string bytes;
  // Each record is filled with its own letter, 630 times A, then 630 times B and so on, so a
  // record that was moved or overwritten shows up in the comparison.
  for (int n = 0; n < count; ++n) bytes += std::string(630, static_cast<char>('A' + n));
  return bytes;
}

// Types each line and ends it with `ender` (Enter when none is given); the
// lines not listed are ended with Enter untouched.
void TypeLines(ScriptedConsole& console, const std::vector<std::string>& lines,
               const std::vector<std::string>& enders = {}) {
  // Nine finishing keys go out however few lines are given, because the form edits all nine fields
  // before it decides anything.
  for (std::size_t k = 0; k < 9; ++k) {
    if (k < lines.size()) console.PushText(lines[k]);
    console.PushKey(k < enders.size() ? enders[k] : "\r");
  }
}

class AddThoughtTest : public ::testing::Test {
 protected:
  TempDirectory directory_;
  // Initialised from directory_, which therefore has to be declared first.
  std::string data_ = directory_.Path("QUIPWELL.DAT");
  ScriptedConsole console_;
};

TEST_F(AddThoughtTest, DrawsTheFormInItsColours) {
  WriteFileBytes(data_, OldRecords(1));
  TypeLines(console_, {"x"});
  AddThought(console_, data_.c_str());
  const console::ScreenModel& screen = console_.Screen();

  struct Row {
    int row;
    std::string text;
  };
  const std::vector<Row> rows = {
      {1, "Add a Deep Thought For Quipwell!"},
      {2, ""},
      {3, "Type In Your Deep Thought Below!  9 Lines Max."},
      {4, "Hit Enter On The FIRST To Abort!"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(screen.RowText(r.row), Padded(r.text, 80)) << "row " << r.row;
  }
  // Row 4: "Hit Enter On The" in 15, " FIRST " blinking in 31, "To Abort!" in 15.
  EXPECT_EQ(Foregrounds(screen, 1), Cells('C', 32) + Cells('7', 48));
  // The text takes 46 cells; the other 34 of the 80 keep the light grey of the cleared screen.
  EXPECT_EQ(Foregrounds(screen, 3), Cells('F', 46) + Cells('7', 34));
  EXPECT_EQ(Foregrounds(screen, 4), Cells('F', 16) + Cells('V', 7) + Cells('F', 9) + Cells('7', 48));
  for (int row = 1; row <= 25; ++row) {
    const bool field = row >= 10 && row <= 18;
    // Field k is on row 10 + k - 1, so the nine fields take rows 10 to 18, each 40 cells wide.
    EXPECT_EQ(Backgrounds(screen, row), field ? Cells('7', 40) + Cells('0', 40) : Cells('0', 80))
        << "row " << row;
    if (field) {
      EXPECT_EQ(Foregrounds(screen, row).substr(0, 40), Cells('0', 40)) << "row " << row;
    }
    if (row > 4) {
      EXPECT_EQ(screen.RowText(row), Padded(row == 10 ? "x" : "", 80)) << "row " << row;
    }
  }
  EXPECT_EQ(screen.Foreground(), 7);
  EXPECT_EQ(screen.Background(), 0);
  // The save prints nothing, so the cursor is still where the ninth field left it.
  EXPECT_EQ(screen.CursorRow(), 18) << "the form stays as the run ends";
}

TEST_F(AddThoughtTest, DrawsEachFieldWhenItsLineIsReached) {
  WriteFileBytes(data_, OldRecords(1));
  for (int finished : {0, 3}) {
    SCOPED_TRACE(finished);
    ScriptedConsole console;
    // The CR inside the text finishes the line. With 3 lines finished the fourth field is waiting,
    // so rows 10 to 13 are drawn and the cursor is on row 13.
    for (int k = 0; k < finished; ++k) console.PushText("line\r");
    // The keys run out while line finished + 1 waits for its first key.
    EXPECT_THROW(AddThought(console, data_.c_str()), FatalFailure);
    for (int row = 10; row <= 18; ++row) {
      const bool reached = row <= 10 + finished;
      EXPECT_EQ(console.Screen().At(row, 1).background, reached ? 7 : 0) << row;
      // Column 40 is the last cell of the field, so together with column 1 both ends are checked.
      EXPECT_EQ(console.Screen().At(row, 40).background, reached ? 7 : 0) << row;
    }
    EXPECT_EQ(console.CursorRow(), 10 + finished);
    EXPECT_EQ(console.CursorColumn(), 1);
    EXPECT_TRUE(console.Screen().CursorVisible());
  }
  // Both unfinished runs used this same file, and neither changed it.
  EXPECT_EQ(ReadFileBytes(data_), OldRecords(1));
}

TEST_F(AddThoughtTest, AppendsTheNineLinesAsOneRecordAtTheEnd) {
  WriteFileBytes(data_, OldRecords(2));
  const std::string forty(40, 'w');
  // Up and Down finish a line like Enter; a 41st character beeps and is
  // dropped; Esc brings back the blank field, which stays open for typing.
  console_.PushText("  Leading blanks stay");
  console_.PushKey("\r");
  // After 40 characters the position equals the width, so the "!" finds no cell, asks for a beep
  // and leaves the text alone.
  console_.PushText(forty + "!");
  console_.PushKey(ScriptedConsole::ExtendedKey(72));
  console_.PushText("gone");
  // Esc puts back the 40 blanks saved when the field was opened and moves to position 0, so "kept"
  // starts at the left edge.
  console_.PushKey("\x1b");
  console_.PushText("kept");
  console_.PushKey(ScriptedConsole::ExtendedKey(80));
  for (int k = 4; k <= 8; ++k) console_.PushKey("\r");
  // Codes 32 to 255 are typed as they are, so both bytes must reach the file unchanged.
  console_.PushText("\x82\x7f");
  console_.PushKey("\r");

  AddThought(console_, data_.c_str());

  EXPECT_EQ(console_.KeysLeft(), 0u);
  EXPECT_EQ(console_.Beeps(), (std::vector<std::pair<int, int>>{{999, 1}}));
  const std::string bytes = ReadFileBytes(data_);
  ASSERT_EQ(bytes.size(), 3u * 630);
  EXPECT_EQ(bytes.substr(0, 1260), OldRecords(2));
  EXPECT_EQ(bytes.substr(1260),
            RecordOf({"  Leading blanks stay", forty, "kept", "", "", "", "", "", "\x82\x7f"}));
}

TEST_F(AddThoughtTest, WritesOverATrailingPartialRecord) {
  // The file has 2 * 630 + 7 = 1267 bytes. The new record starts after the last whole one, at
  // 1260, so the size becomes 1890 and not 1897.
  WriteFileBytes(data_, OldRecords(2) + "partial");
  TypeLines(console_, {"Only line one"});
  AddThought(console_, data_.c_str());
  const std::string bytes = ReadFileBytes(data_);
  ASSERT_EQ(bytes.size(), 1890u);
  EXPECT_EQ(bytes.substr(0, 1260), OldRecords(2));
  EXPECT_EQ(bytes.substr(1260), RecordOf({"Only line one"}));
}

TEST_F(AddThoughtTest, RefusesAThoughtWhoseFirstLineIsBlank) {
  // The four extra bytes show that the refusal leaves the file alone: an append would have written
  // over them.
  const std::string before = OldRecords(1) + "tail";
  WriteFileBytes(data_, before);
  // Blanks typed on line 1 count as empty; text on the later lines is dropped.
  TypeLines(console_, {"   ", "dropped", "also dropped"});
  AddThought(console_, data_.c_str());
  EXPECT_EQ(console_.KeysLeft(), 0u) << "the refusal comes only after line 9";
  EXPECT_EQ(ReadFileBytes(data_), before);

  const console::ScreenModel& screen = console_.Screen();
  EXPECT_EQ(screen.RowText(1), Padded(kRefusal, 80));
  // The refusal is 62 characters long, which leaves 18 cells in the cleared colour.
  EXPECT_EQ(Foregrounds(screen, 1), Cells('V', 62) + Cells('7', 18));
  for (int row = 1; row <= 25; ++row) {
    EXPECT_EQ(Backgrounds(screen, row), Cells('0', 80)) << "row " << row;
    if (row > 1) {
      EXPECT_EQ(Foregrounds(screen, row), Cells('7', 80)) << "row " << row;
      EXPECT_EQ(screen.RowText(row), Padded("", 80)) << "row " << row;
    }
  }
  EXPECT_EQ(screen.Foreground(), 7);
  EXPECT_EQ(screen.Background(), 0);
  // The refusal is printed on row 1 with a line end, so the cursor goes to the start of row 2.
  EXPECT_EQ(screen.CursorRow(), 2);
  EXPECT_EQ(screen.CursorColumn(), 1);
}

TEST_F(AddThoughtTest, ARunThatEndsMidFormWritesNothing) {
  const std::string before = OldRecords(3);
  WriteFileBytes(data_, before);
  console_.PushText("Half a thought\r");
  console_.PushText("and then the line");
  EXPECT_EQ(FailureOf([&] { AddThought(console_, data_.c_str()); }), Failure::DeviceUnavailable)
      << "the form finished without keys";
  EXPECT_EQ(ReadFileBytes(data_), before);
}

}  // namespace
}  // namespace quipwell::entry
