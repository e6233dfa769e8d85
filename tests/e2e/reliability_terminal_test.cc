// Terminal faults: the terminal hung up, or the run ended by SIGTERM, SIGHUP
// or SIGINT, while the ADD form waits for a key and while the fatal report
// waits for its key. Each time the run ends within a second, spends next to
// no processor time (no spinning on a dead terminal), puts the terminal's
// modes back where a terminal is left, and writes nothing to the data file.
// And terminals smaller than 80 x 25, or resized while the form is open:
// nothing breaks and the thought saved is the one typed.
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/pty_harness.h"
#include "e2e/reliability_faults.h"

namespace quipwell::e2e::reliability {
namespace {

using Clock = std::chrono::steady_clock;

// Processor time of the children reaped so far, in microseconds.
long ChildrenCpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L + usage.ru_utime.tv_usec +
         usage.ru_stime.tv_usec;
}

// True once the program reads keys: the terminal is in raw mode. A change
// of modes sends no output to wake a wait, so the modes are looked at again
// every few milliseconds while the output is read.
bool WaitForRawMode(PtySession& run) {
  const auto deadline = Clock::now() + kDefaultTimeout;
  while ((run.Modes().c_lflag & ICANON) != 0) {
    if (run.Ended() || Clock::now() >= deadline) return false;
    run.WaitQuiet(Millis(5), Millis(5));
  }
  return true;
}

enum class Waiting { Form, Report };
enum class Fault { HangUp, Term, Hup, Int };

const char* Name(Waiting waiting) { return waiting == Waiting::Form ? "ADD form" : "fatal report"; }
const char* Name(Fault fault) {
  switch (fault) {
    case Fault::HangUp:
      return "hang-up";
    case Fault::Term:
      return "SIGTERM";
    case Fault::Hup:
      return "SIGHUP";
    case Fault::Int:
      return "SIGINT";
  }
  return "?";
}

class TerminalFaults : public TempDirTest {
 protected:
  void SetUp() override {
    dir_.Write("QUIPWELL.CFG", kSixLineConfig);
    dir_.Write("QUIPWELL.DAT", Records(3));
  }
  std::string Data() const { return dir_.Read("QUIPWELL.DAT").value_or("<missing>"); }
};

TEST_F(TerminalFaults, EndsAtOnceWithoutSpinningAndPutsTheTerminalBack) {
  const std::string data = Data();
  int faults = 0;
  for (Waiting waiting : {Waiting::Form, Waiting::Report}) {
    for (Fault fault : {Fault::HangUp, Fault::Term, Fault::Hup, Fault::Int}) {
      SCOPED_TRACE(std::string(Name(fault)) + " while the " + Name(waiting) + " waits");
      // The report comes from a directory in the menu's place.
      if (waiting == Waiting::Report) dir_.MakeDirectory("QUIPWELL.MNU");
      const long cpu_before = ChildrenCpuMicros();
      {
        PtySession run({.binary = QUIPWELL_BINARY,
                        .args = waiting == Waiting::Form ? std::vector<std::string>{"ADD"} : std::vector<std::string>{},
                        .directory = dir_.path()});
        if (waiting == Waiting::Form) {
          ASSERT_TRUE(run.WaitForText("Add a Deep Thought For Quipwell!")) << run.ScreenText();
          ASSERT_TRUE(WaitForRawMode(run));
          run.Send("A thought that is never saved");
          ASSERT_TRUE(run.WaitForText("A thought that is never saved")) << run.ScreenText();
        } else {
          ASSERT_TRUE(run.WaitForText("Hit any key to return to system")) << run.ScreenText();
          ASSERT_TRUE(run.WaitForText("Path/File access error")) << run.ScreenText();
          ASSERT_TRUE(WaitForRawMode(run));
        }
        // Both waits are idle: the program sits in the kernel.
        ASSERT_TRUE(run.WaitQuiet());

        const auto start = Clock::now();
        switch (fault) {
          case Fault::HangUp:
            run.HangUp();
            break;
          case Fault::Term:
            run.Signal(SIGTERM);
            break;
          case Fault::Hup:
            run.Signal(SIGHUP);
            break;
          case Fault::Int:
            run.Signal(SIGINT);
            break;
        }
        const ExitStatus status = run.WaitExit(std::chrono::milliseconds(5000));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_LT(took.count(), 1000) << "the run took " << took.count() << " ms to end";
        switch (fault) {
          case Fault::HangUp:
            // A hang-up sends SIGHUP; a read that sees the hang-up first ends
            // the run through the report instead.
            EXPECT_TRUE(status == ExitStatus::Signal(SIGHUP) || status == ExitStatus::Code(1)) << status;
            break;
          case Fault::Term:
            EXPECT_EQ(status, ExitStatus::Signal(SIGTERM));
            break;
          case Fault::Hup:
            EXPECT_EQ(status, ExitStatus::Signal(SIGHUP));
            break;
          case Fault::Int:
            EXPECT_EQ(status, ExitStatus::Signal(SIGINT));
            break;
        }
        if (fault != Fault::HangUp) {
          EXPECT_TRUE(NormalModes(run.Modes()));
          EXPECT_TRUE(run.CursorVisible()) << run.ScreenText();
        }
      }
      // The whole run, form or report, start-up and end together, costs a
      // few milliseconds of processor time; a spin would cost the second.
      const long cpu = ChildrenCpuMicros() - cpu_before;
      EXPECT_LT(cpu, 250000) << "the run used " << cpu / 1000 << " ms of processor time";
      EXPECT_EQ(Data(), data) << "the data file was written";
      if (waiting == Waiting::Report) rmdir(dir_.Path("QUIPWELL.MNU").c_str());
      ++faults;
    }
  }
  ReportFigure("terminal_faults", faults);
}

// The thought typed, line by line, and the record it must give.
const std::vector<std::string> kLines = {"Small screens", "hold big", "thoughts too"};
std::string ExpectedRecord() { return ThoughtRecordBytes({kLines[0], kLines[1], kLines[2]}); }

// Types kLines and six empty lines and the last Enter; `between` runs after
// each line has been sent.
void TypeTheThought(PtySession& run, const std::function<void(int line)>& between) {
  for (int k = 1; k <= 9; ++k) {
    run.Send((k <= 3 ? kLines[k - 1] : std::string()) + std::string(keys::kEnter));
    if (between) between(k);
  }
}

TEST_F(TerminalFaults, ASmallTerminalShowsWhatFitsAndSavesTheThought) {
  const std::string data = Data();
  struct Size {
    int rows;
    int columns;
  };
  int runs = 0;
  for (const Size size : {Size{24, 80}, Size{20, 60}, Size{12, 40}, Size{5, 20}, Size{1, 1}}) {
    SCOPED_TRACE(std::to_string(size.columns) + " x " + std::to_string(size.rows));
    dir_.Write("QUIPWELL.DAT", data);
    PtySession run(
        {.binary = QUIPWELL_BINARY, .args = {"ADD"}, .directory = dir_.path(), .rows = size.rows, .columns = size.columns});
    ASSERT_TRUE(WaitForRawMode(run)) << run.ScreenText();
    ASSERT_TRUE(run.WaitQuiet());
    // What fits of the heading is there, from column 1.
    EXPECT_EQ(run.RowText(1), std::string("Add a Deep Thought For Quipwell!").substr(0, size.columns));
    TypeTheThought(run, [&](int) { run.WaitQuiet(Millis(50)); });
    EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0));
    EXPECT_TRUE(NormalModes(run.Modes()));
    EXPECT_EQ(Data(), data + ExpectedRecord());
    ++runs;
  }
  ReportFigure("small_terminal_runs", runs);
}

TEST_F(TerminalFaults, ResizingWhileTheFormIsOpenChangesNothingSaved) {
  const std::string data = Data();
  PtySession run({.binary = QUIPWELL_BINARY, .args = {"ADD"}, .directory = dir_.path()});
  ASSERT_TRUE(WaitForRawMode(run)) << run.ScreenText();
  struct Size {
    int rows;
    int columns;
  };
  const Size sizes[] = {{10, 30}, {50, 132}, {3, 10}, {25, 80}, {1, 200}, {40, 40}, {25, 80}};
  int resizes = 0;
  TypeTheThought(run, [&](int line) {
    // Several resizes in a burst after each line, some mid-redraw.
    for (int i = 0; i < 3; ++i) {
      const Size& size = sizes[(line * 3 + i) % std::size(sizes)];
      run.Resize(size.rows, size.columns);
      ++resizes;
    }
    run.WaitQuiet(Millis(30));
  });
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0));
  EXPECT_TRUE(NormalModes(run.Modes()));
  EXPECT_EQ(Data(), data + ExpectedRecord());
  ReportFigure("form_resizes", resizes);
}

}  // namespace
}  // namespace quipwell::e2e::reliability
