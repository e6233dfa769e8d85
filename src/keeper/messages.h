// The words of the keeper's messages: the text of a system error (the C
// library's message, the texts every Unix user knows, "Permission denied",
// "No space left on device"), of a failure of the shared file code, the
// head "NAME: TEXT" of every error about a file, and counted words. The
// commands say them (quipdat/output.h); nothing here writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/failure.h"

namespace quipwell::keeper {

// The C library's message for `error`, in the C locale whatever the
// environment says.
std::string ErrorText(int error);

// What a failure of the shared file code means, in quipdat's words: the
// message of the system error it came from, or, for a condition the
// program found itself (a write that stored nothing, a short read of a
// locked file, a file that is not a regular file), the same kind of text.
std::string FailureText(const FatalFailure& failure);

// "NAME: TEXT" for the system error `error`, or for a failure of the
// shared file code: the head of every error line about a file.
std::string SystemMessage(std::string_view name, int error);
std::string SystemMessage(std::string_view name, const FatalFailure& failure);

// "1 thought", "2 thoughts".
template <typename Count>
std::string Plural(Count n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

}  // namespace quipwell::keeper
