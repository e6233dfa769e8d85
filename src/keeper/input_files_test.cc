#include "keeper/input_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/name_walk.h"
#include "support/child_process.h"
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
  for (const std::string& given : {d, d + "/"}) {
    const DirectoryListing listing = FilesInDirectory(given);
    EXPECT_THAT(listing.files, ElementsAre("C", "a.dat", "b", "b.u8"));
    EXPECT_THAT(listing.refused, ElementsAre());
    EXPECT_EQ(EntryPath(listing, "b"), d + "/b");
  }
  try {
    FilesInDirectory(d + "/b");
    ADD_FAILURE() << "a file is no directory";
  } catch (const DirectoryUnreadable& unreadable) {
    EXPECT_EQ(unreadable.error, ENOTDIR);
  }
}

// As root, in a directory that nobody owns: the entries were put there by
// nobody, not typed by root, so they are taken under the rule for links.
TEST(InputFilesTest, EntriesOfAnotherUsersDirectoryMeetTheRuleForLinks) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root, to give files to other users";
  constexpr uid_t kNobody = 65534;
  constexpr uid_t kOther = 1000;
  const testing::TempDirectory dir;
  const std::string secrets = dir.MakeDirectory("secrets");
  ASSERT_EQ(::chmod(secrets.c_str(), 0700), 0);
  dir.Write("secrets/SECRET", "root:only\n");
  ASSERT_EQ(::chmod(dir.Path("secrets/SECRET").c_str(), 0600), 0);
  const std::string d = dir.MakeDirectory("d");
  const auto give = [](const std::string& path, uid_t owner) {
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
  };
  const auto link = [&](const std::string& target, const std::string& name, uid_t owner) {
    ASSERT_EQ(::symlink(target.c_str(), (d + "/" + name).c_str()), 0) << name;
    give(d + "/" + name, owner);
  };
  dir.Write("d/own.txt", "nobody's\n");
  give(d + "/own.txt", kNobody);
  dir.Write("other.txt", "a third user's\n");
  give(dir.Path("other.txt"), kOther);
  link("../secrets/SECRET", "nobodys-secret", kNobody);
  link("own.txt", "nobodys-own", kNobody);                // to nobody's own file
  link("../secrets/SECRET", "roots-secret", 0);           // root's link
  link("../other.txt", "nobodys-other", kNobody);         // to a third user's file
  link("../secrets/missing", "nobodys-nothing", kNobody);  // to nothing, as far as the rule may tell
  link("../secrets/missing", "roots-nothing", 0);          // to nothing: not there at all
  ASSERT_EQ(::link(dir.Path("other.txt").c_str(), (d + "/second").c_str()), 0);
  give(d, kNobody);

  const DirectoryListing listing = FilesInDirectory(d);
  EXPECT_THAT(listing.files, ElementsAre("nobodys-own", "own.txt", "roots-secret"));
  EXPECT_THAT(listing.refused, ElementsAre("nobodys-nothing", "nobodys-other", "nobodys-secret", "second"));

  // Its entries are walked from the directory listed, whatever its name
  // leads to later: nobody's swap of the directory for a link to the
  // secrets does not aim the walk at them.
  ASSERT_EQ(::rename(d.c_str(), dir.Path("moved").c_str()), 0);
  ASSERT_EQ(::symlink("secrets", d.c_str()), 0);
  dir.Write("secrets/own.txt", "root's\n");
  const platform::NameWalk walk = platform::WalkNameIn(listing.directory, listing.path, "own.txt");
  const platform::File file(platform::OpenWalked(walk, O_RDONLY));
  ASSERT_TRUE(file.is_open()) << ::strerror(errno);
  char bytes[16] = {};
  EXPECT_EQ(std::string(bytes, static_cast<std::size_t>(::read(file.fd(), bytes, sizeof bytes))), "nobody's\n");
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
    EXPECT_EQ(LooksBinary(StartOf(fd)), c.binary) << c.bytes.size() << " bytes";
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
    ::close(fd);
  }
}

// UTF-16 by its mark, or by the NULs of Latin text in every other byte;
// what has NULs in both halves (an index of offsets) or none is no UTF-16.
TEST(InputFilesTest, Utf16IsKnownByItsMarkOrByItsNulBytes) {
  const auto bytes = [](std::initializer_list<int> list) {
    std::string text;
    for (const int b : list) text += static_cast<char>(b);
    return text;
  };
  const struct {
    std::string start;
    std::string form;  // "" for no UTF-16
  } cases[] = {
      {bytes({0xFF, 0xFE, 'H', 0}), "UTF-16 text (little-endian, by its byte order mark FFh FEh)"},
      {bytes({0xFE, 0xFF, 0, 'H'}), "UTF-16 text (big-endian, by its byte order mark FEh FFh)"},
      {bytes({'H', 0, 'i', 0, '\n', 0}), "UTF-16 text (little-endian: a NUL byte after each character)"},
      {bytes({0, 'H', 0, 'i', 0x4E, 0x2D}), "UTF-16 text (big-endian: a NUL byte before each character)"},
      // One character with a NUL half, the other without: still Latin text.
      {bytes({'a', 0, 0xE9, 0x4E}), "UTF-16 text (little-endian: a NUL byte after each character)"},
      {bytes({0, 0, 0, 2, 0, 0, 0, 0x10}), ""},  // an index of offsets
      {bytes({'a', 0, 'b', 'c', 'd', 'e'}), ""},  // a NUL in one character of three
      {"plain text\n", ""},
      {"", ""},
      {bytes({'a'}), ""},
      {"\xEF\xBB\xBFUTF-8 with its mark\n", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf16Form(c.start), c.form) << ::testing::PrintToString(c.start);
  }
}

TEST(InputFilesTest, TheStartOfAnInputIsReadWhereItBeginsAndNoFurther) {
  const testing::TempDirectory dir;
  dir.Write("f", std::string(5000, 'x') + "tail");
  const int fd = ::open(dir.Path("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(StartOf(fd).size(), kBinaryProbeBytes);
  EXPECT_EQ(StartOf(fd, 4998), "xxtail");
  EXPECT_EQ(StartOf(fd, 4998, 3), "xxt");
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  ::close(fd);
}

}  // namespace
}  // namespace quipwell::keeper
