#include "keeper/space_reserve.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_directory.h"

namespace quipwell::keeper {
namespace {

TEST(SpaceReserveTest, IsFivePercentUpTo64MiB) {
  EXPECT_EQ(ReserveFor(50'000'000), 2'500'000);
  EXPECT_EQ(ReserveFor(std::int64_t{1280} << 20), std::int64_t{64} << 20);
  EXPECT_EQ(ReserveFor(std::int64_t{2} << 40), std::int64_t{64} << 20);
  EXPECT_EQ(ReserveFor(0), 0);
}

std::int64_t FreeBytes(int fd) {
  struct statvfs info {};
  if (::fstatvfs(fd, &info) != 0) return -1;
  return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

// On a real small file system: writing what the reserve allows, in steps,
// stops with the reserve still free, also when another writer takes space
// meanwhile.
TEST(SpaceReserveTest, WritingStopsBeforeTheReserveOnARealFileSystem) {
  if (!testing::IsRoot()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const testing::TempDirectory dir;
  const std::string mount = dir.MakeDirectory("fs");
  const testing::ChildOutcome outcome = testing::RunInChild([&] {
    if (!testing::MountTmpfs(mount.c_str(), 20 << 20)) _exit(3);
    const int fd = ::open((mount + "/import").c_str(), O_WRONLY | O_CREAT, 0600);
    const int other = ::open((mount + "/other").c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0 || other < 0) _exit(4);
    SpaceReserve reserve(fd);
    if (reserve.reserve() != 1 << 20) _exit(5);  // 5 % of 20 MiB
    const std::vector<char> step(64 * 1024, 'x');
    std::int64_t written = 0;
    while (reserve.Allows(static_cast<std::int64_t>(step.size()))) {
      if (::write(fd, step.data(), step.size()) != static_cast<ssize_t>(step.size())) _exit(6);
      written += static_cast<std::int64_t>(step.size());
      // Another writer takes 4 MiB half way.
      if (written == 8 << 20) {
        const std::vector<char> big(4 << 20, 'o');
        if (::write(other, big.data(), big.size()) != static_cast<ssize_t>(big.size())) _exit(7);
      }
    }
    const std::int64_t left = FreeBytes(fd);
    // Stopped with the reserve free, but not long before it.
    if (left < reserve.reserve()) _exit(8);
    if (left > reserve.reserve() + SpaceReserve::kRecheckBytes + 128 * 1024) _exit(9);
    if (written < 12 << 20) _exit(10);
  });
  EXPECT_TRUE(outcome.returned) << "the check that failed: exit status " << WEXITSTATUS(outcome.other_status);
}

}  // namespace
}  // namespace quipwell::keeper
