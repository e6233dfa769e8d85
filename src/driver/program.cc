#include "driver/program.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "console/headless_console.h"
#include "driver/fatal_error.h"
#include "entry/add_thought.h"
#include "menu/menu_writer.h"
#include "platform/cp437.h"
#include "platform/ending_signals.h"
#include "platform/failure.h"
#include "platform/file_size.h"
#include "store/thought_store.h"

#ifndef QUIPWELL_VERSION
#define QUIPWELL_VERSION "unknown"
#endif

namespace quipwell::driver {

namespace {
constexpr std::string_view kAbortText = "QUIPWELL.DAT Not Found! Aborting!";
}  // namespace

namespace {

constexpr std::string_view kUsage =
    "Usage: quipwell        a normal run: write a Deep Thought picked at random\n"
    "                       into QUIPWELL.MNU\n"
    "       quipwell ADD    a form to type a new thought, saved at the end of\n"
    "                       QUIPWELL.DAT\n"
    "       quipwell --help | -h | --version\n"
    "\n"
    "Quipwell works on three files in the current directory:\n"
    "  QUIPWELL.DAT  the thoughts, records of 630 bytes (quipdat keeps them)\n"
    "  QUIPWELL.CFG  the menu's header, bars and colours (the defaults are\n"
    "                written when it is missing)\n"
    "  QUIPWELL.MNU  the menu file that the bulletin-board host shows\n"
    "\n"
    "Exit status: 0 the run or the form finished, 1 a fatal error or no\n"
    "QUIPWELL.DAT, 128+N ended by signal N.\n"
    "See quipwell(1).\n";

constexpr std::string_view kVersion = "quipwell (Quipwell) " QUIPWELL_VERSION "\n";

// Writes all of `text` to standard output.
bool WriteOut(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::string_view InformationFor(std::string_view command) {
  if (command == "--HELP" || command == "-H") return kUsage;
  if (command == "--VERSION") return kVersion;
  return {};
}

std::string CommandTail(int argc, char** argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return tail;
}

std::string NormalizeCommand(std::string_view tail) {
  const std::size_t start = tail.find_first_not_of(' ');
  if (start == std::string_view::npos) return {};
  tail.remove_prefix(start);
  tail = tail.substr(0, tail.find_first_of(std::string_view("\r\0", 2)));
  return platform::UpperCased(tail);
}

int MainSequence(console::Console& console, std::string_view tail) {
  const config::ConfigLines config = config::LoadOrCreateConfig(console);

  // The probe keeps the data file open, and the normal run reads from that
  // descriptor: the file is opened once per run.
  platform::ProbedFile probed = platform::OpenIfPresent(store::kThoughtFileName);
  const store::DataDecision data = store::DecideData(probed);
  if (data.step == store::DataDecision::Step::End) Fail(data.failure, probed.open_error);
  if (data.step == store::DataDecision::Step::Abort) {
    console.ClearScreen();
    console.Locate(13, 1);
    console.SetColor(25);
    console.PrintText(std::string(kAbortText), true);
    // With no terminal, or one that is drawn on not at all, the console
    // shows nobody the message: standard error does, so a scheduler's log
    // (or the terminal itself) says why the run ended.
    if (!console.Shows()) {
      const std::string line = std::string(kAbortText) + "\n";
      static_cast<void>(::write(STDERR_FILENO, line.data(), line.size()));
    }
    return 1;
  }

  if (NormalizeCommand(tail) == "ADD") {
    // The form may stay open for long; the append opens the file anew.
    probed.file.Close();
    entry::AddThought(console);
  } else {
    menu::MakeMenu(console, config, store::ThoughtFile{std::move(probed.file), probed.size});
  }
  return 0;
}

namespace {

// The report for a failure. Only the report asks whether standard input and
// output are the terminal, and nothing in the run changes them, so they are
// looked at once, here: a run that ends well spends no system call on them.
int Report(const FatalFailure& failure, console::Console& console) {
  FatalError(failure, console, DetectInteractive());
  return 1;
}

// Runs the main sequence and turns the way it ended into the exit status.
int RunToEnd(console::Console& console, std::string_view tail) {
  try {
    return MainSequence(console, tail);
  } catch (const FatalFailure& failure) {
    return Report(failure, console);
  }
}

// The program up to its end, with `console` set once the console is open.
int RunWithConsole(int argc, char** argv, std::unique_ptr<console::Console>& console) {
  const std::string tail = CommandTail(argc, argv);
  // Asked for the usage or the version, the program answers before it opens
  // the terminal or any file, so it changes nothing. Only standard output
  // refusing the text (a full device) makes the status 1.
  if (const std::string_view information = InformationFor(NormalizeCommand(tail)); !information.empty()) {
    return WriteOut(information) ? 0 : 1;
  }
  // A file-size limit then shows as a short write ("Disk full") instead of
  // killing the run.
  platform::IgnoreEndingSignal(SIGXFSZ);
  try {
    console = console::OpenConsole();
  } catch (const FatalFailure& failure) {
    // The terminal is there but cannot be set up: report without it.
    console::HeadlessConsole headless;
    return Report(failure, headless);
  }
  return EndProgram(*console, RunToEnd(*console, tail));
}

std::terminate_handler g_runtime_terminate = nullptr;

// Under a memory limit so tight that the C++ runtime could not set aside
// its reserve for exceptions at start-up, a failed allocation cannot even
// throw: the runtime ends the process here, with no exception. That is the
// memory for texts running out as well, and it gets its report (built
// without allocating) instead of an abort. Anything else that ends here is
// a fault of the program and keeps the runtime's abort.
[[noreturn]] void OnTerminate() {
  if (!std::current_exception()) {
    char report[128];
    const std::size_t length =
        FormatFatalReport({Failure::OutOfStringSpace, SiteOf(SourcePoint())}, report, sizeof report);
    static_cast<void>(::write(STDOUT_FILENO, report, length));
    ::_exit(1);
  }
  if (g_runtime_terminate != nullptr) g_runtime_terminate();
  std::abort();
}

}  // namespace

int RunQuipwell(int argc, char** argv) {
  g_runtime_terminate = std::set_terminate(OnTerminate);
  std::unique_ptr<console::Console> console;
  try {
    return RunWithConsole(argc, argv, console);
  } catch (const std::bad_alloc&) {
    // Memory ran out, wherever it was asked for (the command tail, the
    // console, a text of the run, the end): the memory for texts.
  } catch (const std::length_error&) {
    // A text grown past what a string can hold: the memory for texts again.
  }
  const FatalFailure failure{Failure::OutOfStringSpace, SiteOf(SourcePoint())};
  if (!console) {
    console::HeadlessConsole headless;
    return Report(failure, headless);
  }
  const int status = Report(failure, *console);
  try {
    return EndProgram(*console, status);
  } catch (const std::bad_alloc&) {
    // The terminal could not be put back for want of memory; closing it
    // below tries once more.
    return status;
  }
}

}  // namespace quipwell::driver
