/*
 * Tests the field editor at two levels: ApplyKey on a bare LineEditState, and LineEdit running a
 * whole edit on a fake console. Most ApplyKey tests are tables: StateAt builds the starting state,
 * then RunCases feeds it the keys and compares text, cursor, mode, beeps and the pending Ctrl+Q.
 * Keys that end an edit have a loop of their own, because RunCases insists that the edit is still
 * open. The LineEdit tests queue every key beforehand, then look at the returned text, the exit
 * key and what stood on the screen.
 */
#include "entry/line_editor.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/failure.h"
#include "support/failure_of.h"
#include "support/scripted_console.h"

namespace quipwell::entry {
namespace {

using console::ScriptedConsole;
using quipwell::testing::FailureOf;
namespace k = keys;

// Field contents as written in the editing rules: a middle dot for each
// blank, so "ab···" is "ab" and three blanks.
std::string Field(std::string_view dotted) {
  std::string text;
  for (std::size_t i = 0; i < dotted.size(); ++i) {
    // The middle dot is two bytes in UTF-8, so a match skips one more byte: "ab···" is eight bytes
    // here and becomes five characters. Any other byte goes through untouched, which lets a case
    // hold raw codes such as \x82\xff.
    if (dotted.compare(i, 2, "\xC2\xB7") == 0) {
      text.push_back(' ');
      ++i;
    } else {
      text.push_back(dotted[i]);
    }
  }
  return text;
}

// The reverse of Field, applied to both sides of a comparison so that a failure message shows
// blanks as dots that can be counted.
std::string Dotted(std::string_view text) {
  std::string dotted;
  for (char c : text) dotted += c == ' ' ? std::string("\xC2\xB7") : std::string(1, c);
  return dotted;
}

// The defaults give a fresh edit: cursor on the first character, insert mode, no Ctrl+Q pending.
// Positions count from 0, and a position equal to the width means just past the last character.
struct Start {
  const char* text;
  int position = 0;
  bool insert_mode = true;
  bool ctrl_q_pending = false;
};

// The defaults do not follow the Start of the same case. One that begins in overwrite mode and
// stays there must say false here again.
struct Expected {
  const char* text;
  int position;
  bool insert_mode = true;
  int beeps = 0;
  bool ctrl_q_pending = false;
};

// The keys go one after another into the same state, and the expectation describes only the state
// after the last of them.
struct Case {
  const char* what;
  Start start;
  std::vector<KeyCode> keys;
  Expected expected;
};

// The text goes in through StartLineEdit, so Esc later has this same text to restore. Cursor, mode
// and the pending Ctrl+Q are set directly afterwards, which lets a case begin anywhere without
// keys that lead there.
LineEditState StateAt(const Start& start) {
  LineEditState state = StartLineEdit(Field(start.text));
  state.position = start.position;
  state.insert_mode = start.insert_mode;
  state.ctrl_q_pending = start.ctrl_q_pending;
  return state;
}

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LineEditState state = StateAt(c.start);
    int beeps = 0;
    // Beeps are summed over the whole key list, so a case cannot tell which key beeped: "hello!"
    // typed into five blanks expects a total of 1.
    for (KeyCode key : c.keys) beeps += ApplyKey(state, key).beep ? 1 : 0;
    // The expected text passes through Field and back, so a case may write a blank either as a dot
    // or as a space.
    EXPECT_EQ(Dotted(state.text), Dotted(Field(c.expected.text)));
    EXPECT_EQ(state.position, c.expected.position);
    EXPECT_EQ(state.insert_mode, c.expected.insert_mode);
    EXPECT_EQ(beeps, c.expected.beeps);
    EXPECT_EQ(state.ctrl_q_pending, c.expected.ctrl_q_pending);
    EXPECT_FALSE(state.finished);
  }
}

// The width never changes: z inserted at 2 in "abcde" gives "abzcd" and the e is lost. Filling the
// field leaves the cursor at 5, one past the last character, where a further character beeps in
// either mode. The literal "a\x7f" "bcd" is split because b, c and d are hex digits and would
// otherwise be read as part of the escape.
TEST(ApplyKey, TypingInsertsOrOverwritesAndKeepsTheWidth) {
  RunCases({
      {"insert z in the middle: the last character drops off",
       {"abcde", 2}, {'z'}, {"abzcd", 3}},
      {"overwrite z in the middle", {"abcde", 2, false}, {'z'}, {"abzde", 3, false}},
      {"five characters fill the blank field and leave the cursor past it",
       {"·····"}, {'h', 'e', 'l', 'l', 'o'}, {"hello", 5}},
      {"a sixth character beeps and changes nothing",
       {"·····"}, {'h', 'e', 'l', 'l', 'o', '!'}, {"hello", 5, true, 1}},
      {"overwrite at the width beeps too", {"abcde", 5, false}, {'z'}, {"abcde", 5, false, 1}},
      {"code 127 is typed like a letter", {"abcde", 1}, {127}, {"a\x7f" "bcd", 2}},
      {"codes above 127 are typed", {"·····"}, {0x82, 255}, {"\x82\xff···", 2}},
      {"the blank is typed like a letter", {"abcde", 0}, {' '}, {"·abcd", 1}},
      {"a one-character field", {"·"}, {'x', 'y'}, {"x", 1, true, 1}},
  });
}

// Both keys pull the rest of the text one place left and put a blank at the end; only Backspace
// moves the cursor. Where there is nothing to remove, at 0 for Backspace and at 5 for Delete, the
// key is silent, unlike a character typed at the width.
TEST(ApplyKey, BackspaceAndDeleteCloseTheGapWithABlankAtTheEnd) {
  RunCases({
      {"backspace in the middle", {"abcde", 2}, {k::kBackspace}, {"acde·", 1}},
      {"backspace past the end", {"abcde", 5}, {k::kBackspace}, {"abcd·", 4}},
      {"backspace at the start does nothing", {"abcde", 0}, {k::kBackspace}, {"abcde", 0}},
      {"delete in the middle", {"abcde", 2}, {k::kDelete}, {"abde·", 2}},
      {"delete on the last character", {"abcde", 4}, {k::kDelete}, {"abcd·", 4}},
      {"delete past the end changes nothing", {"abcde", 5}, {k::kDelete}, {"abcde", 5}},
  });
}

// In a field of five the arrows and End stop at 4, the last character; only typing brings the
// cursor to 5. Right leaves a cursor at 5 where it is, while End brings it back to 4. None of
// these keys beeps at a limit.
TEST(ApplyKey, CursorKeysStayWithinTheField) {
  RunCases({
      {"left", {"abcde", 2}, {k::kLeft}, {"abcde", 1}},
      {"left at the start", {"abcde", 0}, {k::kLeft}, {"abcde", 0}},
      {"right", {"abcde", 2}, {k::kRight}, {"abcde", 3}},
      {"right on the last character does nothing", {"abcde", 4}, {k::kRight}, {"abcde", 4}},
      {"right past the end does nothing", {"abcde", 5}, {k::kRight}, {"abcde", 5}},
      {"home", {"abcde", 5}, {k::kHome}, {"abcde", 0}},
      {"end goes to the last character, not past it", {"abcde", 0}, {k::kEnd}, {"abcde", 4}},
      {"end from past the end", {"abcde", 5}, {k::kEnd}, {"abcde", 4}},
      {"insert switches the mode", {"abcde", 2}, {k::kInsert}, {"abcde", 2, false}},
      {"insert twice", {"abcde", 2}, {k::kInsert, k::kInsert}, {"abcde", 2, true}},
  });
}

// Ctrl+Q stays pending until a printable character arrives. In the case of refused keys, "abcde"
// at 3 becomes "abde·" at 2 by Backspace, then "abe··" by Delete; code 9 beeps, Ctrl+Y blanks the
// field and Insert changes the mode, with Ctrl+Q still pending. At the width the y finds no room
// and beeps, yet the cursor steps back to 4 and that character is blanked.
TEST(ApplyKey, CtrlQThenLowerCaseYBlanksToTheEnd) {
  RunCases({
      {"insert mode", {"abcde", 2}, {k::kCtrlQ, 'y'}, {"ab···", 2}},
      {"overwrite mode", {"abcde", 2, false}, {k::kCtrlQ, 'y'}, {"ab···", 2, false}},
      {"a left arrow between survives", {"abcde", 2}, {k::kCtrlQ, k::kLeft, 'y'}, {"a····", 1}},
      {"at the width the y beeps and the last character goes",
       {"abcde", 5}, {k::kCtrlQ, 'y'}, {"abcd·", 4, true, 1}},
      {"from the start", {"abcde", 0}, {k::kCtrlQ, 'y'}, {"·····", 0}},
      {"an upper-case Y is typed and clears the pending Ctrl+Q",
       {"abcde", 2}, {k::kCtrlQ, 'Y'}, {"abYcd", 3}},
      {"after the Y a y is only a y", {"abcde", 2}, {k::kCtrlQ, 'Y', 'y'}, {"abYyc", 4}},
      {"a y without Ctrl+Q is typed", {"abcde", 2}, {'y'}, {"abycd", 3}},
      {"a second Ctrl+Q leaves it set", {"abcde", 2}, {k::kCtrlQ, k::kCtrlQ}, {"abcde", 2, true, 0, true}},
      {"it survives editing and refused keys",
       {"abcde", 3}, {k::kCtrlQ, k::kBackspace, k::kDelete, 9, k::kCtrlY, k::kInsert},
       {"·····", 0, false, 1, true}},
      {"any printable character clears it", {"abcde", 2}, {k::kCtrlQ, 'x'}, {"abxcd", 3}},
  });
}

// From inside a word the cursor goes to the word before, not to the start of its own: from the h
// at 9 it lands on 4, not 8. With no earlier word it goes to 0 even when that is a blank, as in
// "·ab·cd" from 4, where the first word starts at 1.
TEST(ApplyKey, WordLeftGoesToTheStartOfThePreviousWord) {
  RunCases({
      {"from 9", {"abc·def·ghi", 9}, {k::kCtrlLeft}, {"abc·def·ghi", 4}},
      {"from 8, the start of a word", {"abc·def·ghi", 8}, {k::kCtrlLeft}, {"abc·def·ghi", 4}},
      {"from 7, a blank", {"abc·def·ghi", 7}, {k::kCtrlLeft}, {"abc·def·ghi", 4}},
      {"inside the first word", {"abc·def", 1}, {k::kCtrlLeft}, {"abc·def", 0}},
      {"ends on a blank at 0", {"·ab·cd", 4}, {k::kCtrlLeft}, {"·ab·cd", 0}},
      {"leading blanks", {"··abc", 3}, {k::kCtrlLeft}, {"··abc", 0}},
      {"from trailing blanks", {"abc·def······", 12}, {k::kCtrlLeft}, {"abc·def······", 4}},
      {"from past the end", {"abc·def", 7}, {k::kCtrlLeft}, {"abc·def", 0}},
      {"at 0", {"abc", 0}, {k::kCtrlLeft}, {"abc", 0}},
  });
}

// Where no further word follows, the cursor goes to the last character of the field, blank or not:
// 9 in the ten characters of "abc·def···". A cursor already past the end is not pulled back to it.
TEST(ApplyKey, WordRightGoesToTheNextWordOrTheLastCharacter) {
  RunCases({
      {"from 0", {"abc·def···", 0}, {k::kCtrlRight}, {"abc·def···", 4}},
      {"no word follows", {"abc·def···", 4}, {k::kCtrlRight}, {"abc·def···", 9}},
      {"the last word", {"abc·def", 4}, {k::kCtrlRight}, {"abc·def", 6}},
      {"from past the end it stays", {"abc·def", 7}, {k::kCtrlRight}, {"abc·def", 7}},
      {"from a blank", {"abc··def", 3}, {k::kCtrlRight}, {"abc··def", 5}},
  });
}

TEST(ApplyKey, EscAndCtrlYBlankOrRestoreTheField) {
  LineEditState state = StartLineEdit(Field("ab···"));
  // End moves to 4, x is typed there and leaves the cursor at 5, Insert turns to overwrite, and
  // Ctrl+Q is left pending. So text, cursor and mode all differ from the start before Esc. Each
  // element is spelled KeyCode because a loop over a braced list needs one element type.
  for (KeyCode key : {KeyCode{k::kEnd}, KeyCode{'x'}, KeyCode{k::kInsert}, KeyCode{k::kCtrlQ}}) {
    ApplyKey(state, key);
  }
  // Stops the test here if the edit did not take, since the checks on Esc would then pass without
  // proving a restore.
  ASSERT_EQ(Dotted(state.text), Dotted(Field("ab··x")));
  EXPECT_FALSE(ApplyKey(state, k::kEsc).beep);
  EXPECT_EQ(Dotted(state.text), Dotted(Field("ab···")));
  EXPECT_EQ(state.position, 0);
  EXPECT_TRUE(state.insert_mode);
  EXPECT_TRUE(state.ctrl_q_pending) << "Esc leaves a pending Ctrl+Q as it was";
  EXPECT_FALSE(state.finished);

  // The two keys differ in the mode: Esc goes back to insert, Ctrl+Y keeps the mode it finds.
  RunCases({
      {"Esc leaves no Ctrl+Q pending that was not", {"abcde", 3, false}, {k::kEsc}, {"abcde", 0}},
      {"Ctrl+Y in insert mode", {"abcde", 3}, {k::kCtrlY}, {"·····", 0}},
      {"Ctrl+Y keeps overwrite mode", {"abcde", 5, false}, {k::kCtrlY}, {"·····", 0, false}},
  });
}

TEST(ApplyKey, EnterUpAndDownFinishWithTheirExitKeys) {
  const std::vector<std::pair<KeyCode, ExitKey>> cases = {
      {k::kEnter, ExitKey::Enter}, {k::kUp, ExitKey::Up}, {k::kDown, ExitKey::Down}};
  for (const auto& [key, exit_key] : cases) {
    LineEditState state = StartLineEdit("abc");
    // An edit before the final key shows that finishing keeps the changed text: x at 0 in "abc"
    // gives "xab".
    ApplyKey(state, 'x');
    // Another exit key first, so the one the key sets shows.
    state.exit_key = exit_key == ExitKey::Up ? ExitKey::Down : ExitKey::Up;
    EXPECT_FALSE(ApplyKey(state, key).beep);
    EXPECT_TRUE(state.finished) << key;
    EXPECT_EQ(state.exit_key, exit_key) << key;
    EXPECT_EQ(state.text, "xab") << key;
  }
}

TEST(ApplyKey, EveryOtherKeyBeepsAndChangesNothing) {
  // Tab, Ctrl+C, the other control codes, F1, Page Up, Page Down, Alt+A, a
  // typed glyph of 1-31.
  const std::vector<KeyCode> refused = {9, 3, 1, 7, 10, 31, -59, -73, -81, -30, -3, -140, 0};
  for (KeyCode key : refused) {
    // Starts in the middle of the field and in overwrite mode, so a key that wrongly moved,
    // deleted, typed or reset the mode would show.
    LineEditState state = StateAt({"ab·de", 2, false});
    const LineEditState before = state;
    EXPECT_TRUE(ApplyKey(state, key).beep) << key;
    EXPECT_EQ(state.text, before.text) << key;
    EXPECT_EQ(state.position, before.position) << key;
    EXPECT_EQ(state.insert_mode, before.insert_mode) << key;
    EXPECT_FALSE(state.finished) << key;
  }
}

// A console that remembers what the screen showed each time a key was
// taken, so a test sees the field as the user saw it before each key.
class SnapshotConsole final : public console::Console {
 public:
  void Push(KeyCode key) {
    // Extended keys are negative codes and become the byte sequence that ScriptedConsole builds
    // from the positive number; others are a single byte.
    keys_.push_back(key < 0 ? ScriptedConsole::ExtendedKey(-key)
                            : std::string(1, static_cast<char>(key)));
  }
  std::string PollKey() override {
    if (keys_.empty()) return "";
    // Copied before the key is handed over, so shown[i] is the screen on which key i acted. An
    // empty poll takes no copy, which keeps one entry for each key.
    shown.push_back(screen_);
    std::string key = keys_.front();
    keys_.pop_front();
    return key;
  }
  void WaitForKey() override {
    // With the script used up no key can ever come, so waiting fails instead of leaving the edit
    // to go on for ever.
    if (keys_.empty()) Fail(Failure::DeviceUnavailable);
  }
  void DiscardKeys() override { keys_.clear(); }
  void Flush() override {}
  void Restore() override {}
  bool IsTerminal() const override { return false; }

  std::vector<console::ScreenModel> shown;
  int beeps = 0;

 protected:
  void SoundBeep(int hertz, int ticks) override {
    EXPECT_EQ(hertz, 999);
    EXPECT_EQ(ticks, 1);
    ++beeps;
  }

 private:
  std::deque<std::string> keys_;
};

// Screen columns count from 1 and string offsets from 0: column 30 with width 5 reads offsets 29
// to 33.
std::string FieldOnScreen(const console::ScreenModel& screen, int row, int column, int width) {
  return screen.RowText(row).substr(static_cast<std::size_t>(column - 1),
                                    static_cast<std::size_t>(width));
}

TEST(LineEdit, RedrawsTheFieldAndPlacesTheCursorBeforeEveryKey) {
  SnapshotConsole console;
  console.Locate(5, 20);
  // A neighbour in columns 20 to 23, printed before the colours change, to show later that drawing
  // stays inside columns 30 to 34.
  console.PrintText("left", false);
  console.Locate(5, 30);
  console.SetColor(4, 2);
  for (KeyCode key : {KeyCode{'h'}, KeyCode{'i'}, KeyCode{k::kInsert}, KeyCode{k::kHome},
                      KeyCode{'H'}, KeyCode{9}, KeyCode{k::kEnd}, KeyCode{k::kDown}}) {
    console.Push(key);
  }
  std::string text = "     ";
  ExitKey exit_key = ExitKey::Enter;
  LineEdit(console, text, exit_key);

  EXPECT_EQ(text, "Hi   ");
  EXPECT_EQ(exit_key, ExitKey::Down);
  EXPECT_EQ(console.beeps, 1);

  struct Shown {
    const char* field;
    int column;
    int cursor_start;  // 6 thin (insert), 1 block (overwrite)
  };
  // Row i is the screen before key i, so each row shows the effect of the key before it. Insert
  // turns the cursor from 6 to 1, Home brings it to 30, H overwrites the h, code 9 only beeps, and
  // End puts it on 34, the column of the last character.
  const std::vector<Shown> expected = {
      {"     ", 30, 6}, {"h    ", 31, 6}, {"hi   ", 32, 6}, {"hi   ", 32, 1},
      {"hi   ", 30, 1}, {"Hi   ", 31, 1}, {"Hi   ", 31, 1}, {"Hi   ", 34, 1},
  };
  // The loop indexes shown by the length of expected, so a wrong number of snapshots must stop the
  // test here.
  ASSERT_EQ(console.shown.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const console::ScreenModel& screen = console.shown[i];
    EXPECT_EQ(FieldOnScreen(screen, 5, 30, 5), expected[i].field);
    EXPECT_EQ(screen.CursorRow(), 5);
    EXPECT_EQ(screen.CursorColumn(), expected[i].column);
    EXPECT_TRUE(screen.CursorVisible());
    EXPECT_EQ(screen.CursorStart(), expected[i].cursor_start);
    EXPECT_EQ(screen.CursorStop(), 7);
  }

  const console::ScreenModel& screen = console.Screen();
  for (int column = 30; column < 35; ++column) {
    EXPECT_EQ(screen.At(5, column).foreground, 4) << column;
    EXPECT_EQ(screen.At(5, column).background, 2) << column;
  }
  EXPECT_EQ(FieldOnScreen(screen, 5, 20, 10), "left      ") << "nothing outside the field is drawn";
  EXPECT_EQ(screen.At(5, 35), console::Cell{}) << "nothing outside the field is drawn";
  EXPECT_EQ(screen.Foreground(), 4);
  EXPECT_EQ(screen.Background(), 2);
  EXPECT_EQ(screen.CursorColumn(), 34) << "the cursor is left where editing ended";
  EXPECT_TRUE(screen.CursorVisible());
}

TEST(LineEdit, ACursorPastTheFieldStaysOnTheRow) {
  ScriptedConsole console;
  // A field of 39 from column 41 covers 41 to 79 and leaves column 80 for the cursor after the
  // last character. The 39 x's fill it, the "!" beeps, and Enter ends the edit.
  console.Locate(25, 41);
  console.PushText(std::string(39, 'x') + "!\r");
  std::string text(39, ' ');
  ExitKey exit_key = ExitKey::Up;
  LineEdit(console, text, exit_key);
  EXPECT_EQ(text, std::string(39, 'x'));
  EXPECT_EQ(exit_key, ExitKey::Enter);
  EXPECT_EQ(console.Beeps().size(), 1u);
  EXPECT_EQ(console.CursorRow(), 25);
  EXPECT_EQ(console.CursorColumn(), 80);
  // A scroll would have moved the text of row 25 up into row 24.
  EXPECT_EQ(console.Screen().RowText(24), std::string(80, ' ')) << "the screen did not scroll";
}

TEST(LineEdit, RefusesAnEmptyFieldOrOneThatLeavesNoRoomForTheCursor) {
  struct Case {
    int column;
    std::size_t width;
  };
  // Column plus width may be at most 80, so that the cursor has a column after the field. The last
  // three cases each come to 81; the first has no width at all.
  for (const Case& c : {Case{1, 0}, Case{41, 40}, Case{80, 1}, Case{1, 80}}) {
    ScriptedConsole console;
    console.Locate(10, c.column);
    // Should the field be accepted by mistake, this Enter ends the edit, and the test fails on the
    // missing failure.
    console.PushKey("\r");
    std::string text(c.width, ' ');
    ExitKey exit_key = ExitKey::Enter;
    EXPECT_EQ(FailureOf([&] { LineEdit(console, text, exit_key); }), Failure::IllegalFunctionCall)
        << "column " << c.column << " width " << c.width;
  }
  ScriptedConsole console;
  // The widest field allowed here: 40 + 40 is exactly 80, so the field covers columns 40 to 79.
  console.Locate(10, 40);
  console.PushKey("\r");
  std::string text(40, ' ');
  ExitKey exit_key = ExitKey::Up;
  LineEdit(console, text, exit_key);
  EXPECT_EQ(console.CursorColumn(), 40);
}

}  // namespace
}  // namespace quipwell::entry
