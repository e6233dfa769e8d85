// The collection's files as the companion tool changes them: appends of
// many records under one hold of the store's lock, and rewrites that never
// leave a damaged file.
//
// Every change of the collection's files happens under the writers' lock
// (platform::TakeWriterLock, through LockCollection here), as the store's
// AppendRecord takes it. A rewrite writes a new file beside the old one and
// renames it over the old one (ReplaceFile); a writer that waited meanwhile
// gets the new file from the lock, so nothing is written into a file that
// has been replaced.
//
// Failures of file operations end the command through Fail(), like every
// other file operation. What only quipdat can say (a lock held too long, a
// link not followed, a file that shrank while it was read) comes as a
// CollectionRefusal.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "store/thought_store.h"

namespace quipwell::keeper {

// The three files of the collection in one directory.
struct CollectionPaths {
  std::string directory;
  std::string data;
  std::string config;
  std::string menu;
};
CollectionPaths PathsIn(std::string_view directory);

// The files of a board that a command must never take as its text to read
// or write: the data file read while it grows, a configuration that turned
// into text, a lock file that writers would no longer meet on.
enum class BoardFile { None, Data, Config, Menu, Lock };

// Which of them the file `info` describes (stat or fstat of it), by device
// and inode, whatever name it was reached by.
BoardFile BoardFileOf(const CollectionPaths& paths, const struct stat& info);

// "is the data file itself", "is the board's menu file", ...
std::string BoardFileText(BoardFile file);

// What stands at `path` when it is neither a regular file nor missing, in
// the words every command says it in: "a FIFO, not a regular file", "a
// symbolic link to a device, not a regular file", "a symbolic link to
// nothing" (a link the rule for links follows, to nothing). "" for a
// regular file, for nothing there, for a link the rule refuses (its own
// words say why) and for what cannot be looked at. Looks, opens nothing.
std::string NotARegularFile(const std::string& path);

// Why a command does not do its work, as quipdat reports it:
// "FILE: TEXT; what was not done; HINT", without "FILE: " when `file` is
// empty. Every refusal of the keeper and of the commands is one.
struct CollectionRefusal {
  CollectionRefusal(std::string file_, std::string text_, std::string hint_ = "")
      : file(std::move(file_)), text(std::move(text_)), hint(std::move(hint_)) {}
  std::string file;
  std::string text;
  std::string hint;  // what to do about it, said last
};

// Why a rewrite of a data file with a second hard link is refused.
inline constexpr std::string_view kSecondNameRefusal =
    "has another name; a rewrite would split them; use a symbolic link instead";

// How long LockCollection waits for the writers' lock (quipdat --wait), and
// what it says once a second has gone by without it. Until set: 120 s, and
// nothing is said.
void SetLockWait(std::chrono::seconds limit, std::function<void(const std::string& lock_path)> notice);

// The writers' lock of the data file at `data_path` for `purpose`, taken as
// every quipdat command that changes the collection takes it: waiting as
// SetLockWait says. A wait that runs out, or a link at `data_path` that may
// not be followed, is a CollectionRefusal naming the file. Use
// LockPurpose::Rewrite to replace the data file, LockPurpose::Append to add
// to it, and LockPurpose::Collection to replace another file of the
// collection (the configuration).
// Once the lock is held, the temporary files that cut-off runs left beside
// the board's files are removed (keeper/leftovers.h).
// With `at_once`, a lock held by another program is the refusal at once,
// without waiting, and nothing is removed (check, asking what a writer would
// meet).
platform::WriterLock LockCollection(const std::string& data_path, platform::LockPurpose purpose, bool at_once = false);

// Size of an open file.
std::int64_t FileBytes(const platform::File& file);

// Calls `visit` with the number (from 1) and bytes of every whole record of
// the open data file, reading a few records at a time. The records are
// those of the size at the start: a file that shrinks below them meanwhile
// is a CollectionRefusal naming `name`. (A file renamed over this one is no
// trouble: the descriptor still reads the old one.)
void ForEachRecord(const platform::File& file,
                   const std::function<void(std::int64_t n, const store::ThoughtRecord& record)>& visit,
                   const std::string& name = store::kThoughtFileName);

// Records held back until they are appended in one go: in memory while few,
// then in an unnamed temporary file, so a large import never sits in memory.
class RecordSpool {
 public:
  RecordSpool() = default;
  RecordSpool(const RecordSpool&) = delete;
  RecordSpool& operator=(const RecordSpool&) = delete;

  void Add(const store::ThoughtRecord& record);
  std::int64_t count() const { return count_; }
  // Where the records go once they no longer fit in memory, for messages.
  static std::string Directory();

  // Appends every record to the data file (created when missing) under one
  // hold of the lock, as records count + 1 onwards over a trailing partial
  // record, and syncs it. When a write fails the file is cut back to the
  // whole records it had, so either all records are added or none; so it
  // is when a signal ends the process meanwhile (CutBackUnlessKept). Notes
  // the change once synced. Returns the record count afterwards.
  std::int64_t AppendTo(const std::string& path);

 private:
  void Spill();

  std::string pending_;
  platform::File spill_;
  std::int64_t spilled_bytes_ = 0;
  std::int64_t count_ = 0;
};

// An append's guard: while it lives, an ending signal first cuts `file`
// back to `size` bytes and syncs it (platform/ending_signals.h), so an
// append cut short by the signal leaves the file as it was before the
// append began; and when it goes out of scope before Keep() (a failure, a
// refusal), `file` is cut back the same way.
class CutBackUnlessKept {
 public:
  CutBackUnlessKept(const platform::File& file, std::int64_t size);
  ~CutBackUnlessKept();
  CutBackUnlessKept(const CutBackUnlessKept&) = delete;
  CutBackUnlessKept& operator=(const CutBackUnlessKept&) = delete;
  void Keep() { kept_ = true; }

 private:
  const platform::File& file_;
  std::int64_t size_;
  platform::SignalCleanup on_signal_;
  bool kept_ = false;
};

// The run's record that a change of the collection's files is in place (a
// rename done, an append synced): from then on the change stands whatever
// follows, so a report that cannot be written is a warning, not a failure.
// Noting it also ignores SIGPIPE from then on, so a reader that went away
// makes the report's write fail instead of ending the run by the signal.
void NoteChangeMade();
bool ChangeMade();

// What a completed replacement has to say: the new file is in place, but
// a step after the rename failed (the directory could not be synced), so a
// crash soon after could still bring the old file back.
struct ReplaceOutcome {
  std::string warning;  // empty when every step succeeded
};

// Replaces the file at `path` by a new one that `write` fills: a temporary
// file in the same directory, with the mode of `old_file` (and its owner,
// where that may be set; without `old_file` 0666 less the umask), synced,
// renamed over `path`, and the directory synced. A crash at any moment
// leaves either the old or the new file under the name. The temporary file
// is removed again when a step before the rename fails, and when a signal
// that ends the process comes meanwhile (the process then ends by that
// signal). When `path` is a symbolic link, the file it points to is
// replaced, in that file's directory, and the link kept. Once the rename is
// done the replacement has succeeded: later trouble is only the outcome's
// warning, and NoteChangeMade has been called. Call it under
// LockCollection for the collection's own files.
ReplaceOutcome ReplaceFile(const std::string& path, const platform::File* old_file,
                           const std::function<void(const platform::File& replacement)>& write);
// The same, but `write` may decline: when it returns false nothing is
// placed, the temporary file goes, and the result is nothing.
std::optional<ReplaceOutcome> ReplaceFileIf(const std::string& path, const platform::File* old_file,
                                            const std::function<bool(const platform::File& replacement)>& write);
inline ReplaceOutcome ReplaceFile(const std::string& path, const platform::File& old_file,
                                  const std::function<void(const platform::File& replacement)>& write) {
  return ReplaceFile(path, &old_file, write);
}

struct RemoveOutcome {
  bool removed = false;        // false: there is no record n
  std::int64_t count = 0;      // records afterwards (before, when not removed)
  std::int64_t tail_bytes = 0; // a trailing partial record left out of the new file
  std::string warning;         // from ReplaceFile, after the removal was done
};

// Removes record n of the data file at `path` under the lock, by
// ReplaceFile. Leftover temporary files of an earlier, interrupted rewrite
// are deleted first.
RemoveOutcome RemoveRecord(const std::string& path, std::int64_t n);

struct CutOutcome {
  std::int64_t count = 0;  // whole records, before and after
  std::int64_t cut = 0;    // bytes cut off after them; 0: the file was left as it was
};

// Cuts the bytes after the last whole record off the data file at `path`,
// in place, under the writers' lock as an append takes it, and syncs it.
// What a writer was adding when it was cut off is cut; what any writer
// adds meanwhile is whole when the lock comes, and stays.
CutOutcome CutPartialRecord(const std::string& path);

// The file a name refers to, through symbolic links (the name itself when
// it cannot be resolved): a rewrite replaces that file and a link to it
// stays a link; the import spool sits beside it.
std::string Resolved(const std::string& name);

// The name pattern of the temporary files that ReplaceFile makes for `path`:
// this prefix and kTemporaryRandomLength more characters.
std::string TemporaryPrefix(const std::string& path);
inline constexpr std::size_t kTemporaryRandomLength = 6;

// Deletes temporary files that a rewrite killed before its rename left
// behind. Call it only under the collection lock, when no rewrite of `path`
// can be running.
void RemoveStaleTemporaries(const std::string& path);

}  // namespace quipwell::keeper
