#include "menu/picker.h"

#include <time.h>

#include <bit>
#include <chrono>

namespace quipwell::menu {

namespace {

constexpr std::uint32_t kStateMask = 0xFFFFFF;  // the state is 24 bits wide
constexpr std::uint32_t kMultiplier = 0xFD43FD;  // 16,598,013
constexpr std::uint32_t kIncrement = 0xC39EC3;   // 12,820,163
constexpr int kStateBits = 24;
constexpr int kMixFractionBits = 32;

// Only the low 24 bits are the generator's, whatever a caller stored.
std::uint32_t StateOf(const RandomState& random) { return random.state & kStateMask; }

}  // namespace

float TimeOfDaySeconds(int hours, int minutes, int seconds, int hundredths) {
  return TimeOfDaySeconds(((hours * 60 + minutes) * 60 + seconds) * 100 + hundredths);
}

float TimeOfDaySeconds(std::int32_t hundredths_of_day) {
  // N / 100 in double is close enough to N / 100 that rounding it to single
  // precision gives the nearest single-precision value of the exact quotient.
  return static_cast<float>(hundredths_of_day / 100.0);
}

ClockReading ReadClock() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm local {};
  ::localtime_r(&now.tv_sec, &local);
  // A leap second (tm_sec 60) would carry past midnight; it counts as 59.
  const int second = local.tm_sec > 59 ? 59 : local.tm_sec;
  const int hundredth = static_cast<int>(now.tv_nsec / 10'000'000);
  using namespace std::chrono;
  const sys_days date = year{local.tm_year + 1900} / month{static_cast<unsigned>(local.tm_mon + 1)} /
                        day{static_cast<unsigned>(local.tm_mday)};
  return {date.time_since_epoch().count(),
          ((local.tm_hour * 60 + local.tm_min) * 60 + second) * 100 + hundredth};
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

std::int64_t RecordForFraction(std::uint64_t fraction, int bits, std::int64_t count) {
  if (count < 1) return 1;
  // v = r x count + 1 with r = s / 2^bits, worked in integers so that it is
  // exact for every count, as the double product is for 16-bit counts.
  // count = high x 2^bits + low, so s x count / 2^bits = s x high + s x low / 2^bits;
  // with bits at most 32 neither product leaves 64 bits.
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  const std::uint64_t s = fraction & mask;
  const auto wide = static_cast<std::uint64_t>(count);
  const std::uint64_t low_product = s * (wide & mask);
  const std::uint64_t whole = s * (wide >> bits) + (low_product >> bits);
  const std::uint64_t part = low_product & mask;  // in units of 2^-bits
  const std::uint64_t half = std::uint64_t{1} << (bits - 1);

  // p = v rounded to the nearest integer, an exact half to the even one.
  std::uint64_t p = whole + 1;
  if (part > half || (part == half && p % 2 == 1)) ++p;
  // v lies below count + 1, so only the values rounded up to count + 1 fall
  // outside; they go to record 1.
  if (p < 1 || p > wide) p = 1;
  return static_cast<std::int64_t>(p);
}

std::int64_t RecordForDraw(std::uint32_t state, std::int64_t count) {
  return RecordForFraction(state & kStateMask, kStateBits, count);
}

std::int64_t PickRecordAt(RandomState& random, std::int64_t count, float seconds) {
  SeedRandom(random, static_cast<double>(seconds));
  NextRandom(random);
  return RecordForDraw(StateOf(random), count);
}

std::uint64_t MixClock(const ClockReading& clock) {
  // splitmix64's output function: an odd constant added, then xor-shifts
  // and multiplications by odd constants, each step invertible.
  std::uint64_t z = (static_cast<std::uint64_t>(clock.day) << 32 | static_cast<std::uint32_t>(clock.hundredths)) +
                    0x9E3779B97F4A7C15u;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

std::int64_t PickRecordAt(RandomState& random, std::int64_t count, const ClockReading& clock) {
  if (count <= kGeneratorCountLimit) return PickRecordAt(random, count, TimeOfDaySeconds(clock.hundredths));
  return RecordForFraction(MixClock(clock) >> (64 - kMixFractionBits), kMixFractionBits, count);
}

std::int64_t PickRecord(RandomState& random, std::int64_t count) {
  return PickRecordAt(random, count, ReadClock());
}

}  // namespace quipwell::menu
