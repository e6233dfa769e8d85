// What the two files of quipdat import share: the inputs, what a pass over
// them finds, the ways of writing, and the Importer whose Run goes through
// the phases (import.cc) over the passes that read and write the records
// (import_passes.cc).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "keeper/collection.h"
#include "keeper/input_files.h"
#include "keeper/record_digests.h"
#include "keeper/text_format.h"
#include "quipdat/command_line.h"
#include "quipdat/refusal_report.h"

namespace quipwell::quipdat::importing {

using platform::File;

struct Input {
  std::string label;  // as shown in messages
  std::string name;   // to open; empty for standard input; the entry's name in `directory`
  // The directory listed, for an entry of one; null for a name as given.
  const keeper::DirectoryListing* directory = nullptr;
  // Read from the spool (or, for standard input that is a regular file,
  // from that file) rather than opened by name.
  bool kept = false;
  std::int64_t offset = 0;   // where it starts in the spool, or in standard input
  std::int64_t length = -1;  // its bytes there; negative: a whole file
  // Not read: a second name of a file read already, or a binary file.
  bool skipped = false;
};

// Opens the input file `input` names under the rule for links, read-only
// and without waiting (an entry of a directory walked from the directory
// listed); -1 with errno set, or with `refused` set to why the rule
// refuses it.
int OpenInput(const Input& input, std::string& refused);

// What one pass over the inputs found.
struct PassResult {
  std::int64_t accepted = 0;  // records, duplicates included
  std::int64_t refused = 0;   // said and counted by the Importer's report in the pass that speaks
  bool problem = false;       // an input without any thought
  std::vector<std::uint64_t> read;  // a digest of the bytes of each input
  std::int64_t written = 0;   // bytes written by the pass that wrote
  ImportNotes notes;
  std::int64_t pipe_codes = 0;  // accepted thoughts that hold the host's pipe codes
  std::string pipe_code;        // the first of them
};

// "WHERE: the file system of DIR would be left with less than N free", for
// a write that the reserve refuses.
std::string ReserveRefusal(const std::string& where, const std::string& data_path, std::int64_t reserve);

// How the records reach the collection, chosen once the inputs are known
// and the collection is open.
enum class Way {
  CheckOnly,            // --dry-run: one pass that says all, and nothing written
  AppendWhileChecking,  // --allow-duplicates: the one pass that checks appends
  MakeWhileChecking,    // the same into a new collection
  CheckThenAppend,      // a pass that checks, then one that appends what it kept
  CheckThenMake,        // the same into a new collection
};

class Importer {
 public:
  Importer(const Options& options, const CollectionPaths& paths, Ending& ending)
      : options_(options),
        paths_(paths),
        ending_(ending),
        report_(options.all, options.no_wrap ? 0 : options.wrap_width) {}

  int Run();

 private:
  // The phases of Run, in their order.
  // The inputs as the operands name them ('-' once at most, a directory
  // for the regular files in it); false after saying why there are none.
  bool NameInputs();
  // Every input opened and closed again in turn, what cannot be read
  // twice kept open, second names and binary files set aside; false after
  // saying what is wrong with each name.
  bool ProbeInputs();
  // Counts an entry of a directory that the rule for links refuses, at
  // `path`, for the summary; nothing is read through it.
  void RefuseEntry(const std::string& path);
  // What cannot be read twice read once into the spool.
  void SpoolOnce();
  // The collection opened, under the lock unless this is a dry run, and
  // the digests of its records taken for the duplicate check.
  void OpenCollection();
  Way ChooseWay() const;
  // Checks and writes as `way` says; returns what the checking pass found.
  PassResult WriteBy(Way way);
  // The summary on standard output; returns the exit status.
  int SumUp(const PassResult& first);

  // Reads one input, handing each accepted record to `take`. `speak`: say
  // what is refused and what is odd (the first pass does, the second not).
  void ReadInput(const Input& input, bool speak, PassResult& result, XXH3_state_t& read,
                 const std::function<void(const store::ThoughtRecord&)>& take);
  PassResult Pass(bool speak, const std::function<void(const store::ThoughtRecord&)>& take);
  // The pass that checks and writes nothing, keeping the digest of every
  // record for the duplicate check.
  PassResult CheckPass();
  // Writes from `start` on every record the pass accepts, less the later
  // copies unless --allow-duplicates. Returns what the pass found,
  // which must be what `first` found when there was a first pass: the
  // second must read the same.
  PassResult Write(const File& data, std::int64_t start, const PassResult* first);
  // The label of the first input whose bytes differ between the passes.
  std::string ChangedInput(const PassResult& first, const PassResult& second) const;
  // Write into the collection, then a sync; cut back to its old end on any
  // failure.
  PassResult Append(const File& data, const PassResult* first);
  // A new collection written and put at its name, unless the pass that
  // wrote it accepted nothing; with `first`, the pass that checked.
  PassResult Make(const PassResult* first);
  // The lock for making the collection, refused when somebody made it
  // after this run found none.
  void TakeNewCollection();
  std::string Summary(const PassResult& first, std::int64_t adding, std::int64_t duplicates, bool exists) const;

  const Options& options_;
  const CollectionPaths& paths_;
  Ending& ending_;
  std::vector<Input> inputs_;
  std::vector<std::pair<Input*, File>> once_;  // inputs that cannot be read twice, open
  File spool_;           // what cannot be read twice, one input after another
  File standard_input_;  // standard input that is a regular file
  std::optional<platform::WriterLock> lock_;
  File unlocked_;                       // the collection read without the lock (--dry-run)
  const File* data_ = nullptr;          // the collection, or none yet
  std::optional<ReplaceOutcome> made_;  // of a new collection
  RecordDigests digests_;
  std::int64_t existing_ = 0;
  std::int64_t duplicates_ = 0;
  RefusalReport report_;
  std::int64_t binary_files_ = 0;  // skipped as not text
  std::deque<keeper::DirectoryListing> directories_;  // the directories given, held while their entries are read
  std::int64_t refused_entries_ = 0;  // entries of a directory skipped under the rule for links
  std::string first_refused_entry_;   // the first of them, shown quoted
  bool input_problem_ = false;     // a directory without a file, or no input left to read
  std::string reading_;            // the input and line being read, for the reserve's refusal
};

}  // namespace quipwell::quipdat::importing
