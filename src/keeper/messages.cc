#include "keeper/messages.h"

#include <cerrno>
#include <cstring>

#include "platform/quoting.h"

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

std::string SystemMessage(std::string_view name, int error) { return platform::QuoteName(name) + ": " + ErrorText(error); }

std::string SystemMessage(std::string_view name, const FatalFailure& failure) {
  return platform::QuoteName(name) + ": " + FailureText(failure);
}

}  // namespace quipwell::keeper
