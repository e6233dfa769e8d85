// Memory that ran out, reported without asking for more: what Dispatch says
// when a command's memory runs out, and the terminate handler that says the
// same where no exception could carry it.
#include "quipdat/memory_report.h"

#include <cxxabi.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <typeinfo>

#include "quipdat/output.h"

namespace quipwell::quipdat {

namespace {

// The command that is running and how it ends.
std::string_view g_running;
const Ending* g_ending = nullptr;

std::terminate_handler g_runtime_terminate = nullptr;

// Where memory is so short that the runtime cannot make the exception for
// it (its reserve for that could not be set aside at the start), the
// runtime ends the process here with no exception; so it does for memory
// that runs out while a failure is being unwound. Both get the one report
// and the command's status. Anything else that ends here is a fault of the
// program and keeps the runtime's abort. The exception is known by its
// type, as the runtime keeps it, not thrown again: nothing may be thrown
// from here.
[[noreturn]] void OnTerminate() {
  const std::type_info* thrown = abi::__cxa_current_exception_type();
  if (thrown == nullptr || *thrown == typeid(std::bad_alloc) || *thrown == typeid(std::bad_array_new_length)) {
    ReportOutOfMemory();
    ::_exit(g_ending != nullptr ? g_ending->status : kExitProblem);
  }
  if (g_runtime_terminate != nullptr) g_runtime_terminate();
  std::abort();
}

}  // namespace

void ReportOutOfMemory() {
  FlushOut();
  std::fputs("quipdat: ", stderr);
  std::fputs(::strerrordesc_np(ENOMEM), stderr);
  if (!g_running.empty() && g_ending != nullptr) {
    std::fputs("; ", stderr);
    if (g_ending->not_done.empty()) {
      std::fwrite(g_running.data(), 1, g_running.size(), stderr);
      std::fputs(" did not finish", stderr);
    } else {
      std::fputs(g_ending->not_done.c_str(), stderr);
    }
  }
  std::fputc('\n', stderr);
}

RunningCommand::RunningCommand(std::string_view command, const Ending& ending) {
  g_running = command;
  g_ending = &ending;
}

RunningCommand::~RunningCommand() {
  g_running = {};
  g_ending = nullptr;
}

void ReportOutOfMemoryOnTerminate() { g_runtime_terminate = std::set_terminate(OnTerminate); }

}  // namespace quipwell::quipdat
