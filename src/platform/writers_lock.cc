#include "platform/writers_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace quipwell::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::string DirectoryPart(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Beside(const std::string& directory, const char* name) {
  return directory == "." ? std::string(name) : directory + "/" + name;
}

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

flock RangeOf(LockRange range, short type) {
  flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(range);
  lock.l_len = 1;
  return lock;
}

bool SameFile(int fd, const std::string& path) {
  struct stat open_file {};
  struct stat named {};
  return ::fstat(fd, &open_file) == 0 && ::stat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
         open_file.st_ino == named.st_ino;
}

// The timer that cuts a blocking fcntl short. It fires at the deadline and
// then every 20 ms, so a signal that arrives just before the fcntl starts to
// block is followed by one that ends the block.
volatile sig_atomic_t g_alarm = 0;
void OnAlarm(int) { g_alarm = 1; }

class AlarmTimer {
 public:
  explicit AlarmTimer(std::chrono::milliseconds after) {
    struct sigaction action {};
    action.sa_handler = OnAlarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the fcntl must return EINTR
    ::sigaction(SIGALRM, &action, &previous_action_);
    itimerval timer {};
    const auto ms = std::max<std::int64_t>(after.count(), 1);
    timer.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    timer.it_value.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
    timer.it_interval.tv_usec = 20'000;
    ::setitimer(ITIMER_REAL, &timer, &previous_timer_);
  }
  ~AlarmTimer() {
    const itimerval off {};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previous_action_, nullptr);
    ::setitimer(ITIMER_REAL, &previous_timer_, nullptr);
  }
  AlarmTimer(const AlarmTimer&) = delete;
  AlarmTimer& operator=(const AlarmTimer&) = delete;

 private:
  struct sigaction previous_action_ {};
  itimerval previous_timer_ {};
};

// Blocks in F_OFD_SETLKW until the lock is taken (true) or `deadline`
// passes (false; Clock::time_point::max() for no deadline). Other signals
// that interrupt the wait just resume it. With `wait.while_waiting`, that is
// called every `wait.check_every` of waiting, and may end the wait by
// throwing.
bool WaitForRange(int fd, LockRange range, Clock::time_point deadline, const LockWait& wait) {
  flock lock = RangeOf(range, F_WRLCK);
  const bool checking = static_cast<bool>(wait.while_waiting);
  if (deadline == Clock::time_point::max() && !checking) {
    while (::fcntl(fd, F_OFD_SETLKW, &lock) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto slice_end = checking ? std::min(deadline, now + wait.check_every) : deadline;
    {
      g_alarm = 0;
      AlarmTimer timer(std::chrono::ceil<std::chrono::milliseconds>(slice_end - now));
      if (::fcntl(fd, F_OFD_SETLKW, &lock) == 0) return true;
      if (errno != EINTR) return false;
    }
    if (checking && Clock::now() >= slice_end) wait.while_waiting();
  }
}

// Takes the range on `fd`, waiting as `wait` says.
LockHold::State Acquire(int fd, LockRange range, const LockWait& wait, const std::string& path) {
  flock lock = RangeOf(range, F_WRLCK);
  // The usual case costs one call: the lock is free.
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return LockHold::State::Held;
  if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
    // A file system without locks: the lock cannot order anything, and
    // refusing every writer there would stop the board.
    return LockHold::State::Held;
  }
  const auto start = Clock::now();
  const bool bounded = wait.limit.count() >= 0;
  const auto deadline = bounded ? start + wait.limit : Clock::time_point::max();
  if (wait.notice && wait.notice_after.count() >= 0 && (!bounded || wait.notice_after < wait.limit)) {
    if (WaitForRange(fd, range, start + wait.notice_after, wait)) return LockHold::State::Held;
    wait.notice(path);
  }
  return WaitForRange(fd, range, deadline, wait) ? LockHold::State::Held : LockHold::State::TimedOut;
}

// The lock file opened for writing, created when missing: -1 with errno
// set when it cannot be opened, ENOENT-like errors meaning "cannot be
// created here".
int OpenLockFile(const std::string& path) {
  for (;;) {
    int fd = OpenRetrying(path.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = OpenRetrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, kLockFileMode);
    if (fd >= 0) {
      // The umask must not take the group's bits away, nor may it leave
      // any for others: a reader who could open the file could lock it.
      ::fchmod(fd, kLockFileMode);
      return fd;
    }
    if (errno != EEXIST) return fd;
    // Created by another writer in the meantime: open that one.
  }
}

}  // namespace

std::string LockFilePath(const std::string& data_path, bool data_is_link) {
  if (data_is_link) {
    if (char* resolved = ::realpath(data_path.c_str(), nullptr)) {
      const std::string target = resolved;
      std::free(resolved);
      return Beside(DirectoryPart(target), kLockFileName);
    }
  }
  return Beside(DirectoryPart(data_path), kLockFileName);
}

LockHold HoldLockRange(const std::string& data_path, bool data_is_link, LockRange range, const LockWait& wait) {
  LockHold lock;
  lock.path_ = LockFilePath(data_path, data_is_link);
  int fd = OpenLockFile(lock.path_);
  if (fd < 0) {
    const int error = errno;
    // Only a lock file that cannot be made here gives way to the data file;
    // one that exists and refuses us is where the other writers are.
    const bool cannot_create = error == EACCES || error == EPERM || error == EROFS;
    struct stat info {};
    if (!cannot_create || ::lstat(lock.path_.c_str(), &info) == 0) {
      lock.error_ = error == ELOOP ? EACCES : error;
      return lock;
    }
    lock.on_data_file_ = true;
    lock.path_ = data_path;
    for (;;) {
      fd = OpenRetrying(data_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      if (fd < 0 && errno == ENOENT && !DirectoryOfPathMissing(data_path.c_str())) {
        // No data file, and none can be made here: there is nothing for
        // another writer to change, so nothing to lock.
        lock.state_ = LockHold::State::Held;
        return lock;
      }
      if (fd < 0) {
        lock.error_ = errno;
        return lock;
      }
      lock.file_ = File(fd);
      lock.state_ = Acquire(fd, range, wait, lock.path_);
      // A rewrite may have renamed a new file over the one we locked; the
      // lock must be on the file the name now refers to.
      if (!lock.held() || SameFile(fd, data_path)) return lock;
      lock.file_.Close();
    }
  }
  lock.file_ = File(fd);
  lock.state_ = Acquire(fd, range, wait, lock.path_);
  return lock;
}

bool LockRangeFree(int fd, LockRange range) {
  flock lock = RangeOf(range, F_WRLCK);
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return true;
  return lock.l_type == F_UNLCK;
}

}  // namespace quipwell::platform
