// What every quipdat command shares: the parsed command line, the usage
// error, and the few ways a command speaks (results on standard output,
// "quipdat: ..." errors, quipdat/output.h, and "FILE:LINE: ..."
// diagnostics on standard error).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/failure.h"
#include "platform/file.h"
#include "keeper/collection.h"
#include "quipdat/output.h"
#include "keeper/quoting.h"
#include "keeper/text_format.h"
#include "keeper/thought_numbers.h"

namespace quipwell::quipdat {

// The commands are words over the keeper's engine; they speak its names
// as their own.
using namespace keeper;

struct UsageError {
  std::string message;
};

struct Options {
  std::string directory = ".";
  bool wrap = false;
  int wrap_width = kWrapWidth;
  bool raw = false;
  bool strict = false;
  bool dry_run = false;
  bool allow_duplicates = false;
  bool ignore_case = false;  // find -i
  bool fixed = false;        // find -F
  bool numbers_only = false; // find -n
  bool help = false;
  bool version = false;
  long wait_seconds = 120;   // --wait: how long to wait for the writers' lock
  bool all = false;          // check --all: every problem report, none summed up
  std::vector<std::string> operands;  // the command first
};

void Out(std::string_view text);
// A line on standard error as it is, for messages that name a file and line.
void Diagnostic(std::string_view text);

// A change that was made, with something the user should know about it.
void Warning(const std::string& file, const std::string& text);

// A refusal as the user reads it, and what was not done.
std::string Refused(const CollectionRefusal& refusal, std::string_view not_done = {});

// The data file opened for reading, or nullopt after saying why not and
// what was therefore `not_done`.
std::optional<platform::File> OpenData(const CollectionPaths& paths, std::string_view not_done = {});

// The operands after the command as thought numbers; a malformed one is a
// usage error. (How many there are is checked with the other commands.)
std::vector<ThoughtRange> NumberOperands(const Options& options);

// Reports the first number beyond a collection of `count` thoughts and
// returns false, or returns true when they are all there.
bool AllThere(const std::vector<ThoughtRange>& ranges, std::int64_t count, const CollectionPaths& paths);

// Why a rewrite refuses when the collection changed since it was read.
std::string ChangedMeanwhile(const std::string& data);

// The width of the terminal on standard output, or 80.
int TerminalWidth();

// The lines of `list`: the number, right-aligned for the largest number,
// and the first line of the thought, cut to the terminal's width.
class ListFormat {
 public:
  explicit ListFormat(std::int64_t count);
  // The line of record `n` (its 630 bytes, followed by kReadSlack readable
  // bytes) appended to `out`.
  void Append(std::string& out, std::int64_t n, const char* record) const;
  // The same written at `w`, which has room for kMaxBytes and kReadSlack
  // more; returns the end of what was written.
  char* Write(char* w, std::int64_t n, const char* record) const;
  static constexpr std::size_t kMaxBytes = 20 + 2 + 3 * 70 + 1;

 private:
  int digits_;
  int room_;
};

// The commands that live in files of their own.
int Import(const Options& options, const CollectionPaths& paths);
int Find(const Options& options, const CollectionPaths& paths);
int Dedupe(const Options& options, const CollectionPaths& paths);
int Remove(const Options& options, const CollectionPaths& paths);
int Show(const Options& options, const CollectionPaths& paths);
int Add(const Options& options, const CollectionPaths& paths);
int Replace(const Options& options, const CollectionPaths& paths);
int Edit(const Options& options, const CollectionPaths& paths);
int Config(const Options& options, const CollectionPaths& paths);

}  // namespace quipwell::quipdat
