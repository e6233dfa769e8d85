#include "menu/picker.h"

#include <time.h>

#include <bit>

namespace quipwell::menu {

namespace {

constexpr std::uint32_t kStateMask = 0xFFFFFF;  // the state is 24 bits wide
constexpr std::uint32_t kMultiplier = 0xFD43FD;  // 16,598,013
constexpr std::uint32_t kIncrement = 0xC39EC3;   // 12,820,163
constexpr int kStateBits = 24;

// Only the low 24 bits are the generator's, whatever a caller stored.
std::uint32_t StateOf(const RandomState& random) { return random.state & kStateMask; }

}  // namespace

float TimeOfDaySeconds(int hours, int minutes, int seconds, int hundredths) {
  const int n = ((hours * 60 + minutes) * 60 + seconds) * 100 + hundredths;
  // N / 100 in double is close enough to N / 100 that rounding it to single
  // precision gives the nearest single-precision value of the exact quotient.
  return static_cast<float>(n / 100.0);
}

float TimeOfDaySeconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm local {};
  ::localtime_r(&now.tv_sec, &local);
  // A leap second (tm_sec 60) would carry past midnight; it counts as 59.
  const int second = local.tm_sec > 59 ? 59 : local.tm_sec;
  return TimeOfDaySeconds(local.tm_hour, local.tm_min, second, static_cast<int>(now.tv_nsec / 10'000'000));
}

void SeedRandom(RandomState& random, double x) {
  const auto pattern = std::bit_cast<std::uint64_t>(x);
  const auto a = static_cast<std::uint32_t>((pattern >> 32) & 0xFFFF);
  const auto b = static_cast<std::uint32_t>((pattern >> 48) & 0xFFFF);
  random.state = (random.state & 0xFF) | ((a ^ b) << 8);
}

float NextRandom(RandomState& random) {
  const std::uint64_t next = std::uint64_t{StateOf(random)} * kMultiplier + kIncrement;
  random.state = static_cast<std::uint32_t>(next & kStateMask);
  return static_cast<float>(random.state) / 16'777'216.0f;
}

std::int64_t RecordForDraw(std::uint32_t state, std::int64_t count) {
  if (count < 1) return 1;
  // v = r x count + 1 with r = s / 2^24, worked in integers so that it is
  // exact for every count, as the double product is for 16-bit counts.
  // count = high x 2^24 + low, so s x count / 2^24 = s x high + s x low / 2^24.
  const std::uint64_t s = state & kStateMask;
  const auto wide = static_cast<std::uint64_t>(count);
  const std::uint64_t low_product = s * (wide & kStateMask);
  const std::uint64_t whole = s * (wide >> kStateBits) + (low_product >> kStateBits);
  const std::uint64_t fraction = low_product & kStateMask;  // in units of 2^-24
  constexpr std::uint64_t kHalf = std::uint64_t{1} << (kStateBits - 1);

  // p = v rounded to the nearest integer, an exact half to the even one.
  std::uint64_t p = whole + 1;
  if (fraction > kHalf || (fraction == kHalf && p % 2 == 1)) ++p;
  // v lies below count + 1, so only the values rounded up to count + 1 fall
  // outside; they go to record 1.
  if (p < 1 || p > wide) p = 1;
  return static_cast<std::int64_t>(p);
}

std::int64_t PickRecordAt(RandomState& random, std::int64_t count, float seconds) {
  SeedRandom(random, static_cast<double>(seconds));
  NextRandom(random);
  return RecordForDraw(StateOf(random), count);
}

std::int64_t PickRecord(RandomState& random, std::int64_t count) {
  return PickRecordAt(random, count, TimeOfDaySeconds());
}

}  // namespace quipwell::menu
