#include "keeper/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_directory.h"

namespace quipwell::keeper {
namespace {

using ::testing::ElementsAreArray;

// A process number that no process has: one that has just been reaped.
pid_t GonePid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// Which names beside the board's files count as left over: by form, by
// the process they name, by age, and only regular files.
TEST(LeftoversTest, OnlyTheTemporaryFilesOfCutOffRunsAreLeftOvers) {
  const testing::TempDirectory dir;
  const std::string gone = std::to_string(GonePid());
  const std::string live = std::to_string(::getpid());
  const struct {
    std::string name;
    bool old;       // two hours old
    bool leftover;
  } cases[] = {
      {".QUIPWELL.CFG." + gone, false, true},
      {".QUIPWELL.CFG." + gone + "-3", false, true},
      {".QUIPWELL.MNU." + gone, false, true},
      {".QUIPWELL.CFG." + live, true, false},  // its process runs
      {".QUIPWELL.MNU." + live, true, false},
      {".QUIPWELL.CFG.Ab12Cd", true, true},
      {".QUIPWELL.CFG.Ab12Cd-young", false, false},
      {".QUIPWELL.CFG.Xy34Zw", false, false},  // a rewrite may be at work
      {".QUIPWELL.MNU.Ab12Cd", true, false},   // no menu is made so
      {".QUIPWELL.CFG.Ab1", true, false},
      {".QUIPWELL.CFG.Ab12Cd7", true, false},
      {".QUIPWELL.DAT.Ab12Cd", true, false},   // a rewrite of the data file's: not these
      {"QUIPWELL.CFG." + gone, false, false},
      {".QUIPWELL.CFG." + gone + "-x", false, false},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    dir.Write(c.name, "x");
    if (c.old) {
      const timespec times[2] = {{std::time(nullptr) - 7200, 0}, {std::time(nullptr) - 7200, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, dir.Path(c.name).c_str(), times, 0), 0);
    }
    if (c.leftover) expected.push_back(dir.Path(c.name));
  }
  // A link or a directory by such a name is nobody's temporary file.
  ASSERT_EQ(::symlink("elsewhere", dir.Path(".QUIPWELL.MNU." + gone + "1").c_str()), 0);
  dir.MakeDirectory(".QUIPWELL.CFG." + gone + "2");
  std::sort(expected.begin(), expected.end());

  const CollectionPaths paths = PathsIn(dir.path());
  std::vector<std::string> found;
  for (const Leftover& leftover : FindLeftovers(paths)) found.push_back(leftover.path);
  EXPECT_THAT(found, ElementsAreArray(expected));

  RemoveLeftovers(paths);
  EXPECT_TRUE(FindLeftovers(paths).empty());
  for (const auto& c : cases) {
    EXPECT_EQ(::access(dir.Path(c.name).c_str(), F_OK) == 0, !c.leftover) << c.name;
  }
}

// The settings reached by a link are rewritten beside their target: an old
// rewrite's file is looked for there, and no other kind.
TEST(LeftoversTest, ARewritesFileIsLookedForBesideTheSettingsTarget) {
  const testing::TempDirectory board;
  const testing::TempDirectory target;
  target.Write("settings", "one\r\n");
  ASSERT_EQ(::symlink(target.Path("settings").c_str(), board.Path("QUIPWELL.CFG").c_str()), 0);
  const std::string gone = std::to_string(GonePid());
  for (const std::string& name : {std::string(".settings.Ab12Cd"), std::string(".QUIPWELL.CFG.Ab12Cd"),
                                  ".QUIPWELL.MNU." + gone}) {
    target.Write(name, "x");
    const timespec times[2] = {{std::time(nullptr) - 7200, 0}, {std::time(nullptr) - 7200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, target.Path(name).c_str(), times, 0), 0);
  }
  std::vector<std::string> found;
  for (const Leftover& leftover : FindLeftovers(PathsIn(board.path()))) found.push_back(leftover.path);
  EXPECT_THAT(found, ElementsAreArray({target.Path(".settings.Ab12Cd")}));
}

}  // namespace
}  // namespace quipwell::keeper
