// How quipdat speaks: results on standard output, gathered into few large
// writes, and every error on standard error in one form,
//   quipdat: NAME: TEXT[; what was not done]
// with TEXT in the keeper's words (keeper/messages.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "keeper/collection.h"
#include "keeper/messages.h"
#include "platform/failure.h"

namespace quipwell::quipdat {

using keeper::ErrorText;
using keeper::FailureText;
using keeper::Plural;
using keeper::SystemMessage;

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

// Writes "quipdat: NAME: TEXT[; NOT_DONE]": the one form of every error
// about a file. NAME goes out as QuoteName shows it, here and in
// SystemMessage.
void FileError(std::string_view name, std::string_view text, std::string_view not_done = {});

// FileError with the text of the system error `error`.
void SystemError(std::string_view name, int error, std::string_view not_done = {});

// The same for a failure of the shared file code.
void SystemError(std::string_view name, const FatalFailure& failure, std::string_view not_done = {});

// Results on standard output (WriteOut).
void Out(std::string_view text);

// A line on standard error as it is, for messages that name a file and line.
void Diagnostic(std::string_view text);

// The warning for text read with --raw that holds UTF-8, most likely by
// mistake: "WHERE: warning: this is UTF-8 text, ...", WHERE its first such
// line ("FILE:LINE").
void RawUtf8Warning(const std::string& where);

// A change that was made, with something the user should know about it.
void Warning(const std::string& file, const std::string& text);

// A refusal as the user reads it: "FILE: TEXT[; NOT_DONE][; HINT]".
std::string Refused(const keeper::CollectionRefusal& refusal, std::string_view not_done = {});

// Output gathered into large writes to standard output.
class OutputBuffer {
 public:
  OutputBuffer() { text_.reserve(kFlushBytes + 4096); }
  ~OutputBuffer() { Flush(); }
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  std::string& text() { return text_; }
  void MaybeFlush() {
    if (text_.size() >= kFlushBytes) Flush();
  }
  void Flush();

 private:
  static constexpr std::size_t kFlushBytes = 256 * 1024;
  std::string text_;
};

}  // namespace quipwell::quipdat
