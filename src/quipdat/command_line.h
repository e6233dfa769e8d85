// What every quipdat command is given and may throw: the parsed command
// line, the usage error, how its ending is reported when it refuses or
// fails, the exit statuses; the few ways of opening the collection's files
// that the commands share; and the commands themselves, each in a file of
// its own. The table that names them and their options, and the dispatch,
// are quipdat/commands.cc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keeper/collection.h"
#include "platform/quoting.h"
#include "keeper/text_format.h"
#include "keeper/thought_numbers.h"
#include "platform/failure.h"
#include "platform/file.h"
#include "quipdat/output.h"

namespace quipwell::quipdat {

// The commands are words over the keeper's engine; they speak its names
// as their own.
using namespace keeper;

inline constexpr int kExitOk = 0;
inline constexpr int kExitProblem = 1;  // a problem found, a thought refused, a file that failed
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNothingImported = 3;  // import: every thought refused, or nothing could be read or written

struct UsageError {
  std::string message;
};

// The command line as parsed. Which command may be given which option is
// the table's to say (quipdat/commands.cc), and checked there before the
// command runs.
struct Options {
  std::string directory = ".";
  bool wrap = false;          // --wrap: import re-flows without it too, add, replace and edit only with it
  bool no_wrap = false;       // import --no-wrap: refuse what does not fit as it stands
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
  bool all = false;          // check --all, import --all: every report, none summed up
  std::vector<std::string> given;     // the options given, each once, as the table names them
  std::vector<std::string> operands;  // the command first
};

// How a command that ends by a refusal (CollectionRefusal) or a failure of
// the shared file code (FatalFailure) is reported, by the dispatch, as
//   quipdat: FILE: TEXT; NOT_DONE
// The table gives the first words; a command changes them as its work goes
// on (an export that has begun is incomplete, not undone).
struct Ending {
  std::string not_done;
  std::string file;  // what a failure is about: the data file unless a command names another
  int status = kExitProblem;
};

// A file of the collection opened for reading under the rule for links.
// What stops it is a CollectionRefusal; `missing_hint` follows the message
// of a file that is not there.
platform::File OpenCollectionFile(const std::string& path, std::string_view missing_hint);

// The data file opened for reading.
platform::File OpenData(const CollectionPaths& paths);

// The operands after the command as thought numbers; a malformed one is a
// usage error. (How many there are is checked with the other commands.)
std::vector<ThoughtRange> NumberOperands(const Options& options);

// Refuses the first number beyond a collection of `count` thoughts, in
// those words alone: that nothing was done goes without saying.
void RequireAllThere(const std::vector<ThoughtRange>& ranges, std::int64_t count, const CollectionPaths& paths,
                     Ending& ending);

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

// The commands. Each returns its exit status; a refusal or a failure it
// does not answer itself ends it through the dispatch, as `ending` says.
using CommandRun = int (*)(const Options& options, const CollectionPaths& paths, Ending& ending);
int Import(const Options& options, const CollectionPaths& paths, Ending& ending);
int Export(const Options& options, const CollectionPaths& paths, Ending& ending);
int List(const Options& options, const CollectionPaths& paths, Ending& ending);
int Count(const Options& options, const CollectionPaths& paths, Ending& ending);
int Menu(const Options& options, const CollectionPaths& paths, Ending& ending);
int Show(const Options& options, const CollectionPaths& paths, Ending& ending);
int Find(const Options& options, const CollectionPaths& paths, Ending& ending);
int Remove(const Options& options, const CollectionPaths& paths, Ending& ending);
int Dedupe(const Options& options, const CollectionPaths& paths, Ending& ending);
int Check(const Options& options, const CollectionPaths& paths, Ending& ending);
int FixConfig(const Options& options, const CollectionPaths& paths, Ending& ending);
int FixData(const Options& options, const CollectionPaths& paths, Ending& ending);
int Add(const Options& options, const CollectionPaths& paths, Ending& ending);
int Replace(const Options& options, const CollectionPaths& paths, Ending& ending);
int Edit(const Options& options, const CollectionPaths& paths, Ending& ending);
int Config(const Options& options, const CollectionPaths& paths, Ending& ending);

}  // namespace quipwell::quipdat
