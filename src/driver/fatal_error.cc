#include "driver/fatal_error.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <new>
#include <string_view>

#include "platform/ending_signals.h"

namespace quipwell::driver {

namespace {

// Writes to standard output, ignoring failures: the report is the last
// thing the run does and has nowhere else to go.
void WriteOut(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void AppendHex4(char*& out, std::uint16_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int shift = 12; shift >= 0; shift -= 4) *out++ = kDigits[(value >> shift) & 0xF];
}

// Keys typed before the report was seen are dropped; the pause lets the
// keys of a burst (a repeating key, a pasted text) arrive first.
constexpr long kPauseNanoseconds = 150'000'000;

void WaitForOneKey(console::Console& console) {
  // Asking for a key puts the keyboard into the mode of the wait before the
  // prompt and the pause: keys typed from the prompt on are then not echoed
  // by the terminal, only dropped with the others below.
  console.PollKey();
  WriteOut("\r\nHit any key to return to system");
  timespec pause{0, kPauseNanoseconds};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
  console.DiscardKeys();
  while (console.PollKey().empty()) console.WaitForKey();
}

}  // namespace

Interactive DetectInteractive() { return {isatty(STDIN_FILENO) == 1, isatty(STDOUT_FILENO) == 1}; }

int EndProgram(console::Console& console, int exit_status) {
  console.Restore();
  return exit_status;
}

std::size_t FormatFatalReport(const FatalFailure& failure, char* out, std::size_t size) {
  static constexpr std::string_view kModule = " in module QUIPWELL at address ";
  const std::string_view message = FailureMessage(failure.failure);
  // CR LF, message, module and SSSS:OOOO, CR LF.
  const std::size_t length = 2 + message.size() + kModule.size() + 9 + 2;
  if (length > size) return 0;
  char* at = out;
  *at++ = '\r';
  *at++ = '\n';
  at = std::copy(message.begin(), message.end(), at);
  at = std::copy(kModule.begin(), kModule.end(), at);
  AppendHex4(at, failure.site.file_code);
  *at++ = ':';
  AppendHex4(at, failure.site.line);
  *at++ = '\r';
  *at++ = '\n';
  return static_cast<std::size_t>(at - out);
}

void FatalError(const FatalFailure& failure, console::Console& console, Interactive interactive) {
  // The report is built without allocating, since running out of memory is
  // one of the failures it reports.
  char report[128];
  const std::size_t length = FormatFatalReport(failure, report, sizeof report);
  // Standard output may be a pipe whose reader is gone: the report is then
  // lost, but the run must still end with the failure's status instead of
  // being killed by SIGPIPE.
  platform::IgnoreEndingSignal(SIGPIPE);
  try {
    // Bring the terminal up to date first, so that the report appears where
    // the console's cursor is, in the terminal's own colours.
    if (interactive.output_is_terminal) console.Restore();
  } catch (const FatalFailure&) {
  } catch (const std::bad_alloc&) {
    // No memory to bring the terminal up to date: the report goes out as
    // it is.
  }
  WriteOut(std::string_view(report, length));
  if (!interactive.input_is_terminal || !interactive.output_is_terminal) return;
  try {
    WaitForOneKey(console);
  } catch (const FatalFailure&) {
    // No key can come (no terminal, or it hung up): the run just ends.
    return;
  } catch (const std::bad_alloc&) {
    // No memory to read a key with: the run just ends.
    return;
  }
  WriteOut("\r\n");
}

}  // namespace quipwell::driver
