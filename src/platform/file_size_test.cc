/*
 * Checks the probe against files, links, a FIFO and a socket made in a temporary directory, and
 * against /dev/null. Two tests run a table of names through FileSize or OpenIfPresent; the other
 * two change the current directory or the user, so they probe inside RunInChild. Checks that need
 * a second user run only as root.
 */
#include "platform/file_size.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
  WriteFileBytes(dir.Path("record"), std::string(630, 'r'));
  WriteFileBytes(dir.Path("empty"), "");
  ASSERT_EQ(mkdir(dir.Path("folder").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0644), 0);  // no writer: an open that waited would hang
  ASSERT_EQ(symlink("record", dir.Path("link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", dir.Path("dangling").c_str()), 0);
  // A sparse file past 2 GiB is present, not a negative size.
  {
    int fd = open(dir.Path("huge").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate extends the file without writing data. 3 << 30 is 3221225472, above the signed
    // 32-bit maximum of 2147483647; cut to 32 bits it would read as -1073741824.
    ASSERT_EQ(ftruncate(fd, 3LL << 30), 0);
    close(fd);
  }

  // A name missing from a directory that exists gives 0, as folder/QUIPWELL.DAT does, while a
  // missing directory (ENOENT) or a file in its place (ENOTDIR) gives -1.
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
    EXPECT_EQ(FileSize(dir.Path(c.name).c_str()), c.size) << c.name;
  }
  EXPECT_EQ(FileSize("/dev/null"), 0);
  EXPECT_EQ(access(dir.Path("missing").c_str(), F_OK), -1) << "the probe created a file";
}

TEST(OpenIfPresent, TellsWhatStandsAtTheNameAndFollowsOnlyTrustedLinks) {
  TempDirectory dir;
  WriteFileBytes(dir.Path("record"), std::string(630, 'r'));
  WriteFileBytes(dir.Path("empty"), "");
  ASSERT_EQ(mkdir(dir.Path("folder").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("record", dir.Path("link").c_str()), 0);
  ASSERT_EQ(symlink("empty", dir.Path("link-to-empty").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", dir.Path("dangling").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", dir.Path("null").c_str()), 0);
  // The hard link raises the link count of the shared inode to 2, so single_name is false under
  // either name.
  ASSERT_EQ(link(dir.Path("empty").c_str(), dir.Path("second-name").c_str()), 0);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  const std::string socket_path = dir.Path("socket");
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  // bind creates the socket's name in the file system. Opening that name fails, so the probe has
  // to learn the kind from stat.
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // A link of another user in a directory of ours is not followed, for
  // every user, root included.
  const bool root = quipwell::testing::IsRoot();
  if (root) {
    ASSERT_EQ(symlink("record", dir.Path("foreign").c_str()), 0);
    // lchown changes the link itself, not record. The new owner is neither the running user nor
    // the owner of the directory, which is what makes the link untrusted.
    ASSERT_EQ(lchown(dir.Path("foreign").c_str(), 65534, 65534), 0);
  }

  struct Case {
    std::string name;
    Found found;
    bool through_link;
    std::int64_t size;
  } cases[] = {
      {"record", Found::Regular, false, 630},
      {"empty", Found::Regular, false, 0},
      {"missing", Found::Missing, false, 0},
      {"folder", Found::Directory, false, 0},
      {"fifo", Found::Fifo, false, 0},
      {"socket", Found::Socket, false, 0},
      {"link", Found::Regular, true, 630},
      {"link-to-empty", Found::Regular, true, 0},
      {"dangling", Found::DanglingLink, true, 0},
      {"null", Found::Device, true, 0},
  };
  for (const Case& c : cases) {
    const ProbedFile probed = OpenIfPresent(dir.Path(c.name).c_str());
    EXPECT_EQ(probed.found, c.found) << c.name;
    EXPECT_EQ(probed.through_link, c.through_link) << c.name;
    EXPECT_EQ(probed.size, c.size) << c.name;
    // The empty file is opened too, but the probe closes it again, so only the rows of 630 bytes
    // come back open.
    EXPECT_EQ(probed.file.is_open(), c.size > 0) << c.name;
  }
  EXPECT_FALSE(OpenIfPresent(dir.Path("second-name").c_str()).single_name);
  if (root) {
    const ProbedFile foreign = OpenIfPresent(dir.Path("foreign").c_str());
    EXPECT_EQ(foreign.found, Found::UntrustedLink);
    EXPECT_EQ(foreign.size, 0);
  }
  close(listener);
}

TEST(FileSize, GivesMinusOneInACurrentDirectoryThatWasRemoved) {
  TempDirectory dir;
  const std::string gone = dir.Path("gone");
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  // The directory is removed while it is the current one, so the bare name has no directory left
  // to be looked up in. Throwing 0 marks a failed setup and 1 a wrong size; either keeps the body
  // from returning.
  auto outcome = quipwell::testing::RunInChild([&] {
    if (chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0) throw 0;
    if (FileSize("QUIPWELL.DAT") != -1) throw 1;
  });
  EXPECT_TRUE(outcome.returned);
}

TEST(FileSize, GivesZeroForAFileItMayNotRead) {
  if (!quipwell::testing::IsRoot()) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  TempDirectory dir;
  const std::string path = dir.Path("secret");
  WriteFileBytes(path, std::string(630, 's'));
  ASSERT_EQ(chmod(path.c_str(), 0000), 0);
  // The other user must be able to search the directory; otherwise the open would be refused
  // there, with the same result of 0, and the file's own mode would go untested.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  auto outcome = quipwell::testing::RunInChild([&] {
    if (!quipwell::testing::DropToNobody()) throw 0;
    if (FileSize(path.c_str()) != 0) throw 1;
  });
  EXPECT_TRUE(outcome.returned);
}

}  // namespace
}  // namespace quipwell::platform
