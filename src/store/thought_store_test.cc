/*
 * Exercises the record store on real files: counting, reading by number, appending, and storing
 * and trimming lines. A typical test writes raw bytes, calls the store and compares the result
 * byte for byte. Filler supplies data whose position can be recognised, and TaggedRecord supplies
 * records that can be traced to their writer. Error cases compare the Failure that comes back.
 * Work that needs a second process, another user or a private mount runs in a child, and its
 * result is checked in the parent.
 */
#include "store/thought_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/failure_of.h"
#include "support/temp_directory.h"

namespace quipwell::store {
namespace {

using testing::ChildOutcome;
using testing::EnterTempDirectory;
using testing::ReadFileBytes;
using testing::RunInChild;
using testing::WriteFileBytes;

// A record whose nine lines all carry `tag`, so a torn or mixed record shows.
ThoughtRecord TaggedRecord(const std::string& tag) {
  ThoughtRecord record;
  for (int k = 1; k <= kLinesPerRecord; ++k) SetLine(record, k, tag + " line " + std::to_string(k));
  return record;
}

std::string Bytes(const ThoughtRecord& record) { return std::string(record.bytes.begin(), record.bytes.end()); }

// The pattern repeats every 26 bytes, which does not divide 630, so neighbouring records differ:
// record 1 starts with A and record 2 with G. A read from the wrong record therefore shows.
std::string Filler(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('A' + i % 26);
  return bytes;
}

using quipwell::testing::FailureOf;

class ThoughtStoreTest : public ::testing::Test {
 protected:
  // The tests use kThoughtFileName as a relative name, so this member must exist before a test
  // body runs. GoogleTest builds a new fixture for each test.
  EnterTempDirectory directory_;
};

TEST_F(ThoughtStoreTest, CountsWholeRecordsOnly) {
  const std::map<std::size_t, std::int64_t> cases = {
      {0, 0}, {1, 0}, {629, 0}, {630, 1}, {631, 1}, {1259, 1}, {1260, 2}, {1261, 2}, {1500, 2}, {6300, 10}};
  for (const auto& [size, count] : cases) {
    WriteFileBytes(kThoughtFileName, Filler(size));
    // Opened anew for each size, because RecordCount works from the size taken at opening and
    // would not notice the rewritten file.
    ThoughtFile thoughts = OpenThoughtFile();
    EXPECT_EQ(RecordCount(thoughts), count) << size << " bytes";
  }
}

TEST_F(ThoughtStoreTest, CountLeavesThePositionWhereItWas) {
  WriteFileBytes(kThoughtFileName, Filler(1500));
  ThoughtFile thoughts = OpenThoughtFile();
  // 700 is neither the start nor the end of the 1500 bytes, so a count that rewound the file or
  // sought its end would be noticed.
  ASSERT_EQ(::lseek(thoughts.file.fd(), 700, SEEK_SET), 700);
  EXPECT_EQ(RecordCount(thoughts), 2);
  EXPECT_EQ(::lseek(thoughts.file.fd(), 0, SEEK_CUR), 700);
}

TEST_F(ThoughtStoreTest, CountsAFileLargerThanFourGigabytes) {
  // Sparse: 2^32 + 630 x 3 bytes take no room on disk.
  const std::int64_t size = (std::int64_t{1} << 32) + 3 * kRecordSize;
  {
    platform::File file(::open(kThoughtFileName, O_WRONLY | O_CREAT, 0644));
    ASSERT_EQ(::ftruncate(file.fd(), size), 0);
  }
  ThoughtFile thoughts = OpenThoughtFile();
  // The full size gives 6817411 records. A size cut to 32 bits would leave 1890 bytes and a count
  // of 3.
  EXPECT_EQ(RecordCount(thoughts), size / kRecordSize);
  ThoughtRecord record;
  // This record starts at byte 4294968300, an offset that 32 bits cannot hold. The hole left by
  // ftruncate reads as zeros.
  ReadRecord(thoughts, size / kRecordSize, record);
  EXPECT_EQ(Bytes(record), std::string(kRecordSize, '\0'));
}

TEST_F(ThoughtStoreTest, OpeningAMissingFileCreatesItEmpty) {
  ThoughtFile thoughts = OpenThoughtFile();
  EXPECT_EQ(RecordCount(thoughts), 0);
  EXPECT_EQ(ReadFileBytes(kThoughtFileName), "");
  // Opened for reading only.
  EXPECT_EQ(::write(thoughts.file.fd(), "x", 1), -1);
}

TEST_F(ThoughtStoreTest, ReadsRecordsByNumberAndZeroFillsPastTheEnd) {
  const std::string data = Filler(1500);
  WriteFileBytes(kThoughtFileName, data);
  ThoughtFile thoughts = OpenThoughtFile();
  ThoughtRecord record;

  // Record 2 is read before record 1 to show that the offset comes from n alone and not from where
  // the last read ended.
  ReadRecord(thoughts, 2, record);
  EXPECT_EQ(Bytes(record), data.substr(630, 630));
  ReadRecord(thoughts, 1, record);
  EXPECT_EQ(Bytes(record), data.substr(0, 630));
  // Record 3: the 240 bytes that exist, then 390 zero bytes.
  ReadRecord(thoughts, 3, record);
  EXPECT_EQ(Bytes(record), data.substr(1260) + std::string(390, '\0'));
  // Record 4 would start at 1890, past the 1500 bytes, so nothing is read. The buffer still holds
  // record 3, and the zero fill has to clear all of it.
  ReadRecord(thoughts, 4, record);
  EXPECT_EQ(Bytes(record), std::string(630, '\0'));
}

TEST_F(ThoughtStoreTest, RefusesRecordNumbersBelowOneOrBeyondAnyOffset) {
  WriteFileBytes(kThoughtFileName, Filler(630));
  ThoughtFile thoughts = OpenThoughtFile();
  ThoughtRecord record;
  // RecordOffset accepts n up to the largest off_t divided by 630. With a 64-bit off_t that is
  // this number, so the next one up must be refused.
  const std::int64_t last_offset_record = std::numeric_limits<std::int64_t>::max() / kRecordSize;
  for (std::int64_t n : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(),
                         last_offset_record + 1, std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_EQ(FailureOf([&] { ReadRecord(thoughts, n, record); }), Failure::BadRecordNumber) << n;
  }
  // The last record that ends within the largest offset reads as zero bytes.
  record.bytes.fill('x');
  // The buffer was just filled with x, so the zeros expected below can only come from this call.
  ReadRecord(thoughts, last_offset_record, record);
  EXPECT_EQ(Bytes(record), std::string(630, '\0'));
}

TEST_F(ThoughtStoreTest, AppendWritesRecordCountPlusOneOverAPartialTail) {
  struct Case {
    std::size_t size;
    std::size_t offset;
  };
  // A partial tail is shorter than a record, so the new one covers it completely. With 1261 bytes,
  // two whole records stay and the new one starts at 1260, over the single odd byte; with 629
  // bytes, nothing of the old content remains.
  for (Case c : {Case{0, 0}, Case{629, 0}, Case{630, 630}, Case{1261, 1260}, Case{630 * 7, 630 * 7}}) {
    const std::string before = Filler(c.size);
    WriteFileBytes(kThoughtFileName, before);
    const ThoughtRecord record = TaggedRecord("new");
    AppendRecord(record);
    EXPECT_EQ(ReadFileBytes(kThoughtFileName), before.substr(0, c.offset) + Bytes(record)) << c.size << " bytes";
  }
}

TEST_F(ThoughtStoreTest, AppendCreatesAMissingFile) {
  AppendRecord(TaggedRecord("first"));
  EXPECT_EQ(ReadFileBytes(kThoughtFileName), Bytes(TaggedRecord("first")));
}

// Six processes append 150 records each. If two of them counted before either wrote, both would
// pick the same offset and one record would be lost, which the file size and the tags would
// reveal.
TEST_F(ThoughtStoreTest, ConcurrentAppendersNeverShareARecord) {
  constexpr int kChildren = 6;
  constexpr int kEach = 150;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      // The child must leave through _exit in every case. An exception that escaped would carry on
      // the copied test run inside the child.
      try {
        for (int i = 0; i < kEach; ++i) AppendRecord(TaggedRecord("c" + std::to_string(c) + "r" + std::to_string(i)));
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  const std::string data = ReadFileBytes(kThoughtFileName);
  ASSERT_EQ(data.size(), std::size_t{kRecordSize} * kChildren * kEach);
  std::map<std::string, int> seen;
  for (std::size_t offset = 0; offset < data.size(); offset += kRecordSize) {
    ThoughtRecord record;
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), kRecordSize, record.bytes.begin());
    const std::string first = LineText(record, 1);
    const std::string tag = first.substr(0, first.find(' '));
    EXPECT_EQ(Bytes(record), Bytes(TaggedRecord(tag))) << "torn record at " << offset;
    ++seen[tag];
  }
  // 900 distinct tags in a file of exactly 900 records mean that no append was lost or doubled.
  EXPECT_EQ(seen.size(), std::size_t{kChildren * kEach});
  for (const auto& [tag, times] : seen) EXPECT_EQ(times, 1) << tag;
}

TEST_F(ThoughtStoreTest, AppendWhileTheFileIsReplacedLandsInTheNewFile) {
  const std::string old_data = Filler(630 * 2);
  WriteFileBytes(kThoughtFileName, old_data);
  // Kept in an optional so that each process can let go at its own moment: the child at once, the
  // parent only after the rename.
  std::optional<platform::WriterLock> holder = platform::TakeWriterLock(platform::LockPurpose::Rewrite, kThoughtFileName);

  // The appender opens the old file and waits for the lock we hold.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The lock belongs to the open file, which fork shares: let go of it.
    holder.reset();
    int status = 0;
    try {
      AppendRecord(TaggedRecord("late"));
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  // The rename has to wait until the child is blocked. If it came earlier, the child would simply
  // open the new file, and the test would show nothing about a replacement during the wait.
  ASSERT_TRUE(testing::BecomesBlockedInLock(child));

  // Replace the collection by rename, as the companion tool does, then let
  // the appender go.
  const std::string new_data = Filler(630 * 3);
  WriteFileBytes("QUIPWELL.NEW", new_data);
  // The name now leads to a new file, while the old one lives on for as long as a descriptor
  // refers to it.
  ASSERT_EQ(::rename("QUIPWELL.NEW", kThoughtFileName), 0);
  holder.reset();

  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The count has to come from the new file: three records, so the append goes to 1890. A count
  // kept from the old file would put it at 1260, over record 3.
  EXPECT_EQ(ReadFileBytes(kThoughtFileName), new_data + Bytes(TaggedRecord("late")));
}

TEST_F(ThoughtStoreTest, SetLineCutsOrSpaceFillsToSeventyBytes) {
  struct Case {
    std::string text;
    std::string stored;
  };
  const std::string seventy = Filler(70);
  // Control bytes, tabs and zero bytes are stored unchanged. The explicit length of 5 keeps the
  // zero byte inside the string, where a plain literal would end at it.
  const Case cases[] = {
      {"", std::string(70, ' ')},
      {"Hello", "Hello" + std::string(65, ' ')},
      {seventy, seventy},
      {seventy + "12345", seventy},
      {std::string("\x03" "u\t\0z", 5), std::string("\x03" "u\t\0z", 5) + std::string(65, ' ')},
      {"  lead and trail  ", "  lead and trail  " + std::string(52, ' ')},
  };
  for (const Case& c : cases) {
    ThoughtRecord record;
    record.bytes.fill('#');
    SetLine(record, 4, c.text);
    const std::string bytes = Bytes(record);
    EXPECT_EQ(bytes.substr(210, 70), c.stored) << c.text;
    EXPECT_EQ(bytes.substr(0, 210) + bytes.substr(280), std::string(560, '#')) << "other lines changed";
  }
}

// An empty view may have no storage at all (a default std::string_view),
// and storing it must not pass that null pointer on.
TEST_F(ThoughtStoreTest, SetLineStoresAnEmptyViewWithoutStorage) {
  ThoughtRecord record;
  record.bytes.fill('#');
  SetLine(record, 1, std::string_view());
  EXPECT_EQ(Bytes(record).substr(0, 70), std::string(70, ' '));
  EXPECT_EQ(LineText(record, 1), "");
}

TEST_F(ThoughtStoreTest, LineTextTrimsOnlySpaces) {
  struct Case {
    std::string line;
    std::string text;
  };
  // Only byte 32 is trimmed, so a tab or zero byte at either end stays, as do spaces inside the
  // text.
  const Case cases[] = {
      {"", ""},
      {"  a b", "a b"},
      {std::string("\0abc", 4), std::string("\0abc", 4)},
      {"\ttab\t", "\ttab\t"},
      {" inner   spaces ", "inner   spaces"},
      {Filler(70), Filler(70)},
  };
  for (const Case& c : cases) {
    ThoughtRecord record;
    SetLine(record, 9, c.line);
    EXPECT_EQ(LineText(record, 9), c.text);
  }
  // On a line of nothing but spaces there is no first character to start from, and LineText
  // returns early with an empty string.
  ThoughtRecord blank;
  for (int k = 1; k <= 9; ++k) SetLine(blank, k, std::string(70, ' '));
  for (int k = 1; k <= 9; ++k) EXPECT_EQ(LineText(blank, k), "");
}

TEST_F(ThoughtStoreTest, LineNumbersOutsideOneToNineAreRefused) {
  ThoughtRecord record;
  // 0 and 10 are the nearest values outside the range. Both functions check k before using it to
  // form a position; k = 0 would otherwise point 70 bytes before the record.
  for (int k : {0, 10, -1}) {
    EXPECT_EQ(FailureOf([&] { SetLine(record, k, "x"); }), Failure::IllegalFunctionCall) << k;
    EXPECT_EQ(FailureOf([&] { LineText(record, k); }), Failure::IllegalFunctionCall) << k;
  }
}

TEST_F(ThoughtStoreTest, RefusalsOfTheFileSystemEndTheRunWithTheirMessage) {
  // A directory under the data file's name can be neither appended to nor opened as a record file.
  ASSERT_EQ(::mkdir("QUIPWELL.DAT", 0755), 0);
  EXPECT_EQ(FailureOf([] { AppendRecord(TaggedRecord("x")); }), Failure::PathFileAccessError);
  EXPECT_EQ(FailureOf([] { OpenThoughtFile(); }), Failure::PathFileAccessError);
  // Creating a missing file does not create its parent directory, so this is a different failure
  // from the one above.
  EXPECT_EQ(FailureOf([] { AppendRecord(TaggedRecord("x"), "missing/QUIPWELL.DAT"); }), Failure::PathNotFound);
  EXPECT_EQ(FailureOf([] { OpenThoughtFile("missing/QUIPWELL.DAT"); }), Failure::PathNotFound);
}

TEST_F(ThoughtStoreTest, AnUnprivilegedUserIsRefusedAccess) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  WriteFileBytes(kThoughtFileName, Filler(630));
  ASSERT_EQ(::chmod(kThoughtFileName, 0600), 0);
  // Other users may enter the directory but not write in it. The first two refusals thus come from
  // the file's own 0600 mode, and the last one from the directory.
  ASSERT_EQ(::chmod(".", 0755), 0);
  const ChildOutcome append = RunInChild([] {
    // A failed setup throws a plain int, which carries none of the Failure values expected below.
    if (!testing::DropToNobody()) throw 0;
    AppendRecord(TaggedRecord("x"));
  });
  EXPECT_EQ(append.failure, Failure::PathFileAccessError);
  const ChildOutcome open = RunInChild([] {
    if (!testing::DropToNobody()) throw 0;
    OpenThoughtFile();
  });
  EXPECT_EQ(open.failure, Failure::PathFileAccessError);
  // A missing file in a directory the user cannot write cannot be created.
  ASSERT_EQ(::unlink(kThoughtFileName), 0);
  const ChildOutcome create = RunInChild([] {
    if (!testing::DropToNobody()) throw 0;
    OpenThoughtFile();
  });
  EXPECT_EQ(create.failure, Failure::PathFileAccessError);
  // The refused open must not have left an empty file behind.
  EXPECT_NE(::access(kThoughtFileName, F_OK), 0);
}

TEST_F(ThoughtStoreTest, AReadOnlyFileSystemIsReadButNotAppended) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root for a private mount namespace";
  const std::string data = Filler(630 * 2);
  const std::string here = directory_.path();
  const ChildOutcome outcome = RunInChild([&] {
    // The chdir is needed even though the path is the same: a process already in a directory stays
    // in the covered one after a mount, and relative names would miss the new file system.
    if (!testing::MountTmpfs(here.c_str(), 1 << 20) || ::chdir(here.c_str()) != 0) throw 0;
    WriteFileBytes(kThoughtFileName, data);
    if (!testing::RemountReadOnly(here.c_str())) throw 0;
    ThoughtFile thoughts = OpenThoughtFile();
    ThoughtRecord record;
    ReadRecord(thoughts, RecordCount(thoughts), record);
    // The second record is everything from byte 630 on. Reading it shows that a read-only medium
    // still serves records before the append is tried.
    if (Bytes(record) != data.substr(630)) throw 0;
    AppendRecord(TaggedRecord("x"));
  });
  EXPECT_EQ(outcome.failure, Failure::PermissionDenied);
}

TEST_F(ThoughtStoreTest, AFullDiskIsDiskFull) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root for a private mount namespace";
  const std::string here = directory_.path();
  const ChildOutcome outcome = RunInChild([&] {
    // One page of room: six records fit, the seventh does not.
    if (!testing::MountTmpfs(here.c_str(), 4096) || ::chdir(here.c_str()) != 0) throw 0;
    // Six records take 3780 bytes and leave 316 of the 4096; the seventh would end at 4410. The
    // limit of 100 is never reached, since the failure ends the loop.
    for (int i = 0; i < 100; ++i) AppendRecord(TaggedRecord(std::to_string(i)));
  });
  EXPECT_EQ(outcome.failure, Failure::DiskFull);
}

}  // namespace
}  // namespace quipwell::store
