// The free space an import leaves on its file system: every other writer
// there (the board's host among them) keeps room to work while an import of
// any size runs, and an input that never ends stops before the disk is full.
#pragma once

#include <cstdint>

namespace quipwell::keeper {

// 5 % of the file system or 64 MiB, whichever is smaller.
inline constexpr std::int64_t kMaxReserveBytes = std::int64_t{64} << 20;
inline constexpr int kReservePercent = 5;

// The bytes to leave free on a file system of `total` bytes.
std::int64_t ReserveFor(std::int64_t total);

class SpaceReserve {
 public:
  // For the file system that holds the open file `fd`. One whose size the
  // kernel does not tell (statvfs fails or gives no blocks) has no reserve.
  explicit SpaceReserve(int fd);

  // True when `bytes` more can be written there and still leave the reserve
  // free. The free space is looked at again whenever what was allowed since
  // the last look reaches kRecheckBytes, so that what other writers take
  // meanwhile counts too.
  bool Allows(std::int64_t bytes);

  std::int64_t reserve() const { return reserve_; }
  static constexpr std::int64_t kRecheckBytes = std::int64_t{1} << 20;

 private:
  bool Look();

  int fd_;
  std::int64_t reserve_ = 0;
  std::int64_t room_ = 0;   // bytes that may still be written, at the last look
  std::int64_t since_ = 0;  // bytes allowed since the last look
  bool bounded_ = false;
};

}  // namespace quipwell::keeper
