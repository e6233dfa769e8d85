#include "platform/writers_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/name_walk.h"
#include "platform/ownership.h"

namespace quipwell::platform {

namespace {

using Clock = std::chrono::steady_clock;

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
bool WaitForRange(int fd, off_t start, Clock::time_point deadline, const LockWait& wait, off_t length,
                  short type) {
  flock lock = RangeOf(LockRange::Collection, type);
  lock.l_start = start;
  lock.l_len = length;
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

// Takes `length` bytes from `range` on `fd` (a write lock, or a read lock
// with F_RDLCK), waiting as `wait` says; `waited` tells whether another
// program held them at first.
LockHold::State AcquireAt(int fd, off_t start, const LockWait& wait, const std::string& path, bool& waited,
                          off_t length = 1, short type = F_WRLCK) {
  flock lock = RangeOf(LockRange::Collection, type);
  lock.l_start = start;
  lock.l_len = length;
  waited = false;
  // The usual case costs one call: the lock is free.
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return LockHold::State::Held;
  if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
    // A file system without locks: the lock cannot order anything, and
    // refusing every writer there would stop the board.
    return LockHold::State::Held;
  }
  waited = true;
  const auto begun = Clock::now();
  const bool bounded = wait.limit.count() >= 0;
  const auto deadline = bounded ? begun + wait.limit : Clock::time_point::max();
  if (wait.notice && wait.notice_after.count() >= 0 && (!bounded || wait.notice_after < wait.limit)) {
    if (WaitForRange(fd, start, begun + wait.notice_after, wait, length, type)) return LockHold::State::Held;
    wait.notice(path);
  }
  return WaitForRange(fd, start, deadline, wait, length, type) ? LockHold::State::Held : LockHold::State::TimedOut;
}

LockHold::State Acquire(int fd, LockRange range, const LockWait& wait, const std::string& path, bool& waited,
                        off_t length = 1, short type = F_WRLCK) {
  return AcquireAt(fd, static_cast<off_t>(range), wait, path, waited, length, type);
}

// True when the name `path`, not followed, is the file open on `fd`.
bool NameIsFile(int fd, const std::string& path) {
  struct stat open_file {};
  struct stat named {};
  return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
         open_file.st_ino == named.st_ino;
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Errors of a lock file that is missing and cannot be made here.
bool CannotCreate(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// One try at bytes of the data file.
struct DataLock {
  File file;  // not open: the data file could not be opened for writing (`error`)
  LockHold::State state = LockHold::State::Unavailable;
  int error = 0;
};

// `length` bytes from `range` of the data file itself, held on the file
// the name refers to: a rewrite may rename a new file over the one that was
// opened while this writer waited. A write lock (opened for writing), or a
// read lock with F_RDLCK (opened for reading).
DataLock LockDataFile(const std::string& data_path, LockRange range, off_t length, const LockWait& wait,
                      short type = F_WRLCK) {
  for (;;) {
    DataLock lock;
    const int fd = OpenNoStrangeLink(data_path.c_str(), (type == F_RDLCK ? O_RDONLY : O_RDWR) | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      lock.error = errno;
      return lock;
    }
    lock.file = File(fd);
    bool waited = false;
    lock.state = Acquire(fd, range, wait, data_path, waited, length, type);
    if (lock.state != LockHold::State::Held || SameFile(fd, data_path)) return lock;
  }
}

// The outcome of making the missing lock file.
enum class Made : std::uint8_t { Created, Exists, CannotCreate, Failed, TimedOut };

// Makes the lock file (mode 0660, whatever the umask: the group keeps its
// bits and others get none, as a reader who could open the file could lock
// it). Writers that found no lock file and could not make one write-lock
// their byte of the data file itself, so the maker first takes a read lock
// on the data file's first two bytes (theirs, and the one an earlier
// release's normal runs took): it waits for any of them still at work
// (a reader's read lock does not hold it up), and each of them looks for
// the lock file once it holds its byte of the data file.
Made MakeLockFile(const LockPlace& place, const std::string& data_path, const LockWait& wait, int& fd,
                  int& error) {
  const std::string& lock_path = place.open_path;
  const DataLock fence = LockDataFile(data_path, LockRange::Collection, 2, wait, F_RDLCK);
  if (fence.state == LockHold::State::TimedOut) return Made::TimedOut;
  fd = OpenRetrying(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, kLockFileMode);
  if (fd >= 0) {
    ::fchmod(fd, kLockFileMode);
    // The board's, not the maker's: every writer of the board can open it.
    struct stat model {};
    if (BoardModel(place.shown_path, data_path, model)) static_cast<void>(GiveToBoard(fd, model));
    return Made::Created;
  }
  error = errno;
  if (error == EEXIST) return Made::Exists;
  return CannotCreate(error) ? Made::CannotCreate : Made::Failed;
}

}  // namespace

std::string LockFilePath(const std::string& data_path, bool data_is_link) {
  if (data_is_link) {
    const NameWalk walk = WalkName(data_path.c_str());
    if (walk.directory.is_open()) return Beside(walk.directory_path, kLockFileName);
  }
  return Beside(DirectoryOf(data_path), kLockFileName);
}

LockHold HoldLockRange(const std::string& data_path, bool data_is_link, LockRange range, const LockWait& wait) {
  const std::string lock_path = LockFilePath(data_path, data_is_link);
  return HoldLockRange(data_path, LockPlace{lock_path, lock_path}, range, wait);
}

LockHold::State HoldFarByte(int fd, const std::string& path, const LockWait& wait) {
  return HoldBytes(fd, kFarByte, 1, path, wait);
}

LockHold::State HoldBytes(int fd, off_t start, off_t length, const std::string& path, const LockWait& wait) {
  bool waited = false;
  return AcquireAt(fd, start, wait, path, waited, length);
}

LockHold HoldLockRange(const std::string& data_path, const LockPlace& place, LockRange range, const LockWait& wait) {
  const std::string& lock_path = place.open_path;
  for (;;) {
    LockHold lock;
    lock.path_ = place.shown_path;
    int fd = OpenRetrying(lock_path.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    int error = fd < 0 ? errno : 0;
    bool data_file_instead = false;
    if (fd < 0 && error == ENOENT) {
      switch (MakeLockFile(place, data_path, wait, fd, error)) {
        case Made::Created:
          lock.file_ = File(fd);
          lock.state_ = Acquire(fd, range, wait, place.shown_path, lock.waited_);
          return lock;
        case Made::Exists:
          continue;
        case Made::CannotCreate:
          data_file_instead = true;
          break;
        case Made::Failed:
          break;
        case Made::TimedOut:
          lock.path_ = data_path;
          lock.state_ = LockHold::State::TimedOut;
          return lock;
      }
    } else if (fd >= 0) {
      lock.file_ = File(fd);
      lock.state_ = Acquire(fd, range, wait, place.shown_path, lock.waited_);
      // A lock file removed or replaced while this writer waited is where
      // nobody meets any more: take the one the name refers to now.
      if (!lock.held() || NameIsFile(fd, lock_path)) return lock;
      continue;
    }

    if (!data_file_instead) {
      if (Exists(lock_path)) {
        // One that exists and refuses this user is where the other writers
        // meet: this one stops.
        lock.error_ = error == ELOOP ? EACCES : error;
        return lock;
      }
      if (!CannotCreate(error)) {
        lock.error_ = error;
        return lock;
      }
    }

    DataLock on_data = LockDataFile(data_path, range, 1, wait);
    if (!on_data.file.is_open()) {
      if (on_data.error == ENOENT && !DirectoryOfPathMissing(data_path.c_str())) {
        // No data file, and none can be made here: there is nothing for
        // another writer to change, so nothing to lock.
        lock.state_ = LockHold::State::Held;
        return lock;
      }
      lock.error_ = on_data.error;
      return lock;
    }
    // A writer that made the lock file before this one took its byte waited
    // for nobody: everyone else meets there now.
    if (on_data.state == LockHold::State::Held && Exists(lock_path)) continue;
    lock.path_ = data_path;
    lock.on_data_file_ = true;
    lock.file_ = std::move(on_data.file);
    lock.state_ = on_data.state;
    return lock;
  }
}

bool WriterHoldsRange(int fd, LockRange range) {
  flock lock = RangeOf(range, F_RDLCK);
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
  return lock.l_type != F_UNLCK;
}

}  // namespace quipwell::platform
