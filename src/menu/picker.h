// The thought picker: one record number from the time of day, by the
// program's own 24-bit generator, every record equally likely.
#pragma once

#include <cstdint>

namespace quipwell::menu {

// The generator. Starts at 327,680 (50000h) in every run.
struct RandomState {
  std::uint32_t state = 0x50000;
};

// Seconds since local midnight in single precision, from hours, minutes,
// seconds and hundredths.
float TimeOfDaySeconds();
float TimeOfDaySeconds(int hours, int minutes, int seconds, int hundredths);

// Sets bits 8-23 of the state to bits 32-47 XOR bits 48-63 of x's pattern.
void SeedRandom(RandomState& random, double x);

// Advances the state one step and returns state / 2^24.
float NextRandom(RandomState& random);

// The record number from 1 to count that the generator state `state`
// (after NextRandom, so the random value is state / 2^24) gives: v = r x
// count + 1 rounded to the nearest integer, an exact half to the even one,
// and 1 for a result outside 1 to count. Exact for every count.
std::int64_t RecordForDraw(std::uint32_t state, std::int64_t count);

// A record number from 1 to count (count at least 1) for the time of day
// `seconds`. Counts up to 32,766 give exactly the 16-bit program's choice;
// larger counts use the full count, so every record can be picked.
std::int64_t PickRecordAt(RandomState& random, std::int64_t count, float seconds);

// PickRecordAt with the time of day read now.
std::int64_t PickRecord(RandomState& random, std::int64_t count);

}  // namespace quipwell::menu
