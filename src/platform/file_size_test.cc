#include "platform/file_size.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_directory.h"

namespace quipwell::platform {
namespace {

using quipwell::testing::TempDirectory;
using quipwell::testing::WriteFileBytes;

TEST(FileSize, MeasuresOnlyRegularFilesItCanOpen) {
  TempDirectory dir;
  WriteFileBytes(dir.File("record"), std::string(630, 'r'));
  WriteFileBytes(dir.File("empty"), "");
  ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0644), 0);  // no writer: an open that waited would hang
  ASSERT_EQ(symlink("record", dir.File("link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", dir.File("dangling").c_str()), 0);
  // A sparse file past 2 GiB is present, not a negative size.
  {
    int fd = open(dir.File("huge").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 3LL << 30), 0);
    close(fd);
  }

  struct Case {
    std::string name;
    std::int64_t size;
  } cases[] = {
      {"record", 630},
      {"empty", 0},
      {"missing", 0},
      {"folder", 0},
      {"fifo", 0},
      {"link", 630},
      {"dangling", 0},
      {"huge", 3LL << 30},
      {"no-such-dir/QUIPWELL.DAT", -1},
      {"no/such/dirs/QUIPWELL.DAT", -1},
      {"record/QUIPWELL.DAT", -1},  // a file where a directory should be
      {"folder/QUIPWELL.DAT", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileSize(dir.File(c.name).c_str()), c.size) << c.name;
  }
  EXPECT_EQ(FileSize("/dev/null"), 0);
  EXPECT_EQ(access(dir.File("missing").c_str(), F_OK), -1) << "the probe created a file";
}

TEST(FileSize, GivesMinusOneInACurrentDirectoryThatWasRemoved) {
  TempDirectory dir;
  const std::string gone = dir.File("gone");
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  auto outcome = quipwell::testing::RunInChild([&] {
    if (chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0) throw 0;
    if (FileSize("QUIPWELL.DAT") != -1) throw 1;
  });
  EXPECT_TRUE(outcome.returned);
}

TEST(FileSize, GivesZeroForAFileItMayNotRead) {
  if (!quipwell::testing::IsRoot()) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  TempDirectory dir;
  const std::string path = dir.File("secret");
  WriteFileBytes(path, std::string(630, 's'));
  ASSERT_EQ(chmod(path.c_str(), 0000), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  auto outcome = quipwell::testing::RunInChild([&] {
    if (!quipwell::testing::DropToNobody()) throw 0;
    if (FileSize(path.c_str()) != 0) throw 1;
  });
  EXPECT_TRUE(outcome.returned);
}

}  // namespace
}  // namespace quipwell::platform
