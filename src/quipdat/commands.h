// quipdat, the companion tool that keeps a quipwell collection. Its
// commands, the options each takes and what it does are the table of
// quipdat/commands.cc; this is the one entry to it, for main.
#pragma once

namespace quipwell::quipdat {

// Runs one command line; results go to standard output and errors to
// standard error. Returns the exit status.
int RunQuipdat(int argc, char** argv);

}  // namespace quipwell::quipdat
