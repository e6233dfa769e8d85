/*
 * Exercises the append, removal, replacement and read paths on real files in temporary
 * directories, comparing whole file contents byte for byte. Expected contents come from small
 * helpers that build numbered records, so a lost, doubled or misplaced record shows as a
 * difference. Failures are provoked for real: a full disk inside a child process, a callback that
 * throws halfway, a second process waiting for the lock, and a file truncated or renamed over
 * while it is read. Where a rewrite could leave a temporary file behind, the directory is listed
 * as well.
 */
#include "keeper/collection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_directory.h"

namespace quipwell::keeper {
namespace {

using quipwell::testing::ReadFileBytes;
using quipwell::testing::TempDirectory;
using quipwell::testing::WriteFileBytes;

store::ThoughtRecord Numbered(int n) {
  store::ThoughtRecord record;
  store::SetLine(record, 1, "Thought " + std::to_string(n));
  for (int k = 2; k <= store::kLinesPerRecord; ++k) store::SetLine(record, k, "");
  return record;
}

// Records follow each other with no separator, as in the data file: Bytes({1, 2}) is 2 * 630 =
// 1260 bytes.
std::string Bytes(std::initializer_list<int> numbers) {
  std::string bytes;
  for (int n : numbers) {
    const store::ThoughtRecord record = Numbered(n);
    bytes.append(record.bytes.data(), record.bytes.size());
  }
  return bytes;
}

// Both ends are included: Range(2, 3) equals Bytes({2, 3}).
std::string Range(int from, int to) {
  std::string bytes;
  for (int n = from; n <= to; ++n) bytes += Bytes({n});
  return bytes;
}

// Names in `directory` other than the collection's own files.
std::vector<std::string> Strays(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename();
    // A configuration or menu file would count as a stray too; the tests that call this create
    // neither.
    if (name != "QUIPWELL.DAT" && name != "QUIPWELL.LCK") names.push_back(name);
  }
  return names;
}

TEST(PathsInTest, NamesTheThreeFilesInTheDirectory) {
  const CollectionPaths here = PathsIn(".");
  EXPECT_EQ(here.data, "QUIPWELL.DAT");
  EXPECT_EQ(here.menu, "QUIPWELL.MNU");
  const CollectionPaths there = PathsIn("/srv/bbs/");
  EXPECT_EQ(there.directory, "/srv/bbs");
  EXPECT_EQ(there.config, "/srv/bbs/QUIPWELL.CFG");
}

TEST(RecordSpoolTest, AppendsEveryRecordInOrderOverAPartialTail) {
  TempDirectory dir;
  const std::string path = dir.Path("QUIPWELL.DAT");
  WriteFileBytes(path, Bytes({1, 2}) + "cut off");
  // More records than the spool keeps in memory, so part comes from its file.
  RecordSpool spool;
  // Adds 2498 records after the two whole ones, which makes 2500. The 7 bytes of "cut off" must be
  // overwritten, or each later record would start 7 bytes late.
  for (int n = 3; n <= 2500; ++n) spool.Add(Numbered(n));
  EXPECT_EQ(spool.AppendTo(path), 2500);
  EXPECT_EQ(ReadFileBytes(path), Range(1, 2500));

  // The data file is created when missing.
  RecordSpool one;
  one.Add(Numbered(7));
  EXPECT_EQ(one.AppendTo(dir.Path("NEW.DAT")), 1);
  EXPECT_EQ(ReadFileBytes(dir.Path("NEW.DAT")), Bytes({7}));
}

TEST(RecordSpoolTest, AFullDiskAddsNoneOfTheRecords) {
  if (!quipwell::testing::IsRoot()) GTEST_SKIP() << "needs root for a private tmpfs mount";
  TempDirectory dir;
  const std::string original = Range(1, 10);
  constexpr int kWrongFailure = 3;
  constexpr int kChanged = 4;
  const auto outcome = quipwell::testing::RunInChild([&] {
    // 64 KiB holds the 10 original records (6300 bytes) but not all 300 (189000 bytes), so the
    // append has to fail.
    if (!quipwell::testing::MountTmpfs(dir.path().c_str(), 64 * 1024)) ::_exit(2);
    const std::string path = dir.Path("QUIPWELL.DAT");
    WriteFileBytes(path, original);
    RecordSpool spool;
    for (int n = 11; n <= 300; ++n) spool.Add(Numbered(n));
    try {
      spool.AppendTo(path);
    } catch (const FatalFailure& failure) {
      // The contents are compared here in the child, before the rethrow, and each way to go wrong
      // has its own exit code, which reaches the parent in the wait status.
      if (failure.failure != Failure::DiskFull) ::_exit(kWrongFailure);
      if (ReadFileBytes(path) != original) ::_exit(kChanged);
      throw;
    }
  });
  // A raw wait status carries the exit code in its second byte, so this is the child's _exit(2)
  // after a failed mount.
  if (outcome.other_status == (2 << 8)) GTEST_SKIP() << "tmpfs mounts do not work here";
  EXPECT_EQ(outcome.failure, Failure::DiskFull) << "wait status " << outcome.other_status;
}

TEST(RemoveRecordTest, RewritesTheFileWithoutTheRecord) {
  TempDirectory dir;
  const std::string path = dir.Path("QUIPWELL.DAT");
  WriteFileBytes(path, Range(1, 5));
  ::chmod(path.c_str(), 0640);
  // Left behind by a rewrite that was killed before its rename.
  WriteFileBytes(TemporaryPrefix(path) + "a1B2c3", "stale");

  RemoveOutcome outcome = RemoveRecord(path, 3);
  EXPECT_TRUE(outcome.removed);
  EXPECT_EQ(outcome.count, 4);
  EXPECT_EQ(ReadFileBytes(path), Bytes({1, 2, 4, 5}));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  // Covers both the stale file planted above and the temporary file of this removal.
  EXPECT_THAT(Strays(dir.path()), ::testing::IsEmpty());

  // Numbers are positions in the current file: without record 1 it holds 2, 4, 5, so removing the
  // third drops 5 and leaves 2, 4.
  EXPECT_TRUE(RemoveRecord(path, 1).removed);
  EXPECT_TRUE(RemoveRecord(path, 3).removed);
  EXPECT_EQ(ReadFileBytes(path), Bytes({2, 4}));

  // Below the first record, one past the last of two, and far beyond.
  for (std::int64_t n : {0, 3, 99}) {
    outcome = RemoveRecord(path, n);
    EXPECT_FALSE(outcome.removed) << n;
    EXPECT_EQ(outcome.count, 2);
  }
  EXPECT_EQ(ReadFileBytes(path), Bytes({2, 4}));
}

TEST(RemoveRecordTest, LeavesOutAPartialTail) {
  TempDirectory dir;
  const std::string path = dir.Path("QUIPWELL.DAT");
  WriteFileBytes(path, Range(1, 2) + "partial");
  const RemoveOutcome outcome = RemoveRecord(path, 2);
  EXPECT_EQ(outcome.tail_bytes, 7);
  EXPECT_EQ(outcome.count, 1);
  EXPECT_EQ(ReadFileBytes(path), Bytes({1}));
}

TEST(RemoveRecordTest, ReplacesTheFileThatALinkPointsTo) {
  TempDirectory dir;
  const std::string real = dir.Path("collection.dat");
  const std::string link = dir.Path("QUIPWELL.DAT");
  WriteFileBytes(real, Range(1, 3));
  ASSERT_EQ(::symlink("collection.dat", link.c_str()), 0);
  EXPECT_TRUE(RemoveRecord(link, 2).removed);
  struct stat info {};
  // lstat looks at the link itself; stat would follow it and report a regular file either way.
  ASSERT_EQ(::lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(ReadFileBytes(real), Bytes({1, 3}));
}

TEST(ReplaceFileTest, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  TempDirectory dir;
  const std::string path = dir.Path("QUIPWELL.DAT");
  WriteFileBytes(path, Range(1, 3));
  platform::WriterLock lock = platform::TakeWriterLock(platform::LockPurpose::Rewrite, path.c_str());
  EXPECT_THROW(ReplaceFile(path, lock.OpenFile(),
                           [](const platform::File& replacement) {
                             // Fails with part of the replacement already written, so the
                             // exception leaves ReplaceFile before the rename.
                             platform::WriteAll(replacement, "half", 4, platform::FileKind::Record);
                             Fail(Failure::DiskFull);
                           }),
               FatalFailure);
  EXPECT_EQ(ReadFileBytes(path), Range(1, 3));
  EXPECT_THAT(Strays(dir.path()), ::testing::IsEmpty());
}


TEST(ReplaceFileTest, AnAppendThatWaitedForTheLockLandsInTheNewFile) {
  TempDirectory dir;
  const std::string path = dir.Path("QUIPWELL.DAT");
  WriteFileBytes(path, Range(1, 3));
  // Held in an optional so that parent and child can each drop their copy at a chosen point.
  std::optional<platform::WriterLock> lock = platform::TakeWriterLock(platform::LockPurpose::Rewrite, path.c_str());

  // Output still buffered at the fork would otherwise be in both processes and could be printed
  // twice.
  std::fflush(nullptr);
  const pid_t appender = ::fork();
  if (appender == 0) {
    // The copy of the locked descriptor would keep the lock held for ever.
    lock.reset();
    ::alarm(30);  // never outlive a test that went wrong
    try {
      store::AppendRecord(Numbered(4), path.c_str());
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  ASSERT_GT(appender, 0);
  // The replacement must not start before the appender waits; an appender that came later would
  // simply open the new file and prove nothing.
  ASSERT_TRUE(testing::BecomesBlockedInLock(appender)) << "the appender never waited for the lock";

  // What a removal of record 1 does while it holds the lock.
  ReplaceFile(path, lock->OpenFile(), [&](const platform::File& replacement) {
    const std::string rest = Range(2, 3);
    platform::WriteAll(replacement, rest.data(), rest.size(), platform::FileKind::Record);
  });
  // Released before waitpid, or the parent would wait for a child that waits for this lock until
  // its alarm goes off.
  lock.reset();

  int status = 0;
  ASSERT_EQ(::waitpid(appender, &status, 0), appender);
  // A child ended by its alarm did not exit normally, so it fails here just as exit code 1 does.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Had record 4 gone into the replaced file, only 2 and 3 would be here.
  EXPECT_EQ(ReadFileBytes(path), Bytes({2, 3, 4}));
}

TEST(ForEachRecordTest, AFileThatShrinksBelowItsCountIsRefusedAndOneReplacedIsReadWhole) {
  TempDirectory dir;
  const std::string path = dir.Path("QUIPWELL.DAT");
  for (const bool replace : {false, true}) {
    WriteFileBytes(path, Range(1, 300));
    const platform::File file = platform::Open(path.c_str(), O_RDONLY, platform::FileKind::Record);
    std::int64_t seen = 0;
    const auto visit = [&](std::int64_t n, const store::ThoughtRecord&) {
      seen = n;
      // Disturbs the file once, during the first record, when the count of 300 is already fixed.
      if (n != 1) return;
      if (replace) {
        WriteFileBytes(dir.Path("new"), Range(1, 2));
        // An ASSERT that fails in here returns from the lambda only; the reading goes on.
        ASSERT_EQ(::rename(dir.Path("new").c_str(), path.c_str()), 0);
      } else {
        // Leaves exactly 50 whole records of 630 bytes, the 50 in the refusal's text.
        ASSERT_EQ(::truncate(path.c_str(), 50 * 630), 0);
      }
    };
    if (replace) {
      ForEachRecord(file, visit, path);
      EXPECT_EQ(seen, 300);
    } else {
      try {
        ForEachRecord(file, visit, path);
        ADD_FAILURE() << "no refusal";
      } catch (const CollectionRefusal& refusal) {
        EXPECT_EQ(refusal.file, path);
        EXPECT_EQ(refusal.text, "shrank from 300 to 50 thoughts while it was read");
      }
    }
  }
}

}  // namespace
}  // namespace quipwell::keeper
