#include "console/renderer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "console/emulated_terminal.h"

namespace quipwell::console {
namespace {

using testing::EmulatedTerminal;

// Renders the model into `view` and returns the bytes.
std::string Frame(TerminalView& view, const ScreenModel& model) {
  std::string out;
  RenderFrame(view, model, out);
  return out;
}

std::string Restore(TerminalView& view, const ScreenModel& model) {
  std::string out;
  RenderRestore(view, model, out);
  return out;
}

// Every written cell of the model as the terminal shows it, and the cursor.
void ExpectTerminalShows(const EmulatedTerminal& terminal, const ScreenModel& model, const std::string& context) {
  int mismatches = 0;
  for (int row = 1; row <= std::min(kRows, terminal.rows()); ++row) {
    for (int column = 1; column <= std::min(kColumns, terminal.columns()); ++column) {
      std::string why;
      if (model.Written(row, column) && !terminal.Shows(model, row, column, &why) && ++mismatches <= 5) {
        ADD_FAILURE() << context << ": " << why;
      }
    }
  }
  EXPECT_EQ(mismatches, 0) << context;
  EXPECT_EQ(terminal.CursorRow(), std::min(model.CursorRow(), terminal.rows())) << context;
  EXPECT_EQ(terminal.CursorColumn(), std::min(model.CursorColumn(), terminal.columns())) << context;
}

TEST(RendererTest, PcColoursMapToAnsiCodes) {
  const int foreground[16] = {30, 34, 32, 36, 31, 35, 33, 37, 90, 94, 92, 96, 91, 95, 93, 97};
  const int background[8] = {40, 44, 42, 46, 41, 45, 43, 47};
  for (int pc = 0; pc < 16; ++pc) EXPECT_EQ(SgrForeground(pc), foreground[pc]) << pc;
  for (int pc = 0; pc < 8; ++pc) EXPECT_EQ(SgrBackground(pc), background[pc]) << pc;
}

TEST(RendererTest, SendsNothingUntilTheProgramDrawsAndNothingTwice) {
  TerminalView view;
  ScreenModel model;
  EXPECT_EQ(Frame(view, model), "");
  EXPECT_EQ(Restore(view, model), "");
  model.SetColor(9);  // a colour alone shows nothing
  EXPECT_EQ(Frame(view, model), "");

  model.PrintText("x", false);
  EXPECT_NE(Frame(view, model), "");
  EXPECT_EQ(Frame(view, model), "");
}

TEST(RendererTest, ExactBytesOfSmallFrames) {
  TerminalView view;
  ScreenModel model;
  model.ClearScreen();
  model.PrintText("Hi", false);
  EXPECT_EQ(Frame(view, model), "\x1b[?25l\x1b[0;37;40m\x1b[2J\x1b[HHi");

  // Only the changed cell; the cursor is already there afterwards.
  model.Locate(1, 2);
  model.PrintText("o", false);
  EXPECT_EQ(Frame(view, model), "\x1b[1;2Ho");

  // A new foreground alone; column 1 needs no column number.
  model.SetColor(9);
  model.Locate(5, 1);
  model.PrintText("\x03", false);
  EXPECT_EQ(Frame(view, model), "\x1b[5H\x1b[94m\xE2\x99\xA5");

  // Blinking is added on, and taken off only by a reset.
  model.SetColor(25, 4);
  model.PrintText("b", false);
  EXPECT_EQ(Frame(view, model), "\x1b[5;41mb");
  model.SetColor(12);
  model.PrintText("n", false);
  EXPECT_EQ(Frame(view, model), "\x1b[0;91;41mn");

  // The cursor: shown thin for insert, as a block for overwrite, hidden.
  model.Locate(2, 3, 1, 6, 7);
  EXPECT_EQ(Frame(view, model), "\x1b[2;3H\x1b[4 q\x1b[?25h");
  model.Locate(2, 3, 1, 1, 7);
  EXPECT_EQ(Frame(view, model), "\x1b[2 q");
  model.Locate(2, 3, 0);
  EXPECT_EQ(Frame(view, model), "\x1b[?25l");

  // The hand-back: cursor at the console cursor, colours reset, cursor
  // shown in the terminal's own shape.
  EXPECT_EQ(Restore(view, model), "\x1b[0m\x1b[?25h\x1b[0 q");
  EXPECT_EQ(Restore(view, model), "") << "a second restore has nothing to do";
  std::string emergency;
  RenderEmergencyRestore(view, model, emergency);
  EXPECT_EQ(emergency, "\x18\x1b[2;3H\x1b[0m\x1b[?25h");
}

TEST(RendererTest, NoControlByteReachesTheTerminal) {
  TerminalView view;
  ScreenModel model;
  std::string all;
  for (int byte = 0; byte < 256; ++byte) all.push_back(static_cast<char>(byte));
  // Stored directly, as a file's bytes would be drawn by PrintText's glyphs.
  for (int row = 1; row <= 4; ++row) {
    model.Locate(row, 1);
    for (int column = 1; column <= 64; ++column) {
      const int byte = (row - 1) * 64 + column - 1;
      const bool control = byte == 7 || (byte >= 9 && byte <= 13) || (byte >= 28 && byte <= 31);
      model.PrintText(std::string(1, static_cast<char>(control ? 'x' : byte)), false);
    }
  }
  const std::string out = Frame(view, model);
  std::size_t i = 0;
  while ((i = out.find('\x1b', i)) != std::string::npos) {
    // Each escape introduces a CSI sequence that ends in a final byte.
    ASSERT_EQ(out[i + 1], '[');
    i += 2;
    while (i < out.size() && (out[i] < 0x40 || out[i] > 0x7E)) ++i;
  }
  for (std::size_t j = 0; j < out.size(); ++j) {
    const auto byte = static_cast<unsigned char>(out[j]);
    EXPECT_FALSE(byte < 0x20 && byte != 0x1b) << "control byte " << int{byte} << " at " << j;
    EXPECT_NE(byte, 0x7F) << "at " << j;
  }
  EmulatedTerminal terminal;
  terminal.Feed(out);
  ExpectTerminalShows(terminal, model, "all glyphs");
  EXPECT_EQ(terminal.Bells(), 0);
}

TEST(RendererTest, MeetsTheByteBudgetsOfTheAddForm) {
  TerminalView view;
  ScreenModel model;
  // The form: a heading, instructions with a blinking word, a grey field.
  model.ClearScreen();
  model.SetColor(12);
  model.PrintText("Add a Deep Thought For Quipwell!", true);
  model.PrintText("", true);
  model.SetColor(15);
  model.PrintText("Type In Your Deep Thought Below!  9 Lines Max.", true);
  model.PrintText("Hit Enter On The", false);
  model.SetColor(31);
  model.PrintText(" FIRST ", false);
  model.SetColor(15);
  model.PrintText("To Abort!", true);
  model.Locate(7, 1);
  model.SetColor(0, 7);
  const std::string blank_field(40, ' ');
  model.PrintText(blank_field, false);
  model.Locate(7, 1, 1, 6, 7);
  const std::string first = Frame(view, model);
  EXPECT_LE(first.size(), 600u);

  // Typing at the end of a filled field: one cell, the cursor one right.
  std::string text(39, 'a');
  model.Locate(7, 1, 0);
  model.PrintText(text + " ", false);
  model.Locate(7, 40, 1, 6, 7);
  Frame(view, model);
  model.Locate(7, 1, 0);
  model.PrintText(text + "b", false);
  model.Locate(7, 41, 1, 6, 7);
  const std::string typed = Frame(view, model);
  EXPECT_LE(typed.size(), 24u) << typed;
  EXPECT_EQ(typed, "b") << "the cursor was already at the cell and moves on by itself";

  // Blanking the whole field and going to its start.
  model.Locate(7, 1, 0);
  model.PrintText(blank_field, false);
  model.Locate(7, 1, 1, 6, 7);
  const std::string blanked = Frame(view, model);
  EXPECT_LE(blanked.size(), 64u) << blanked;

  EmulatedTerminal terminal;
  terminal.Feed(first + typed + blanked);
  ExpectTerminalShows(terminal, model, "form");
  EXPECT_TRUE(terminal.CursorVisible());
  EXPECT_EQ(terminal.CursorShape(), VTERM_PROP_CURSORSHAPE_UNDERLINE);
}

TEST(RendererTest, AfterTheHandBackOnlyChangesOfTheModelAreSent) {
  TerminalView view;
  ScreenModel model;
  model.ClearScreen();
  model.PrintText("text", false);
  model.Locate(3, 3, 0);
  Frame(view, model);
  Restore(view, model);
  // Others write (a report), then the console waits for a key: the cursor
  // stays where they left it, hidden or not in the model.
  EXPECT_EQ(Frame(view, model), "");
  model.Locate(1, 1);
  model.PrintText("T", false);
  EXPECT_EQ(Frame(view, model), "\x1b[?25l\x1b[H\x1b[0;37;40mT");
}

// After a stop, the shell wrote over the form and changed colours and the
// cursor: the frame after ForgetView puts all of it back.
TEST(RendererTest, AForgottenViewIsDrawnAgainWhole) {
  EmulatedTerminal terminal;
  TerminalView view;
  ScreenModel model;
  model.ClearScreen();
  model.SetColor(15, 1);
  model.PrintText("the form", true);
  model.Locate(10, 5, 1, 0, 7);  // a block cursor
  terminal.Feed(Frame(view, model));
  terminal.Feed("\x1b[0m\x1b[2J\x1b[H$ fg\r\nquipwell ADD\x1b[?25l\x1b[4 q");
  ForgetView(view, model);
  const std::string again = Frame(view, model);
  terminal.Feed(again);
  ExpectTerminalShows(terminal, model, "after ForgetView");
  EXPECT_EQ(terminal.RowText(2), "");
  EXPECT_TRUE(terminal.CursorVisible());
  EXPECT_NE(again.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(again.find("\x1b[2 q"), std::string::npos) << "the cursor's shape said again";
  EXPECT_EQ(Frame(view, model), "");

  // Handed back (a report shown after it), a view is not drawn again.
  terminal.Feed(Restore(view, model));
  ForgetView(view, model);
  EXPECT_EQ(Frame(view, model), "");
  TerminalView untouched;
  ForgetView(untouched, ScreenModel());
  EXPECT_EQ(Frame(untouched, ScreenModel()), "");
}

TEST(RendererTest, CellsTheProgramNeverDrewKeepTheUsersText) {
  EmulatedTerminal terminal;
  terminal.Feed("\x1b[20;1Huser@host:~$ quipwell");
  TerminalView view;
  ScreenModel model;
  model.Locate(3, 5);
  model.PrintText("drawn", false);
  terminal.Feed(Frame(view, model));
  terminal.Feed(Restore(view, model));
  EXPECT_EQ(terminal.RowText(3), "    drawn");
  EXPECT_EQ(terminal.RowText(20), "user@host:~$ quipwell");
  EXPECT_EQ(terminal.CursorRow(), 3);
  EXPECT_EQ(terminal.CursorColumn(), 10);
  EXPECT_TRUE(terminal.CursorVisible());
}

TEST(RendererTest, ASmallTerminalShowsWhatFitsAndNeverScrolls) {
  ScreenModel model;
  model.ClearScreen();
  for (int row = 1; row <= 25; ++row) {
    model.Locate(row, 1);
    std::string line = "row " + std::to_string(row) + " ";
    line += std::string(80 - line.size(), static_cast<char>('A' + row - 1));
    model.PrintText(line, false);
  }
  model.Locate(25, 80, 1, 1, 7);
  EmulatedTerminal terminal(10, 40);
  TerminalView view;
  ResizeView(view, 10, 40);
  terminal.Feed(Frame(view, model));
  for (int row = 1; row <= 10; ++row) {
    EXPECT_EQ(terminal.RowText(row), model.RowText(row).substr(0, 40)) << row;
  }
  EXPECT_EQ(terminal.CursorRow(), 10);
  EXPECT_EQ(terminal.CursorColumn(), 40);

  // Grown to the full size: everything is drawn again.
  terminal.Resize(25, 80);
  ResizeView(view, 25, 80);
  terminal.Feed(Frame(view, model));
  ExpectTerminalShows(terminal, model, "after growing");
}

TEST(RendererTest, WritingTheLastColumnNeverLetsTheTerminalWrap) {
  ScreenModel model;
  model.ClearScreen();
  model.Locate(25, 1);
  model.PrintText(std::string(80, '#'), false);  // the wrap waits; no scroll yet
  EmulatedTerminal terminal;
  TerminalView view;
  terminal.Feed(Frame(view, model));
  EXPECT_EQ(terminal.RowText(25), std::string(80, '#'));
  EXPECT_EQ(terminal.RowText(24), "");

  model.Locate(24, 80);
  model.PrintText("x", false);
  model.Locate(25, 1);
  model.PrintText("y", false);
  terminal.Feed(Frame(view, model));
  ExpectTerminalShows(terminal, model, "last column");
}

// Many random operations, each frame read back through the emulator: the
// terminal always ends up showing the model.
TEST(RendererTest, TheTerminalAlwaysEndsUpShowingTheModel) {
  std::mt19937 random(20240607);
  const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  EmulatedTerminal terminal;
  TerminalView view;
  ScreenModel model;
  for (int step = 0; step < 400; ++step) {
    const int what = pick(0, 99);
    if (what < 3) {
      model.ClearScreen();
    } else if (what < 20) {
      model.Locate(pick(1, 25), pick(1, 80), pick(0, 1), pick(0, 1) == 0 ? 1 : 6, 7);
    } else if (what < 35) {
      model.SetColor(pick(0, 31), pick(0, 7));
    } else {
      std::string text;
      const int length = pick(0, 100);
      for (int i = 0; i < length; ++i) text.push_back(static_cast<char>(pick(0, 255)));
      model.PrintText(text, pick(0, 1) == 1);
    }
    if (pick(0, 3) == 0) {
      terminal.Feed(Frame(view, model));
      ExpectTerminalShows(terminal, model, "step " + std::to_string(step));
      EXPECT_EQ(terminal.CursorVisible(), model.CursorVisible()) << step;
      if (HasFailure()) return;
    }
  }
  terminal.Feed(Restore(view, model));
  ExpectTerminalShows(terminal, model, "restored");
  EXPECT_TRUE(terminal.CursorVisible());
  EXPECT_EQ(terminal.At(1, 1).foreground == -1, false) << "cells keep their colours";
}

}  // namespace
}  // namespace quipwell::console
