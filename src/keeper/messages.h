// How quipdat speaks: every error on standard error in one form,
//   quipdat: NAME: TEXT[; what was not done]
// where TEXT is the C library's message for the system error (the texts
// every Unix user knows, "Permission denied", "No space left on device"),
// and a few small helpers for the counted words of its messages.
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

// Writes `text` to standard output (buffered), and with FlushOut what is
// buffered. A write that fails is kept, not reported: the run says so at
// its end, once, after what it changed (StandardOutputError).
void WriteOut(std::string_view text);
void FlushOut();
// Flushes standard output and gives the error number of the first write
// to it that failed, or 0.
int StandardOutputError();

// Writes "quipdat: TEXT" and a line end to standard error.
void Error(std::string_view text);

// "NAME: TEXT" for the system error `error`, or for a failure of the
// shared file code: the head of every error line about a file.
std::string SystemMessage(std::string_view name, int error);
std::string SystemMessage(std::string_view name, const FatalFailure& failure);

// Writes "quipdat: NAME: TEXT[; NOT_DONE]": the one form of every error
// about a file. NAME goes out as QuoteName shows it, here and in
// SystemMessage.
void FileError(std::string_view name, std::string_view text, std::string_view not_done = {});

// FileError with the text of the system error `error`.
void SystemError(std::string_view name, int error, std::string_view not_done = {});

// The same for a failure of the shared file code.
void SystemError(std::string_view name, const FatalFailure& failure, std::string_view not_done = {});

// "1 thought", "2 thoughts".
template <typename Count>
std::string Plural(Count n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

}  // namespace quipwell::keeper
