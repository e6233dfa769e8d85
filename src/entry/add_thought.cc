#include "entry/add_thought.h"

#include <string>

#include "entry/line_editor.h"

namespace quipwell::entry {
namespace {

constexpr int kFieldWidth = 40;
constexpr int kFirstFieldRow = 10;

// Colours of the PC text palette.
constexpr int kBlack = 0;
constexpr int kLightGrey = 7;
constexpr int kLightRed = 12;
constexpr int kBrightWhite = 15;
constexpr int kBlinkingBrightWhite = 31;

void DrawHeader(console::Console& console) {
  console.ClearScreen();
  console.SetColor(kLightRed);
  console.PrintText("Add a Deep Thought For Quipwell!", true);
  console.PrintText("", true);
  console.SetColor(kBrightWhite);
  console.PrintText("Type In Your Deep Thought Below!  9 Lines Max.", true);
  console.PrintText("Hit Enter On The", false);
  console.SetColor(kBlinkingBrightWhite);
  console.PrintText(" FIRST ", false);
  console.SetColor(kBrightWhite);
  console.PrintText("To Abort!", true);
}

}  // namespace

void AddThought(console::Console& console, const char* data_file) {
  // The form needs a terminal that can place the cursor.
  console.RequireFullScreen();
  DrawHeader(console);

  store::ThoughtRecord record;
  std::string line;
  ExitKey exit_key = ExitKey::Enter;  // Enter, Up and Down all go on to the next line alike
  for (int k = 1; k <= store::kLinesPerRecord; ++k) {
    console.Locate(kFirstFieldRow + k - 1, 1);
    console.SetColor(kBlack, kLightGrey);
    line.assign(kFieldWidth, ' ');
    LineEdit(console, line, exit_key);
    store::SetLine(record, k, line);
  }
  console.SetColor(kLightGrey, kBlack);

  if (store::LineText(record, 1).empty()) {
    console.ClearScreen();
    console.SetColor(kBlinkingBrightWhite);
    console.PrintText("You Aborted The First Line Of The Deep Thought...Not Saving...", true);
    console.SetColor(kLightGrey);
    return;
  }
  // The save waits for the writers' lock as long as it takes, the sysop
  // being there; the terminal is looked at meanwhile, so a hang-up (which a
  // blocked lock request would not notice) ends the run with nothing
  // written. Keys typed while it waits are dropped.
  store::AppendRecord(record, data_file, {.while_waiting = [&console] { console.PollKey(); }});
}

}  // namespace quipwell::entry
