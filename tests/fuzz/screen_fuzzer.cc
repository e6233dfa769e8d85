// The screen model under any sequence of the drawing operations, with
// arguments in and out of range and any bytes to print, shown through the
// renderer on a terminal of any size read back by libvterm:
// - an argument out of range is "Illegal function call", and only that;
// - after every operation the cursor is on the 80 x 25 screen;
// - PrintText reports exactly the bell bytes it was given;
// - the renderer sends no control byte other than ESC, and the terminal
//   shows every cell the model wrote, within its size, and the cursor.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "console/emulated_terminal.h"
#include "console/renderer.h"
#include "console/screen_model.h"
#include "fuzz/fuzz_support.h"
#include "platform/failure.h"

namespace {

using quipwell::Failure;
using quipwell::FatalFailure;
namespace console = quipwell::console;

bool In(int value, int low, int high) { return value >= low && value <= high; }

void CheckCursor(const console::ScreenModel& model) {
  FUZZ_CHECK(In(model.CursorRow(), 1, console::kRows));
  FUZZ_CHECK(In(model.CursorColumn(), 1, console::kColumns));
}

void CheckFrame(const std::string& frame) {
  for (unsigned char byte : frame) FUZZ_CHECK(byte >= 0x20 || byte == 0x1b);
}

void CheckTerminalShows(const console::testing::EmulatedTerminal& terminal, const console::ScreenModel& model,
                        bool cursor_placed, bool restored) {
  for (int row = 1; row <= std::min(console::kRows, terminal.rows()); ++row) {
    for (int column = 1; column <= std::min(console::kColumns, terminal.columns()); ++column) {
      if (!model.Written(row, column)) continue;
      std::string why;
      if (!terminal.Shows(model, row, column, &why)) quipwell::fuzz::Broken(why.c_str());
    }
  }
  if (cursor_placed) {
    FUZZ_CHECK(terminal.CursorRow() == std::min(model.CursorRow(), terminal.rows()));
    FUZZ_CHECK(terminal.CursorColumn() == std::min(model.CursorColumn(), terminal.columns()));
    // Handing the terminal back always shows the cursor.
    FUZZ_CHECK(terminal.CursorVisible() == (restored || model.CursorVisible()));
  }
}

// One operation; returns false when it ended the run.
bool Apply(FuzzedDataProvider& input, console::ScreenModel& model) {
  const int what = input.ConsumeIntegralInRange<int>(0, 5);
  const int row = input.ConsumeIntegralInRange<int>(-1, 27);
  const int column = input.ConsumeIntegralInRange<int>(-1, 82);
  const int visible = input.ConsumeIntegralInRange<int>(-1, 2);
  const int start = input.ConsumeIntegralInRange<int>(-1, 33);
  const int stop = input.ConsumeIntegralInRange<int>(-1, 33);
  const int foreground = input.ConsumeIntegralInRange<int>(-1, 33);
  const int background = input.ConsumeIntegralInRange<int>(-1, 8);
  bool valid = true;
  try {
    switch (what) {
      case 0:
        model.ClearScreen();
        break;
      case 1:
        valid = In(row, 1, 25) && In(column, 1, 80);
        model.Locate(row, column);
        break;
      case 2:
        valid = In(row, 1, 25) && In(column, 1, 80) && In(visible, 0, 1);
        model.Locate(row, column, visible);
        break;
      case 3:
        valid = In(row, 1, 25) && In(column, 1, 80) && In(visible, 0, 1) && In(start, 0, 31) && In(stop, 0, 31);
        model.Locate(row, column, visible, start, stop);
        break;
      case 4:
        valid = In(foreground, 0, 31);
        if (input.ConsumeBool()) {
          valid = valid && In(background, 0, 7);
          model.SetColor(foreground, background);
        } else {
          model.SetColor(foreground);
        }
        break;
      default: {
        const std::string text = input.ConsumeRandomLengthString(300);
        const int bells = model.PrintText(text, input.ConsumeBool());
        FUZZ_CHECK(bells == std::count(text.begin(), text.end(), '\a'));
        break;
      }
    }
  } catch (const FatalFailure& failure) {
    FUZZ_CHECK(failure.failure == Failure::IllegalFunctionCall);
    FUZZ_CHECK(!valid);
    return false;
  }
  FUZZ_CHECK(valid);
  CheckCursor(model);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  int rows = input.ConsumeIntegralInRange<int>(1, 30);
  int columns = input.ConsumeIntegralInRange<int>(1, 100);
  console::testing::EmulatedTerminal terminal(rows, columns);
  console::TerminalView view;
  console::ResizeView(view, rows, columns);
  console::ScreenModel model;
  CheckCursor(model);

  while (input.remaining_bytes() > 0) {
    const bool running = Apply(input, model);
    const int after = input.ConsumeIntegralInRange<int>(0, 7);
    if (after == 0) {
      // The terminal is resized, as a user may do at any moment.
      rows = input.ConsumeIntegralInRange<int>(1, 30);
      columns = input.ConsumeIntegralInRange<int>(1, 100);
      terminal.Resize(rows, columns);
      console::ResizeView(view, rows, columns);
    }
    if (after <= 2 || !running) {
      std::string frame;
      if (running) {
        console::RenderFrame(view, model, frame);
      } else {
        console::RenderRestore(view, model, frame);
      }
      CheckFrame(frame);
      terminal.Feed(frame);
      CheckTerminalShows(terminal, model, view.phase != console::ViewPhase::Untouched, !running);
    }
    if (!running) break;
  }
  return 0;
}
