// The collection's files as the companion tool changes them: appends of
// many records under one hold of the store's lock, and rewrites that never
// leave a damaged file.
//
// Every change of QUIPWELL.DAT happens under the writers' lock
// (platform::TakeWriterLock), as the store's AppendRecord takes it. A
// rewrite writes a new file beside the old one and renames it over the old
// one; a writer that waited meanwhile gets the new file from the lock, so
// nothing is written into a file that has been replaced.
// Failures end the command through Fail(), like every other file operation.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "store/thought_store.h"

namespace quipwell::quipdat {

// The three files of the collection in one directory.
struct CollectionPaths {
  std::string directory;
  std::string data;
  std::string config;
  std::string menu;
};
CollectionPaths PathsIn(std::string_view directory);

// Size of an open file.
std::int64_t FileBytes(const platform::File& file);

// Calls `visit` with the number (from 1) and bytes of every whole record of
// the open data file, reading a few records at a time.
void ForEachRecord(const platform::File& file,
                   const std::function<void(std::int64_t n, const store::ThoughtRecord& record)>& visit);

// Records held back until they are appended in one go: in memory while few,
// then in an unnamed temporary file, so a large import never sits in memory.
class RecordSpool {
 public:
  RecordSpool() = default;
  RecordSpool(const RecordSpool&) = delete;
  RecordSpool& operator=(const RecordSpool&) = delete;

  void Add(const store::ThoughtRecord& record);
  std::int64_t count() const { return count_; }

  // Appends every record to the data file (created when missing) under one
  // hold of the lock, as records count + 1 onwards over a trailing partial
  // record, and syncs it. When a write fails the file is cut back to the
  // whole records it had, so either all records are added or none. Returns
  // the record count afterwards.
  std::int64_t AppendTo(const std::string& path);

 private:
  void Spill();

  std::string pending_;
  platform::File spill_;
  std::int64_t spilled_bytes_ = 0;
  std::int64_t count_ = 0;
};

// Replaces the file at `path` by a new one that `write` fills: a temporary
// file in the same directory, with the old file's mode (and owner, where
// that may be set), synced, renamed over `path`, and the directory synced.
// A crash at any moment leaves either the old or the new file under the
// name. A temporary file is removed again when a step fails. When `path` is
// a symbolic link, the file it points to is replaced and the link kept.
void ReplaceFile(const std::string& path, const platform::File& old_file,
                 const std::function<void(const platform::File& replacement)>& write);

struct RemoveOutcome {
  bool removed = false;        // false: there is no record n
  std::int64_t count = 0;      // records afterwards (before, when not removed)
  std::int64_t tail_bytes = 0; // a trailing partial record left out of the new file
};

// Removes record n of the data file at `path` under the lock, by
// ReplaceFile. Leftover temporary files of an earlier, interrupted rewrite
// are deleted first.
RemoveOutcome RemoveRecord(const std::string& path, std::int64_t n);

// The name pattern of the temporary files that ReplaceFile makes for `path`.
std::string TemporaryPrefix(const std::string& path);

}  // namespace quipwell::quipdat
