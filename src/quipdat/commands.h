// quipdat, the companion tool that keeps a quipwell collection: import and
// export in the "%"-separated text form, list, show, count, remove, check,
// and fix the configuration file's line ends.
#pragma once

namespace quipwell::quipdat {

inline constexpr int kExitOk = 0;
inline constexpr int kExitProblem = 1;  // a problem found, a thought refused, a file that failed
inline constexpr int kExitUsage = 2;

// Runs one command line; messages go to standard output and errors to
// standard error. Returns the exit status.
int RunQuipdat(int argc, char** argv);

}  // namespace quipwell::quipdat
