#include "keeper/space_reserve.h"

#include <sys/statvfs.h>

#include <algorithm>

namespace quipwell::keeper {

std::int64_t ReserveFor(std::int64_t total) { return std::min(total / 100 * kReservePercent + total % 100 * kReservePercent / 100, kMaxReserveBytes); }

SpaceReserve::SpaceReserve(int fd) : fd_(fd) {
  struct statvfs info {};
  if (::fstatvfs(fd_, &info) != 0 || info.f_blocks == 0) return;
  bounded_ = true;
  reserve_ = ReserveFor(static_cast<std::int64_t>(info.f_blocks) * static_cast<std::int64_t>(info.f_frsize));
  Look();
}

bool SpaceReserve::Look() {
  struct statvfs info {};
  // A file system that stops telling its free space is taken at its word
  // the last time it did.
  if (::fstatvfs(fd_, &info) != 0) return false;
  // What an ordinary user may still write: the board's host need not run as root.
  room_ = static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize) - reserve_;
  since_ = 0;
  return true;
}

bool SpaceReserve::Allows(std::int64_t bytes) {
  if (!bounded_) return true;
  if (since_ + bytes > room_ || since_ >= kRecheckBytes) Look();
  if (since_ + bytes > room_) return false;
  since_ += bytes;
  return true;
}

}  // namespace quipwell::keeper
