/*
 * Runs the writers' lock on real files in temporary directories: how the lock file is made, what
 * does and does not hold a writer up, how a wait ends, and where the lock goes when links or
 * permissions stand in the way. Contention comes from a forked child that takes the lock through
 * the same HoldLockRange and keeps it until it is killed. A pipe tells the parent when the lock is
 * held, so the test needs no sleep to get the order right.
 */
#include "platform/writers_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_directory.h"

namespace quipwell::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TempDirectory;
using testing::WriteFileBytes;

// A child process that holds `range` of the lock until it is killed.
class Holder {
 public:
  // Returns once the child has reported, so a test that goes on from here meets a lock already
  // taken.
  Holder(const std::string& data, LockRange range) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      // The lock is taken after the fork on purpose: an OFD lock belongs to the open file
      // description, which a descriptor inherited from the parent would share.
      const LockHold lock = HoldLockRange(data, false, range, {});
      static_cast<void>(::write(ready[1], lock.held() ? "y" : "n", 1));
      // The child stays in this loop, which keeps `lock` in scope and keeps it out of the test
      // code that follows the fork.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    // With the parent's write end closed, a child that dies early makes this read return 0 and
    // fail instead of blocking.
    EXPECT_EQ(::read(ready[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'y');
    ::close(ready[0]);
  }
  // The kill closes the child's descriptors and so frees the lock; waiting for the child makes
  // sure that this has happened, and reaps it.
  ~Holder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

 private:
  pid_t pid_ = -1;
};

TEST(LockFileTest, TheLockFileIsMadeBesideTheDataWithMode0660WhateverTheUmask) {
  // Under umask 077 the open alone would leave 0600; the fchmod in MakeLockFile brings back the
  // group's bits.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    TempDirectory dir;
    const std::string data = dir.Path("QUIPWELL.DAT");
    // The umask belongs to the whole process, so it is put back before the first assertion that
    // could leave the test.
    const mode_t previous = ::umask(mask);
    const LockHold lock = HoldLockRange(data, false, LockRange::Collection, {});
    ::umask(previous);
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(lock.path(), dir.Path("QUIPWELL.LCK"));
    EXPECT_FALSE(lock.on_data_file());
    struct stat info {};
    ASSERT_EQ(::lstat(dir.Path("QUIPWELL.LCK").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0660u) << "umask " << mask;
  }
}

TEST(LockFileTest, LocksOfReadersOnTheDataFileAndDirectoryHoldUpNoWriter) {
  TempDirectory dir;
  const std::string data = dir.Path("QUIPWELL.DAT");
  WriteFileBytes(data, std::string(630, 'x'));
  File data_reader(::open(data.c_str(), O_RDONLY));
  File directory_reader(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  // On Linux, flock locks and fcntl locks on a local file do not see each other, so even an
  // exclusive one must not matter.
  ASSERT_EQ(::flock(data_reader.fd(), LOCK_EX), 0);
  ASSERT_EQ(::flock(directory_reader.fd(), LOCK_EX), 0);
  // l_len stays 0, which covers the whole file. The maker of the lock file takes a read lock on
  // the first two bytes, and read locks go together.
  struct flock read_lock {};
  read_lock.l_type = F_RDLCK;
  read_lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(data_reader.fd(), F_OFD_SETLK, &read_lock), 0);

  const auto start = Clock::now();
  // A limit of zero leaves no time to wait: any conflict would come back as TimedOut.
  const LockHold lock = HoldLockRange(data, false, LockRange::Collection, {.limit = 0ms});
  EXPECT_TRUE(lock.held());
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(LockFileTest, AWaitEndsAtItsLimitAfterTheNotice) {
  TempDirectory dir;
  const std::string data = dir.Path("QUIPWELL.DAT");
  const Holder holder(data, LockRange::Collection);

  std::optional<Clock::duration> noticed;
  std::string noticed_path;
  const auto start = Clock::now();
  // Both times count from the start of the wait: the notice comes at 200 ms and the end at 600 ms,
  // not 200 + 600.
  const LockHold waited = HoldLockRange(data, false, LockRange::Collection,
                                             {.limit = 600ms, .notice_after = 200ms, .notice = [&](const std::string& p) {
                                                noticed = Clock::now() - start;
                                                noticed_path = p;
                                              }});
  const auto took = Clock::now() - start;
  EXPECT_EQ(waited.state(), LockHold::State::TimedOut);
  EXPECT_GE(took, 600ms);
  // The upper bound is loose, so that a slow machine does not fail the test.
  EXPECT_LT(took, 3s);
  ASSERT_TRUE(noticed.has_value());
  EXPECT_GE(*noticed, 200ms);
  EXPECT_LT(*noticed, 600ms);
  EXPECT_EQ(noticed_path, dir.Path("QUIPWELL.LCK"));
}

TEST(LockFileTest, ALinkAtTheLockFileIsNeverFollowed) {
  TempDirectory dir;
  const std::string target = dir.Path("elsewhere");
  // The link dangles, so an open that followed it with O_CREAT would make the target.
  ASSERT_EQ(::symlink(target.c_str(), dir.Path("QUIPWELL.LCK").c_str()), 0);
  const LockHold lock = HoldLockRange(dir.Path("QUIPWELL.DAT"), false, LockRange::Collection, {});
  EXPECT_EQ(lock.state(), LockHold::State::Unavailable);
  // The open with O_NOFOLLOW fails with ELOOP, which HoldLockRange reports as EACCES.
  EXPECT_EQ(lock.error(), EACCES);
  struct stat info {};
  EXPECT_NE(::lstat(target.c_str(), &info), 0) << "the link's target was created";
}

TEST(LockFileTest, ALinkedDataFileIsLockedBesideItsTarget) {
  TempDirectory dir;
  TempDirectory other;
  WriteFileBytes(other.Path("real.dat"), std::string(630, 'x'));
  ASSERT_EQ(::symlink(other.Path("real.dat").c_str(), dir.Path("QUIPWELL.DAT").c_str()), 0);
  // Only the directory of the target counts; its file name, real.dat, plays no part in the lock
  // file's name.
  EXPECT_EQ(LockFilePath(dir.Path("QUIPWELL.DAT"), true), other.Path("QUIPWELL.LCK"));
  EXPECT_EQ(LockFilePath("QUIPWELL.DAT", false), "QUIPWELL.LCK");
}

TEST(LockFileTest, WithoutAWritableDirectoryTheDataFileCarriesTheLock) {
  // Root passes over permission bits, so the directory refuses only a child that has given up
  // root.
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root to run as another user";
  TempDirectory dir;
  const std::string data = dir.Path("QUIPWELL.DAT");
  WriteFileBytes(data, std::string(630, 'x'));
  // The data file must be writable for the other user, since a write lock needs a descriptor open
  // for writing.
  ASSERT_EQ(::chmod(data.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const testing::ChildOutcome outcome = testing::RunInChild([&] {
    // _Exit skips destructors, so the child does not clean up the parent's directory; the two
    // codes tell which step failed.
    if (!testing::DropToNobody()) std::_Exit(98);
    const LockHold lock = HoldLockRange(data, false, LockRange::Collection, {});
    if (!lock.held() || !lock.on_data_file() || lock.path() != data) std::_Exit(97);
  });
  EXPECT_TRUE(outcome.returned) << outcome.other_status;
  struct stat info {};
  EXPECT_NE(::lstat(dir.Path("QUIPWELL.LCK").c_str(), &info), 0);
}

}  // namespace
}  // namespace quipwell::platform
