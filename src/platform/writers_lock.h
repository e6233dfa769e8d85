// The writers' lock: the one way programs that change the collection's
// files take turns.
//
// The lock lives in a file of its own, QUIPWELL.LCK, beside the data file
// (beside the file a link named QUIPWELL.DAT points to). Only a descriptor
// open for writing can take an OFD write lock, and the lock file is created
// with mode 0660, so a user who may merely read the board's files can
// neither hold nor block the lock: a flock or a read lock on the data file,
// the menu or the directory holds up nobody. Byte 0 of the lock file is the
// collection (appends and every rewrite of QUIPWELL.DAT and of the
// configuration). Normal runs take no turns here: each puts a whole menu
// in place by a rename, so nobody who holds the lock holds one up.
//
// Where the lock file is missing and cannot be created because the
// directory may not be written, the data file itself carries the same
// byte. The two places never both let a writer in: a writer that makes
// the lock file first takes a read lock on both bytes of the data file (so
// it waits for every writer still working there, and for no reader), and a
// writer that locked the data file
// looks for the lock file afterwards and, finding one, lets go and meets the
// others there. A lock file that exists is used by everyone who can open
// it; a writer who cannot stops.
//
// Nothing in the programs removes the lock file. A writer that waited for
// it looks again once it has the lock and starts over when the name no
// longer refers to the file it locked (it was removed or replaced
// meanwhile). A writer that holds the lock cannot notice such a removal, so
// the lock file is removed only while no writer runs.
//
// Waits are bounded by a timer (SIGALRM, without SA_RESTART, ends the
// blocking fcntl), never by sleeping and asking again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>

#include "platform/file.h"

namespace quipwell::platform {

inline constexpr const char* kLockFileName = "QUIPWELL.LCK";
// Permission bits of a new lock file, set explicitly whatever the umask.
inline constexpr unsigned kLockFileMode = 0660;

// The byte of the lock file that a writer takes.
enum class LockRange : std::uint8_t { Collection = 0 };

// One range of the lock held, released when this goes out of scope (the
// descriptor closes).
class LockHold {
 public:
  enum class State : std::uint8_t {
    Held,
    TimedOut,     // another program kept it for the whole wait
    Unavailable,  // no lock file and no data file could be opened to lock
  };

  LockHold() = default;
  LockHold(LockHold&&) noexcept = default;
  LockHold& operator=(LockHold&&) noexcept = default;

  State state() const { return state_; }
  bool held() const { return state_ == State::Held; }
  // The file that carries (or would carry) the lock, for messages.
  const std::string& path() const { return path_; }
  // True when the data file itself carries the lock.
  bool on_data_file() const { return on_data_file_; }
  // errno of the open that made the lock unavailable.
  int error() const { return error_; }
  // Gives up the descriptor (and with it the lock, once it is closed).
  File Release() { return std::move(file_); }

 private:
  friend LockHold HoldLockRange(const std::string&, const struct LockPlace&, LockRange, const LockWait&);
  File file_;
  std::string path_;
  State state_ = State::Unavailable;
  bool on_data_file_ = false;
  bool waited_ = false;
  int error_ = 0;
};

// Where the lock file of a data file is: the path it is opened by (pinned
// to the directory's descriptor where it can be) and the path it is named
// by in messages.
struct LockPlace {
  std::string open_path;
  std::string shown_path;
};

// The lock file of the data file at `data_path` ("QUIPWELL.DAT" or
// "DIR/QUIPWELL.DAT"): in the same directory, or, when `data_is_link`, in
// the directory of the file the link leads to under the rule for links.
std::string LockFilePath(const std::string& data_path, bool data_is_link);

// Takes `range` of the writers' lock of the data file at `data_path`,
// waiting as `wait` says. The lock file is created (mode 0660) when it is
// missing and the directory may be written, and is never reached through a
// link. A lock file that exists but cannot be opened for writing is
// Unavailable, with its errno: the other writers meet there. Where neither
// the lock file nor the data file exists and the lock file cannot be made,
// nothing can be changed by anyone and the range counts as held.
LockHold HoldLockRange(const std::string& data_path, const LockPlace& place, LockRange range, const LockWait& wait);
LockHold HoldLockRange(const std::string& data_path, bool data_is_link, LockRange range, const LockWait& wait);

// Takes the byte of the data file far past any record on `fd` (the data
// file, open for writing), waiting as `wait` says: where the data file has
// a second name, writers through every name meet there, after the lock
// file's byte.
LockHold::State HoldFarByte(int fd, const std::string& path, const LockWait& wait);

// An OFD write lock on `length` bytes from `start` of the file open for
// writing on `fd` (0: to the end, however long), waiting as `wait` says.
LockHold::State HoldBytes(int fd, off_t start, off_t length, const std::string& path, const LockWait& wait);
inline constexpr off_t kFarByte = off_t{1} << 62;

// True when another program holds `range` of the file open on `fd` as a
// writer at this moment (F_OFD_GETLK for a read lock, which only a write
// lock stands in the way of); a file that cannot be asked counts as not held.
bool WriterHoldsRange(int fd, LockRange range);

}  // namespace quipwell::platform
