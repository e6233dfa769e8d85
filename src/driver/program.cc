#include "driver/program.h"

#include <signal.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "console/headless_console.h"
#include "driver/fatal_error.h"
#include "driver/file_size.h"
#include "entry/add_thought.h"
#include "menu/menu_writer.h"
#include "platform/failure.h"
#include "store/thought_store.h"

namespace quipwell::driver {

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
  std::string command(tail);
  for (char& c : command) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return command;
}

void MainSequence(console::Console& console, ConfigLines& config, std::string_view tail) {
  // A configuration that exists with content but cannot be opened for
  // reading is not replaced: the sysop's settings would be lost. Reading it
  // then ends the run with the report of why it cannot be opened.
  std::int64_t config_size;
  if (platform::File present = OpenIfPresent(kConfigFileName, config_size); config_size > 0) {
    ReadConfig(present, config);
  } else {
    if (!HoldsBytes(kConfigFileName)) WriteDefaultConfig(console);
    LoadConfig(config);
  }

  // The probe keeps the data file open, and the normal run reads from that
  // descriptor: the file is opened once per run.
  store::ThoughtFile thoughts;
  thoughts.file = OpenIfPresent(store::kThoughtFileName, thoughts.size);
  if (thoughts.size <= 0) {
    console.ClearScreen();
    console.Locate(13, 1);
    console.SetColor(25);
    console.PrintText("QUIPWELL.DAT Not Found! Aborting!", true);
    EndProgram(1);
  }

  if (NormalizeCommand(tail) == "ADD") {
    // The form may stay open for long; the append opens the file anew.
    thoughts.file.Close();
    entry::AddThought(console);
  } else {
    menu::MakeMenu(console, config, std::move(thoughts));
  }
  // Returning is the normal end: RunToEnd turns it into exit status 0
  // without the cost of unwinding an exception.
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
    ConfigLines config;
    MainSequence(console, config, tail);
  } catch (const ProgramEnd& end) {
    return end.exit_status;
  } catch (const FatalFailure& failure) {
    return Report(failure, console);
  } catch (const std::bad_alloc&) {
    return Report({Failure::OutOfStringSpace, SiteOf(SourcePoint())}, console);
  } catch (const std::length_error&) {
    // A text grown past what a string can hold: the memory for texts again.
    return Report({Failure::OutOfStringSpace, SiteOf(SourcePoint())}, console);
  }
  return 0;
}

}  // namespace

int RunQuipwell(int argc, char** argv) {
  // A file-size limit then shows as a short write ("Disk full") instead of
  // killing the run.
  signal(SIGXFSZ, SIG_IGN);
  const std::string tail = CommandTail(argc, argv);
  std::unique_ptr<console::Console> console;
  try {
    console = console::OpenConsole();
  } catch (const FatalFailure& failure) {
    // The terminal is there but cannot be set up: report without it.
    console = std::make_unique<console::HeadlessConsole>();
    return Report(failure, *console);
  }
  const int status = RunToEnd(*console, tail);
  console->Restore();
  return status;
}

}  // namespace quipwell::driver
