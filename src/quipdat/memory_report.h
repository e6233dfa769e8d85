// The one report of memory that ran out: said as a command's other failures
// are, with its words for what was not done and its status, also where the
// runtime could not even make the exception for it.
#pragma once

#include <string_view>

#include "quipdat/command_line.h"

namespace quipwell::quipdat {

// Writes "quipdat: Cannot allocate memory; NOT_DONE" (or "COMMAND did not
// finish" for a command that changes nothing) in words that need no memory
// of their own, for the command running now.
void ReportOutOfMemory();

// While it lives, `command` is the command running and `ending` how it ends,
// for ReportOutOfMemory and the terminate handler.
class RunningCommand {
 public:
  RunningCommand(std::string_view command, const Ending& ending);
  ~RunningCommand();
  RunningCommand(const RunningCommand&) = delete;
  RunningCommand& operator=(const RunningCommand&) = delete;
};

// Puts in the terminate handler that gives memory the one report and the
// command's status; anything else that ends there keeps the runtime's
// abort. Once, at the start.
void ReportOutOfMemoryOnTerminate();

}  // namespace quipwell::quipdat
