/*
 * Exercises the file layer against real files, judging it by the bytes left on disk and by the
 * FatalFailure that a failed operation throws. Expected failures are caught in the test itself,
 * except for the file size limit, which runs in a child process. The FreshFile tests change what
 * stands at the name between the start of the object and its Commit(), so the order of their steps
 * is what they test.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_directory.h"

namespace quipwell::platform {
namespace {

using quipwell::testing::ReadFileBytes;
using quipwell::testing::TempDirectory;
using quipwell::testing::WriteFileBytes;

TEST(ReadAtWriteAt, TransferAtTheOffsetAndLeaveThePositionAlone) {
  TempDirectory dir;
  const std::string path = dir.Path("f");
  WriteFileBytes(path, "0123456789");
  File file = Open(path.c_str(), O_RDWR, FileKind::Record);
  // Position 2 is one that no transfer below would leave behind: they end at 4, 10, 20 or 14.
  ASSERT_EQ(Seek(file, 2, SEEK_SET, FileKind::Record), 2);

  char buffer[16] = {};
  // The file has ten bytes, so four bytes from offset 7 come back as three, and reads at or past
  // the end give none.
  struct Case {
    std::int64_t offset;
    std::size_t size;
    std::string got;
  } cases[] = {{0, 4, "0123"}, {7, 4, "789"}, {10, 4, ""}, {20, 4, ""}};
  for (const Case& c : cases) {
    const std::size_t n = ReadAt(file, buffer, c.size, c.offset, FileKind::Record);
    // The buffer still holds bytes of earlier rounds, so only the n just read are compared.
    EXPECT_EQ(std::string(buffer, n), c.got) << c.offset;
  }
  WriteAt(file, "ab", 2, 8, FileKind::Record);
  WriteAt(file, "xy", 2, 12, FileKind::Record);  // past the end leaves a hole of zero bytes
  // The length is given because the text holds zero bytes: 8 and 9 are overwritten, 10 and 11 are
  // the hole, 12 and 13 end the file.
  EXPECT_EQ(ReadFileBytes(path), std::string("01234567ab\0\0xy", 14));
  EXPECT_EQ(SizeOf(file, FileKind::Record), 14);
  EXPECT_EQ(Seek(file, 0, SEEK_CUR, FileKind::Record), 2) << "the position moved";
}

TEST(ReadAtWriteAt, AFullFileIsDiskFullWithItsError) {
  TempDirectory dir;
  const std::string path = dir.Path("f");
  // The size limit and the ignored signal apply to a whole process, so they are set in a child.
  const auto outcome = quipwell::testing::RunInChild([&] {
    // By default SIGXFSZ kills the process; ignored, it lets the write fail with EFBIG instead.
    std::signal(SIGXFSZ, SIG_IGN);
    File file = Open(path.c_str(), O_RDWR | O_CREAT, FileKind::Record);
    rlimit limit{100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    const std::string bytes(200, 'b');
    try {
      WriteAt(file, bytes.data(), bytes.size(), 0, FileKind::Record);
    } catch (const FatalFailure& failure) {
      // A short write first, then EFBIG on the retry.
      if (failure.error != EFBIG) _exit(3);
      // Thrown on so that the condition reaches outcome.failure.
      throw;
    }
  });
  EXPECT_EQ(outcome.failure, Failure::DiskFull);
  // The 100 bytes that fitted stay in the file; a failed write is not undone.
  EXPECT_EQ(ReadFileBytes(path), std::string(100, 'b'));
}

TEST(StartWriteback, HandsWrittenBytesOnAndIsNoFailureWhereItCannot) {
  TempDirectory dir;
  const std::string path = dir.Path("f");
  File file = Open(path.c_str(), O_RDWR | O_CREAT, FileKind::Record);
  const std::string bytes(3 << 20, 'w');
  WriteAt(file, bytes.data(), bytes.size(), 0, FileKind::Record);
  StartWriteback(file, 0, 1 << 20, FileKind::Record);
  StartWriteback(file, 1 << 20, 5 << 20, FileKind::Record);  // past the end too
  EXPECT_EQ(ReadFileBytes(path), bytes);

  // A pipe and a device have nothing to write back.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  File read_end(ends[0]);
  File write_end(ends[1]);
  // No check is needed here: a FatalFailure would escape and fail the test.
  StartWriteback(write_end, 0, 4096, FileKind::Record);
  File device = Open("/dev/null", O_WRONLY, FileKind::Record);
  StartWriteback(device, 0, 4096, FileKind::Record);

  // A descriptor that is no file at all is a failure to write.
  try {
    // A default File holds descriptor -1.
    StartWriteback(File(), 0, 4096, FileKind::Record);
    ADD_FAILURE() << "no failure without a file";
  } catch (const FatalFailure& failure) {
    EXPECT_EQ(failure.error, EBADF);
  }
}

TEST(FreshFileTest, AnEmptyFileWrittenMeanwhileIsReplacedNeverWrittenTwice) {
  TempDirectory dir;
  const std::string path = dir.Path("QUIPWELL.MNU");
  WriteFileBytes(path, "");
  // Another run holds the empty file's lock and writes its menu into it.
  File other = Open(path.c_str(), O_RDWR | O_APPEND, FileKind::Text);
  // Zeroed, it has a length of 0, which covers the whole file, and the zero l_pid that F_OFD_SETLK
  // requires.
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  // An open file description lock conflicts even within one process, where a classic record lock
  // would not.
  ASSERT_EQ(::fcntl(other.fd(), F_OFD_SETLK, &whole), 0);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    static_cast<void>(::write(other.fd(), "the other run's menu\r\n", 22));
    // Closing drops the lock, so it goes only after the other menu has been written.
    other.Close();
  });
  {
    FreshFile menu(path.c_str(), FileKind::Text);
    static_cast<void>(::write(menu.file().fd(), "this run's menu\r\n", 17));
    menu.Commit();
  }
  writer.join();
  // Written over the other menu in place, these 17 bytes would leave the last 5 of its 22 behind.
  EXPECT_EQ(ReadFileBytes(path), "this run's menu\r\n");
}

TEST(FreshFileTest, ReplacesTheOldFileWholeAndGivesWayToADirectoryPutThereMeanwhile) {
  TempDirectory dir;
  const std::string path = dir.Path("QUIPWELL.MNU");
  const std::string second = dir.Path("second name");
  WriteFileBytes(path, "the old menu\r\n");
  ASSERT_EQ(::link(path.c_str(), second.c_str()), 0);
  {
    FreshFile menu(path.c_str(), FileKind::Text);
    static_cast<void>(::write(menu.file().fd(), "the new menu\r\n", 14));
    menu.Commit();
  }
  EXPECT_EQ(ReadFileBytes(path), "the new menu\r\n");
  EXPECT_EQ(ReadFileBytes(second), "the old menu\r\n") << "a second name keeps the old menu";

  // A directory put at the name after the look is left where it is.
  bool failed = false;
  {
    FreshFile menu(path.c_str(), FileKind::Text);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    try {
      // A regular file cannot be renamed over a directory.
      menu.Commit();
    } catch (const FatalFailure&) {
      // Caught inside the block, so the destructor still runs after the failed Commit().
      failed = true;
    }
  }
  EXPECT_TRUE(failed);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(::rmdir(path.c_str()), 0);
  EXPECT_EQ(::unlink(second.c_str()), 0);
  // rmdir succeeds only on an empty directory, so a temporary name left behind would show here.
  EXPECT_EQ(::rmdir(dir.path().c_str()), 0) << "nothing else is left in the directory";
  // Made again because dir still refers to it.
  ASSERT_EQ(::mkdir(dir.path().c_str(), 0700), 0);
}

TEST(FatalFailure, CarriesTheSystemErrorItCameFrom) {
  TempDirectory dir;
  // The first two share ENOENT and differ in the directory part: "no/such" does not exist, while
  // that of "missing" does.
  struct Case {
    std::string name;
    int flags;
    int error;
    Failure failure;
  } cases[] = {
      {"missing", O_RDONLY, ENOENT, Failure::FileNotFound},
      {"no/such/dir", O_RDONLY, ENOENT, Failure::PathNotFound},
      {".", O_WRONLY, EISDIR, Failure::PathFileAccessError},
  };
  for (const Case& c : cases) {
    try {
      Open(dir.Path(c.name).c_str(), c.flags, FileKind::Text);
      ADD_FAILURE() << c.name << " opened";
    } catch (const FatalFailure& failure) {
      EXPECT_EQ(failure.failure, c.failure) << c.name;
      EXPECT_EQ(failure.error, c.error) << c.name;
    }
  }
  try {
    Fail(Failure::DiskFull);
  } catch (const FatalFailure& failure) {
    EXPECT_EQ(failure.error, 0) << "a condition of the program's own has no system error";
  }
}

}  // namespace
}  // namespace quipwell::platform
