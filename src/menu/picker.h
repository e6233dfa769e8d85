// The thought picker: one record number from the local clock, every record
// equally likely.
//
// Up to 65,536 records the pick is the 16-bit design's, bit for bit: its
// 24-bit generator seeded from the time of day in single-precision seconds.
// That seed keeps 16 bits of the time, so it tells at most 65,536 times of
// day apart, and from there on most records could never come up. Larger
// collections take the whole clock instead: the date and the hundredths of
// the day, through a bijective 64-bit mix, scaled to the count by the same
// rule.
#pragma once

#include <cstdint>

namespace quipwell::menu {

// The generator. Starts at 327,680 (50000h) in every run.
struct RandomState {
  std::uint32_t state = 0x50000;
};

// The local clock, read once per normal run.
struct ClockReading {
  std::int64_t day = 0;          // the local date, in days since 1970-01-01
  std::int32_t hundredths = 0;   // since local midnight: 0 to 8,639,999
};

// The largest count the design's generator picks for; every record of it
// can come up.
inline constexpr std::int64_t kGeneratorCountLimit = 65'536;

// Reads the local date and time of day (a leap second counts as second 59).
ClockReading ReadClock();

// Seconds since local midnight in single precision, from hours, minutes,
// seconds and hundredths, or from the hundredths of the day.
float TimeOfDaySeconds(int hours, int minutes, int seconds, int hundredths);
float TimeOfDaySeconds(std::int32_t hundredths_of_day);

// Sets bits 8-23 of the state to bits 32-47 XOR bits 48-63 of x's pattern.
void SeedRandom(RandomState& random, double x);

// Advances the state one step and returns state / 2^24.
float NextRandom(RandomState& random);

// The record number from 1 to count that the random value r = fraction /
// 2^bits gives (fraction below 2^bits, bits from 1 to 32): v = r x count + 1
// rounded to the nearest integer, an exact half to the even one, and 1 for
// a result outside 1 to count. Exact for every count.
std::int64_t RecordForFraction(std::uint64_t fraction, int bits, std::int64_t count);

// RecordForFraction of the generator state `state` (after NextRandom, so
// the random value is state / 2^24).
std::int64_t RecordForDraw(std::uint32_t state, std::int64_t count);

// The design's pick: a record number from 1 to count (count at least 1)
// for the time of day `seconds`, by one seeding and one generator step.
// Counts up to 32,766 give exactly the 16-bit program's choice; larger
// counts use the full count.
std::int64_t PickRecordAt(RandomState& random, std::int64_t count, float seconds);

// The clock's 64 bits for counts above kGeneratorCountLimit: (day << 32 |
// hundredths) through a bijection, so no two moments of a day, or the same
// moment of two days, give the same value, and neighbouring moments give
// unrelated ones.
std::uint64_t MixClock(const ClockReading& clock);

// The pick at `clock`: the design's pick up to kGeneratorCountLimit
// records, the top 32 bits of MixClock as the random value above.
std::int64_t PickRecordAt(RandomState& random, std::int64_t count, const ClockReading& clock);

// PickRecordAt with the clock read now.
std::int64_t PickRecord(RandomState& random, std::int64_t count);

}  // namespace quipwell::menu
