// The program's main sequence: configuration, data file check, command tail,
// dispatch to one of the two modes.
#pragma once

#include <string>
#include <string_view>

#include "console/console.h"

namespace quipwell::driver {

// The command tail: the arguments after the program name joined by single
// blanks.
std::string CommandTail(int argc, char** argv);

// The tail after normalisation: leading blanks (code 32 only) skipped, cut
// at the first CR or zero byte, letters a-z upper-cased.
std::string NormalizeCommand(std::string_view tail);

// The answer to a request for information: the usage for "--HELP" and
// "-H", the version line for "--VERSION" (normalised tails, so `--help`,
// `-h` and `--version` as typed, in any case). Empty for every other tail
// ("HELP" and "-HELP" too), which keeps its meaning.
std::string_view InformationFor(std::string_view command);

// Runs the main sequence and returns its exit status: 0 when the mode
// finished, 1 when there is no data file. Failures end it through Fail().
int MainSequence(console::Console& console, std::string_view tail);

// The whole program: answers --help, -h and --version before anything else,
// otherwise sets up the console and signals, runs the main sequence, turns
// its ending into the report and the exit status.
int RunQuipwell(int argc, char** argv);

}  // namespace quipwell::driver
