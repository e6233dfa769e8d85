#include "keeper/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "keeper/quoting.h"

namespace quipwell::keeper {

std::string ErrorText(int error) {
  // The description glibc keeps for each error number is the C locale's
  // text; strerror would translate it.
  if (const char* text = ::strerrordesc_np(error)) return text;
  return "Unknown error " + std::to_string(error);
}

std::string FailureText(const FatalFailure& failure) {
  if (failure.error != 0) return ErrorText(failure.error);
  switch (failure.failure) {
    case Failure::DiskFull:
      return ErrorText(ENOSPC);  // a write that stored nothing
    case Failure::DeviceIOError:
      return ErrorText(EIO);  // a locked file that ended early
    case Failure::PathFileAccessError:
      return "not a regular file";
    case Failure::InputPastEndOfFile:
      return "fewer lines than the six settings";
    case Failure::OutOfStringSpace:
      return "a line longer than 1 MiB";
    default:
      return std::string(FailureMessage(failure.failure));
  }
}

namespace {
int g_output_error = 0;
void NoteOutputError(int error) {
  if (g_output_error == 0) g_output_error = error != 0 ? error : EIO;
}
}  // namespace

void WriteOut(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) NoteOutputError(errno);
}

void FlushOut() {
  if (std::fflush(stdout) != 0) NoteOutputError(errno);
}

int StandardOutputError() {
  FlushOut();
  if (std::ferror(stdout) != 0) NoteOutputError(EIO);
  return g_output_error;
}

void Error(std::string_view text) {
  std::string line = "quipdat: ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void FileError(std::string_view name, std::string_view text, std::string_view not_done) {
  std::string line = QuoteName(name);
  line += ": ";
  line += text;
  if (!not_done.empty()) {
    line += "; ";
    line += not_done;
  }
  Error(line);
}

std::string SystemMessage(std::string_view name, int error) { return QuoteName(name) + ": " + ErrorText(error); }

std::string SystemMessage(std::string_view name, const FatalFailure& failure) {
  return QuoteName(name) + ": " + FailureText(failure);
}

void SystemError(std::string_view name, int error, std::string_view not_done) {
  FileError(name, ErrorText(error), not_done);
}

void SystemError(std::string_view name, const FatalFailure& failure, std::string_view not_done) {
  FileError(name, FailureText(failure), not_done);
}

}  // namespace quipwell::keeper
