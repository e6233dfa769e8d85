// The two ways a run ends: EndProgram, the normal end, and FatalError, the
// report of a failure.
#pragma once

#include <cstddef>

#include "console/console.h"
#include "platform/failure.h"

namespace quipwell::driver {

// Whether standard input and standard output are the terminal. Nothing in
// a run changes them, so they are asked only when a report is due.
struct Interactive {
  bool input_is_terminal = false;
  bool output_is_terminal = false;
};

Interactive DetectInteractive();

// The end of every run that got a console: puts the terminal back (colours,
// cursor, modes) and gives `exit_status`, which main returns.
int EndProgram(console::Console& console, int exit_status);

// Puts the report's first part,
//   CR LF, message, " in module QUIPWELL at address SSSS:OOOO", CR LF
// into `out` without allocating (the site's file code and line as four
// upper-case hexadecimal digits each). Returns its length, or 0 when it does
// not fit in `size` bytes.
std::size_t FormatFatalReport(const FatalFailure& failure, char* out, std::size_t size);

// Writes the fatal-error report for `failure` to standard output:
//   CR LF, message, " in module QUIPWELL at address SSSS:OOOO", CR LF
// then, only when both standard input and output are the terminal,
//   CR LF, "Hit any key to return to system", a short pause, waiting keys
//   discarded, one key awaited, CR LF.
// Returns; the caller ends the process with exit status 1.
void FatalError(const FatalFailure& failure, console::Console& console, Interactive interactive);

}  // namespace quipwell::driver
