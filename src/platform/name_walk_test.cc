#include "platform/name_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "support/child_process.h"
#include "support/temp_directory.h"

namespace quipwell::platform {
namespace {

using quipwell::testing::TempDirectory;

constexpr uid_t kNobody = 65534;
constexpr uid_t kOther = 1000;

// A link at `path` to `target`, owned by `owner`.
void Link(const std::string& target, const std::string& path, uid_t owner) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
}

// What an open through `name` read: the first bytes, or "refused"/errno text.
std::string ReadThrough(const std::string& name, int flags = O_RDONLY) {
  const int fd = OpenNoStrangeLink(name.c_str(), flags | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == EACCES ? "refused" : std::string("error ") + std::to_string(errno);
  File file(fd);
  char bytes[16] = {};
  const ssize_t got = ::read(fd, bytes, sizeof bytes - 1);
  return got < 0 ? "opened" : std::string(bytes, static_cast<std::size_t>(got));
}

// The rule, case by case, for a root that runs in a board that belongs to
// nobody, with files of root, of nobody and of a third user beside it.
TEST(NameWalkTest, FollowsOnlyWhatTheOwnerOfEachHopCouldReach) {
  if (!quipwell::testing::IsRoot()) GTEST_SKIP() << "needs root to give links to other users";
  const struct Case {
    const char* what;
    std::vector<std::tuple<const char*, const char*, uid_t>> links;  // target, name in the board, owner
    std::string expected;  // through board/DAT
  } cases[] = {
      {"root's own link to root's file", {{"../secret/SECRET", "DAT", 0}}, "root-only"},
      {"nobody's link to root's file", {{"../secret/SECRET", "DAT", kNobody}}, "refused"},
      {"nobody's link to nobody's file", {{"mine", "DAT", kNobody}}, "nobody's"},
      {"the third user's link to nobody's file", {{"mine", "DAT", kOther}}, "refused"},
      {"root's link to nobody's link to root's file",
       {{"HOP", "DAT", 0}, {"../secret/SECRET", "HOP", kNobody}},
       "refused"},
      {"nobody's link to root's link to root's file",
       {{"HOP", "DAT", kNobody}, {"../secret/SECRET", "HOP", 0}},
       "refused"},
      {"nobody's link to nobody's link to nobody's file", {{"HOP", "DAT", kNobody}, {"mine", "HOP", kNobody}},
       "nobody's"},
      {"nobody's link through nobody's directory link into root's directory",
       {{"LINKDIR/SECRET", "DAT", kNobody}, {"../secret", "LINKDIR", kNobody}},
       "refused"},
      {"root's link through nobody's directory link into root's directory",
       {{"LINKDIR/SECRET", "DAT", 0}, {"../secret", "LINKDIR", kNobody}},
       "refused"},
      {"nobody's link to nothing", {{"gone", "DAT", kNobody}}, "refused"},
      {"root's link to nothing", {{"gone", "DAT", 0}}, "error 2"},
  };
  for (const Case& c : cases) {
    TempDirectory dir;
    const std::string board = dir.MakeDirectory("board");
    const std::string secret = dir.MakeDirectory("secret");
    ASSERT_EQ(::chown(board.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
    dir.Write("secret/SECRET", "root-only");
    ASSERT_EQ(::chmod(dir.Path("secret/SECRET").c_str(), 0600), 0);
    dir.Write("board/mine", "nobody's");
    ASSERT_EQ(::chown(dir.Path("board/mine").c_str(), kNobody, kNobody), 0);
    for (const auto& [target, name, owner] : c.links) Link(target, board + "/" + name, owner);
    EXPECT_EQ(ReadThrough(board + "/DAT"), c.expected) << c.what;
    const NameWalk walk = WalkName((board + "/DAT").c_str());
    EXPECT_EQ(walk.refusal != Refusal::None, c.expected == "refused") << c.what;
    if (walk.refusal != Refusal::None) {
      EXPECT_FALSE(RefusalText(walk).empty()) << c.what;
    }
  }
}

// A file with a second name is used only when it belongs to the user, to
// root or to the owner of the directory holding it; devices are never
// written when they are block devices, nor opened through another user's
// link; the user's own way to /dev/null stays open.
TEST(NameWalkTest, SecondNamesAndDevices) {
  if (!quipwell::testing::IsRoot()) GTEST_SKIP() << "needs root to give files to other users";
  TempDirectory dir;
  const std::string board = dir.MakeDirectory("board");
  ASSERT_EQ(::chown(board.c_str(), kNobody, kNobody), 0);
  dir.Write("theirs", "third user's");
  ASSERT_EQ(::chown(dir.Path("theirs").c_str(), kOther, kOther), 0);
  ASSERT_EQ(::link(dir.Path("theirs").c_str(), (board + "/DAT").c_str()), 0);
  dir.Write("nobodys", "nobody's");
  ASSERT_EQ(::chown(dir.Path("nobodys").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::link(dir.Path("nobodys").c_str(), (board + "/OWN").c_str()), 0);
  ASSERT_EQ(::mknod((board + "/BLOCK").c_str(), S_IFBLK | 0600, makedev(7, 250)), 0);
  Link("/dev/null", board + "/NULL", kNobody);
  Link("/dev/null", board + "/MYNULL", 0);

  EXPECT_EQ(ReadThrough(board + "/DAT"), "refused");
  EXPECT_EQ(WalkName((board + "/DAT").c_str()).refusal, Refusal::SharedHardLink);
  EXPECT_EQ(ReadThrough(board + "/OWN"), "nobody's");
  EXPECT_EQ(ReadThrough(board + "/BLOCK", O_WRONLY), "refused");
  EXPECT_EQ(ReadThrough(board + "/NULL", O_WRONLY), "refused");
  EXPECT_EQ(ReadThrough(board + "/MYNULL", O_WRONLY), "opened");
  EXPECT_EQ(ReadThrough("/dev/null", O_WRONLY), "opened");
  // Nothing is created through a link, nor at a name the rule refuses.
  Link("made", board + "/DANGLING", 0);
  EXPECT_LT(OpenNoStrangeLink((board + "/DANGLING").c_str(), O_RDWR | O_CREAT), 0);
  EXPECT_FALSE(dir.Exists("board/made"));
}

// A descriptor of this process named through /proc (as /dev/stdout leads
// there) is the open file it stands for, a pipe included, whose link text
// ("pipe:[...]") is no path; another user's link to one is judged by the
// file, as any link.
TEST(NameWalkTest, ADescriptorOfThisProcessIsTheFileItHolds) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const File reader(ends[0]);
  const File writer(ends[1]);
  const std::string self = "/proc/self/fd/" + std::to_string(ends[1]);
  for (const std::string& name : {self, "/dev/fd/" + std::to_string(ends[1])}) {
    const NameWalk walk = WalkName(name.c_str());
    EXPECT_TRUE(walk.through_proc) << name;
    EXPECT_TRUE(S_ISFIFO(walk.info.st_mode)) << name;
    const File out(OpenWalked(walk, O_WRONLY));
    ASSERT_TRUE(out.is_open()) << name << ": " << errno;
    ASSERT_EQ(::write(out.fd(), "x", 1), 1);
    char got = 0;
    ASSERT_EQ(::read(reader.fd(), &got, 1), 1);
    EXPECT_EQ(got, 'x');
  }
  if (!quipwell::testing::IsRoot()) GTEST_SKIP() << "needs root to give a link to another user";
  TempDirectory dir;
  Link(self, dir.Path("theirs"), kNobody);
  EXPECT_EQ(ReadThrough(dir.Path("theirs"), O_WRONLY), "refused");
}

// A link swapped while the open runs: a renamer moves nobody's link to
// root's file and root's own link to a file of root's in turn over the
// name. Every open reads the trusted file or is refused; none reads the
// other.
TEST(NameWalkTest, ALinkSwappedDuringTheOpenIsNeverFollowed) {
  if (!quipwell::testing::IsRoot()) GTEST_SKIP() << "needs root to give links to other users";
  TempDirectory dir;
  const std::string board = dir.MakeDirectory("board");
  ASSERT_EQ(::chown(board.c_str(), kNobody, kNobody), 0);
  const std::string secret = dir.MakeDirectory("secret");
  ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
  dir.Write("secret/SECRET", "root-only");
  dir.Write("board/plain", "plain");
  Link("../secret/SECRET", board + "/strange", kNobody);
  Link("plain", board + "/trusted", 0);
  const std::string name = board + "/DAT";
  Link("plain", name, 0);

  std::atomic<bool> stop{false};
  std::thread renamer([&] {
    for (bool strange = true; !stop.load(); strange = !strange) {
      const std::string from = board + (strange ? "/strange.new" : "/trusted.new");
      if (::symlink(strange ? "../secret/SECRET" : "plain", from.c_str()) != 0) continue;
      static_cast<void>(::lchown(from.c_str(), strange ? kNobody : 0, strange ? kNobody : 0));
      static_cast<void>(::rename(from.c_str(), name.c_str()));
    }
  });
  int followed = 0;
  int refused = 0;
  int trusted = 0;
  for (int round = 0; round < 1000; ++round) {
    const std::string got = ReadThrough(name);
    if (got == "root-only") ++followed;
    if (got == "refused") ++refused;
    if (got == "plain") ++trusted;
  }
  stop = true;
  renamer.join();
  EXPECT_EQ(followed, 0) << refused << " refused, " << trusted << " read the plain file";
  EXPECT_EQ(refused + trusted, 1000) << "every open read the plain file or was refused";
}

}  // namespace
}  // namespace quipwell::platform
