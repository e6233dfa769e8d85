#include "menu/picker.h"

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace quipwell::menu {
namespace {

TEST(PickerTest, TimeOfDayIsTheNearestSinglePrecisionSecond) {
  struct Case {
    int hours, minutes, seconds, hundredths;
    float expected;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0.0f},
      {0, 2, 0, 0, 120.0f},
      {12, 0, 0, 0, 43200.0f},
      {12, 34, 56, 78, 45296.78125f},
      {0, 0, 0, 1, 0.01f},
      {23, 59, 59, 99, 86399.9921875f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TimeOfDaySeconds(c.hours, c.minutes, c.seconds, c.hundredths), c.expected)
        << c.hours << ":" << c.minutes << ":" << c.seconds << "." << c.hundredths;
  }
}

// Each worked example: the time of day, the state after seeding and after
// one step, and the records picked for several counts.
TEST(PickerTest, WorkedExamplesPickTheirRecords) {
  struct Case {
    float seconds;
    std::uint32_t seeded;
    std::uint32_t next;
    std::int64_t count;
    std::int64_t record;
  };
  const Case cases[] = {
      {0.0f, 0x000000, 12'820'163, 10, 9},
      {0.0f, 0x000000, 12'820'163, 100, 77},
      {0.0f, 0x000000, 12'820'163, 3, 3},
      {0.0f, 0x000000, 12'820'163, 1, 1},  // v 1.764 rounds to 2, clamped to 1
      {43200.0f, 0x58E500, 9'236'419, 10, 7},
      {43200.0f, 0x58E500, 9'236'419, 100, 56},
      {45296.78125f, 0x5EFF00, 6'463'939, 100, 40},
      {120.0f, 0x405E00, 16'417'987, 10, 1},  // v 10.786 rounds to 11, clamped to 1
      {120.0f, 0x405E00, 16'417'987, 1234, 1209},
  };
  for (const Case& c : cases) {
    RandomState seeded;
    SeedRandom(seeded, static_cast<double>(c.seconds));
    EXPECT_EQ(seeded.state, c.seeded) << c.seconds;
    const float r = NextRandom(seeded);
    EXPECT_EQ(seeded.state, c.next) << c.seconds;
    EXPECT_EQ(r, static_cast<float>(c.next) / 16'777'216.0f);

    RandomState fresh;
    EXPECT_EQ(PickRecordAt(fresh, c.count, c.seconds), c.record) << c.seconds << " s, " << c.count << " records";
    // The same time and count always give the same record.
    RandomState again;
    EXPECT_EQ(PickRecordAt(again, c.count, c.seconds), c.record);
  }
}

TEST(PickerTest, SeedingReplacesOnlyBitsEightToTwentyThree) {
  RandomState random{0x1234AB};
  SeedRandom(random, 43200.0);
  EXPECT_EQ(random.state, 0x58E5ABu);
  SeedRandom(random, 0.0);
  EXPECT_EQ(random.state, 0x0000ABu);
  EXPECT_EQ(RandomState{}.state, 0x50000u);
}

// The record that the 16-bit design computes: v in double precision, which
// is exact for such counts, rounded in the default (to nearest, ties to
// even) mode.
std::int64_t DesignRecord(std::uint32_t state, std::int64_t count) {
  const double r = static_cast<float>(state) / 16'777'216.0f;
  const double p = std::nearbyint(r * static_cast<double>(count) + 1.0);
  return p < 1 || p > static_cast<double>(count) ? 1 : static_cast<std::int64_t>(p);
}

TEST(PickerTest, SixteenBitCountsGiveExactlyTheDesignsRecord) {
  ASSERT_EQ(std::fegetround(), FE_TONEAREST);
  std::vector<std::uint32_t> states = {0, 1, 0x7FFFFF, 0x800000, 0x800001, 0xFFFFFF};
  std::uint32_t walk = 0x50000;
  for (int i = 0; i < 60; ++i) states.push_back(walk = (walk * 16'598'013u + 12'820'163u) & 0xFFFFFF);
  for (std::int64_t count = 1; count <= 32'766; ++count) {
    for (std::uint32_t state : states) {
      ASSERT_EQ(RecordForDraw(state, count), DesignRecord(state, count)) << state << ", " << count;
    }
  }
}

TEST(PickerTest, ExactHalvesGoToTheEvenRecord) {
  // count 2: state 2^22 gives v = 1.5 (to 2), 3 x 2^22 gives v = 2.5 (to 2).
  EXPECT_EQ(RecordForDraw(0x400000, 2), 2);
  EXPECT_EQ(RecordForDraw(0xC00000, 2), 2);
  // count 4: state 2^21 gives v = 1.5 (to 2), 3 x 2^21 gives v = 2.5 (to 2),
  // 5 x 2^21 gives v = 3.5 (to 4), 7 x 2^21 gives v = 4.5 (to 4).
  EXPECT_EQ(RecordForDraw(0x200000, 4), 2);
  EXPECT_EQ(RecordForDraw(0x600000, 4), 2);
  EXPECT_EQ(RecordForDraw(0xA00000, 4), 4);
  EXPECT_EQ(RecordForDraw(0xE00000, 4), 4);
}

// Over every state of the generator, each record gets the same share, to
// within one state, and none is out of range.
TEST(PickerTest, EveryRecordIsEquallyLikelyForSmallAndLargeCounts) {
  for (std::int64_t count : {std::int64_t{1}, std::int64_t{10}, std::int64_t{32'766},
                             std::int64_t{40'000}, std::int64_t{1} << 24}) {
    std::vector<std::uint32_t> hits(static_cast<std::size_t>(count) + 1, 0);
    for (std::uint32_t state = 0; state < (1u << 24); ++state) {
      const std::int64_t record = RecordForDraw(state, count);
      ASSERT_GE(record, 1);
      ASSERT_LE(record, count);
      ++hits[static_cast<std::size_t>(record)];
    }
    const std::uint32_t fewest = (1u << 24) / static_cast<std::uint32_t>(count);
    for (std::int64_t record = 1; record <= count; ++record) {
      const std::uint32_t got = hits[static_cast<std::size_t>(record)];
      ASSERT_TRUE(got == fewest || got == fewest + 1 || (got == fewest + 2 && record == 1))
          << "record " << record << " of " << count << " got " << got;
    }
  }
}

TEST(PickerTest, CountsBeyondTheStateStillPickWithinRange) {
  // More records than generator states: not every record can come up, but
  // every pick lies in range and the draws spread over the whole file.
  const std::int64_t count = std::int64_t{1} << 40;
  EXPECT_EQ(RecordForDraw(0, count), 1);
  EXPECT_EQ(RecordForDraw(0xFFFFFF, count), count - (std::int64_t{1} << 16) + 1);
  EXPECT_EQ(RecordForDraw(0x800000, count), count / 2 + 1);
  const std::int64_t huge = (std::int64_t{1} << 62) + 12345;
  for (std::uint32_t state : {0u, 1u, 0x123456u, 0xFFFFFFu}) {
    const std::int64_t record = RecordForDraw(state, huge);
    EXPECT_GE(record, 1);
    EXPECT_LE(record, huge);
  }
}

}  // namespace
}  // namespace quipwell::menu
