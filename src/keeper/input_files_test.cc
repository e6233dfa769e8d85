#include "keeper/input_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_directory.h"

namespace quipwell::keeper {
namespace {

using ::testing::ElementsAre;

TEST(InputFilesTest, ADirectoryStandsForItsRegularFilesInNameOrder) {
  const testing::TempDirectory dir;
  const std::string d = dir.MakeDirectory("d");
  dir.Write("d/b", "two\n");
  dir.Write("d/a.dat", std::string("\0\0\0\2", 4));
  dir.Write("d/C", "three\n");
  dir.Write("d/.hidden", "no\n");
  dir.MakeDirectory("d/below");
  dir.Write("d/below/x", "never\n");
  ASSERT_EQ(::symlink("b", (d + "/b.u8").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (d + "/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);
  // Links to regular files are there (the caller tells them from their
  // targets); directories, FIFOs and dangling links are not.
  EXPECT_THAT(FilesInDirectory(d), ElementsAre(d + "/C", d + "/a.dat", d + "/b", d + "/b.u8"));
  EXPECT_THAT(FilesInDirectory(d + "/"), ElementsAre(d + "/C", d + "/a.dat", d + "/b", d + "/b.u8"));
  try {
    FilesInDirectory(d + "/b");
    ADD_FAILURE() << "a file is no directory";
  } catch (const DirectoryUnreadable& unreadable) {
    EXPECT_EQ(unreadable.error, ENOTDIR);
  }
}

TEST(InputFilesTest, ANulByteInTheFirst4KiBMakesAFileBinary) {
  const testing::TempDirectory dir;
  const struct {
    std::string bytes;
    bool binary;
  } cases[] = {
      {"plain text\n%\n", false},
      {"", false},
      {std::string("\0\0\0\2\0\0\0\x10", 8), true},
      {std::string(4095, 'x') + '\0', true},
      {std::string(4096, 'x') + '\0', false},
  };
  for (const auto& c : cases) {
    dir.Write("f", c.bytes);
    const int fd = ::open(dir.Path("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(LooksBinary(fd), c.binary) << c.bytes.size() << " bytes";
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
    ::close(fd);
  }
}

}  // namespace
}  // namespace quipwell::keeper
