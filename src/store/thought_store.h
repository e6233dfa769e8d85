// QUIPWELL.DAT: a flat file of 630-byte thought records, numbered from 1,
// with no header, index or separator, and the one record buffer.
//
// A record is nine lines of exactly 70 bytes of code page 437 text,
// left-aligned and filled with spaces. The record count is the file size
// divided by 630, rounded down; a trailing partial record is never read as
// a thought and the next append writes over it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/file_size.h"

namespace quipwell::store {

inline constexpr int kLinesPerRecord = 9;
inline constexpr int kLineLength = 70;
inline constexpr int kRecordSize = kLinesPerRecord * kLineLength;  // 630

inline constexpr const char* kThoughtFileName = "QUIPWELL.DAT";

struct ThoughtRecord {
  std::array<char, kRecordSize> bytes{};
};

// The data file opened for record reading: read-only, taking no lock.
struct ThoughtFile {
  platform::File file;
  std::int64_t size = 0;  // as opened; the run counts records once
};

// What the start of a run does about the data file the probe found.
struct DataDecision {
  enum class Step : std::uint8_t {
    Use,    // the probe's descriptor reads the records
    Abort,  // "QUIPWELL.DAT Not Found! Aborting!"
    End,    // the fatal-error report with `failure`
  };
  Step step = Step::Use;
  Failure failure = Failure::PathFileAccessError;  // for End
};

// The data file policy, without touching a file: a file of at least one
// byte is used (through a link too); wherever the probe gives 0 or less
// (missing, empty, a directory, a FIFO, a dangling link, a file that cannot
// be opened) the run aborts; a device or socket, or a link that may not be
// followed, is "Path/File access error".
DataDecision DecideData(const platform::ProbedFile& probe);

// Opens the data file for reading. A missing file is created empty first.
ThoughtFile OpenThoughtFile(const char* name = kThoughtFileName);

// Size of the open file divided by 630, rounded down. The file position is
// left where it was.
std::int64_t RecordCount(const ThoughtFile& thoughts);

// Reads record n (from 1) into `record`. Bytes beyond the end of the file
// read as zero bytes. n below 1, or an offset that does not fit, ends the run
// with "Bad record number".
void ReadRecord(const ThoughtFile& thoughts, std::int64_t n, ThoughtRecord& record);

// Writes `record` as record count + 1 of the named file, over a trailing
// partial record, under the collection range of the writers' lock
// (platform/writers_lock.h), held from the count to the end of the write, so
// two appenders never write the same record; it waits for the lock as long
// as it takes. The file is created when missing, never through a link. A
// write that fails cuts the file back to the whole records it held.
// `wait` says how long and how to wait for the lock (by default as long as
// it takes).
void AppendRecord(const ThoughtRecord& record, const char* name = kThoughtFileName,
                  const platform::LockWait& wait = {});

// Stores `text` as line k (1-9): its first 70 bytes, space-filled.
// k out of range ends the run with "Illegal function call".
void SetLine(ThoughtRecord& record, int k, std::string_view text);

// Line k (1-9) without its leading and trailing spaces (only byte 32).
std::string LineText(const ThoughtRecord& record, int k);

}  // namespace quipwell::store
