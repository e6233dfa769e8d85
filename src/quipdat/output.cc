/*
 * Results and messages take separate paths. Results pass through WriteOut and FlushOut, which
 * return nothing and note a failure in g_output_error; StandardOutputError flushes before reading
 * it, so it belongs after the last output. File errors go from SystemError through FileError to
 * Error, which adds the program's prefix, while Diagnostic adds only a line end.
 */
#include "quipdat/output.h"

#include <cerrno>
#include <cstdio>

#include "platform/quoting.h"

namespace quipwell::quipdat {

namespace {
int g_output_error = 0;
void NoteOutputError(int error) {
  // The first failure wins, since later ones may only follow from it. An errno of 0 becomes EIO,
  // as 0 here means that nothing failed.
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
  // The stream's error flag also shows a failed write that was not noted here; its errno is gone
  // by now, hence EIO.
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
  std::string line = platform::QuoteName(name);
  line += ": ";
  line += text;
  if (!not_done.empty()) {
    line += "; ";
    line += not_done;
  }
  Error(line);
}

void SystemError(std::string_view name, int error, std::string_view not_done) {
  FileError(name, ErrorText(error), not_done);
}

void SystemError(std::string_view name, const FatalFailure& failure, std::string_view not_done) {
  FileError(name, FailureText(failure), not_done);
}

void Out(std::string_view text) { WriteOut(text); }

void Diagnostic(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void RawUtf8Warning(const std::string& where) {
  Diagnostic(where +
             ": warning: this is UTF-8 text, but --raw stores each of its bytes as a code page 437 character "
             "(leave out --raw for UTF-8)");
}

void Warning(const std::string& file, const std::string& text) {
  if (!text.empty()) Error("warning: " + platform::QuoteName(file) + ": " + text);
}

std::string Refused(const keeper::CollectionRefusal& refusal, std::string_view not_done) {
  std::string text = refusal.file.empty() ? refusal.text : platform::QuoteName(refusal.file) + ": " + refusal.text;
  if (!not_done.empty()) text += "; " + std::string(not_done);
  if (!refusal.hint.empty()) text += "; " + refusal.hint;
  return text;
}

void OutputBuffer::Flush() {
  // With nothing gathered, standard output is not flushed either, so text sent through Out stays
  // in its buffer.
  if (text_.empty()) return;
  WriteOut(text_);
  FlushOut();
  text_.clear();
}

}  // namespace quipwell::quipdat
