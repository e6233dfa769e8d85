#include "menu/picker.h"

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <set>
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

// Up to the generator's limit the product r x count + 1 is exact in double
// precision too (24 + 17 bits), so the design's formula is the reference
// for every such count, the 16-bit program's own and the larger ones alike.
TEST(PickerTest, CountsUpToTheGeneratorLimitGiveExactlyTheDesignsRecord) {
  ASSERT_EQ(std::fegetround(), FE_TONEAREST);
  std::vector<std::uint32_t> states = {0, 1, 0x7FFFFF, 0x800000, 0x800001, 0xFFFFFF};
  std::uint32_t walk = 0x50000;
  for (int i = 0; i < 60; ++i) states.push_back(walk = (walk * 16'598'013u + 12'820'163u) & 0xFFFFFF);
  for (std::int64_t count = 1; count <= kGeneratorCountLimit; ++count) {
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

// Clock readings: 2026-12-31 is day 20,818 since 1970-01-01.
constexpr std::int64_t kNewYearsEve = 20'818;
constexpr std::int32_t kHundredthsPerDay = 8'640'000;
constexpr std::int32_t kQuarterHour = 90'000;

TEST(PickerTest, TheClockIsReadAsDateAndHundredthsOfTheDay) {
  const ClockReading now = ReadClock();
  EXPECT_GE(now.hundredths, 0);
  EXPECT_LT(now.hundredths, kHundredthsPerDay);
  EXPECT_GT(now.day, kNewYearsEve - 366 * 2);  // this code was written in 2026
  EXPECT_EQ(TimeOfDaySeconds(4'529'678), TimeOfDaySeconds(12, 34, 56, 78));
}

TEST(PickerTest, UpToTheGeneratorLimitTheClockGivesTheDesignsPickWhateverTheDate) {
  const std::int32_t times[] = {0, 1, 12'000, 4'320'000, 4'529'678, kHundredthsPerDay - 1};
  for (std::int64_t count : {std::int64_t{1}, std::int64_t{100}, std::int64_t{32'766}, std::int64_t{40'000},
                             kGeneratorCountLimit}) {
    for (std::int32_t hundredths : times) {
      RandomState design;
      const std::int64_t expected = PickRecordAt(design, count, TimeOfDaySeconds(hundredths));
      for (std::int64_t day : {std::int64_t{0}, kNewYearsEve, kNewYearsEve + 1, std::int64_t{-1}}) {
        RandomState random;
        ASSERT_EQ(PickRecordAt(random, count, ClockReading{day, hundredths}), expected)
            << count << " records, day " << day << ", " << hundredths << " hundredths";
      }
    }
  }
  // The worked example at 12:00:00.00 with 100 records.
  RandomState random;
  EXPECT_EQ(PickRecordAt(random, 100, ClockReading{kNewYearsEve, 4'320'000}), 56);
}

TEST(PickerTest, TheClockMixIsABijectionOfDateAndHundredths) {
  // A sample of distinct readings gives distinct values (a bijection cannot
  // collide), and one moment on the next day differs in about half the bits.
  std::set<std::uint64_t> seen;
  int bits_changed = 0;
  for (std::int32_t h = 0; h < kHundredthsPerDay; h += 997) {
    for (std::int64_t day : {kNewYearsEve, kNewYearsEve + 1}) {
      ASSERT_TRUE(seen.insert(MixClock({day, h})).second) << day << " " << h;
    }
    bits_changed += std::popcount(MixClock({kNewYearsEve, h}) ^ MixClock({kNewYearsEve + 1, h}));
  }
  const double mean_changed = bits_changed / static_cast<double>(seen.size() / 2);
  EXPECT_NEAR(mean_changed, 32.0, 0.5);
}

TEST(PickerTest, RecordForFractionScalesEveryWidthByTheSameRule) {
  // The 24-bit draw is the 32-bit fraction with eight zero bits below it.
  for (std::uint32_t state : {0u, 1u, 0x400000u, 0x7FFFFFu, 0x800000u, 0xC00000u, 0xFFFFFFu}) {
    for (std::int64_t count : {std::int64_t{2}, std::int64_t{3}, std::int64_t{65'537}, std::int64_t{1'000'000},
                               std::int64_t{1} << 40}) {
      ASSERT_EQ(RecordForFraction(std::uint64_t{state} << 8, 32, count), RecordForDraw(state, count))
          << state << ", " << count;
    }
  }
  // r = 1/2 with 3 records: v = 2.5, to the even record 2; just above
  // 2^32 - 1/2 the value rounds to count + 1 and goes to record 1.
  EXPECT_EQ(RecordForFraction(0x80000000u, 32, 3), 2);
  EXPECT_EQ(RecordForFraction(0xFFFFFFFFu, 32, 200'000), 1);
  EXPECT_EQ(RecordForFraction(0xFFFFFFFFu, 32, std::int64_t{1} << 33), (std::int64_t{1} << 33) - 1);
}

// Ranks of `values` from 1, equal values sharing their mean rank.
std::vector<double> Ranks(const std::vector<std::int64_t>& values) {
  const std::size_t n = values.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
  std::vector<double> rank(n);
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i;
    while (j + 1 < n && values[order[j + 1]] == values[order[i]]) ++j;
    for (std::size_t k = i; k <= j; ++k) rank[order[k]] = static_cast<double>(i + j) / 2.0 + 1.0;
    i = j + 1;
  }
  return rank;
}

// Spearman's rank correlation of `ys` with `xs`.
double RankCorrelation(const std::vector<std::int64_t>& xs, const std::vector<std::int64_t>& ys) {
  const std::vector<double> x = Ranks(xs);
  const std::vector<double> y = Ranks(ys);
  const double middle = static_cast<double>(xs.size() + 1) / 2.0;
  double xy = 0, xx = 0, yy = 0;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    xy += (x[i] - middle) * (y[i] - middle);
    xx += (x[i] - middle) * (x[i] - middle);
    yy += (y[i] - middle) * (y[i] - middle);
  }
  return xy / std::sqrt(xx * yy);
}

// Over every hundredth of one day, nearly every record of a large
// collection comes up, and the number of times each does spreads no more
// than chance spreads it (variance about the mean, as for independent
// picks); the slice of records just above the generator's limit is all
// there.
TEST(PickerTest, EveryRecordOfALargeCollectionCanComeUpInADay) {
  struct Case {
    std::int64_t count;
    double least_share;  // of records picked at least once
    std::uint32_t most;  // picks of one record at most
  };
  for (const Case& c : {Case{kGeneratorCountLimit + 1, 1.0, 200}, Case{200'000, 1.0, 90},
                        Case{1'000'000, 0.999, 30}}) {
    std::vector<std::uint32_t> hits(static_cast<std::size_t>(c.count) + 1, 0);
    RandomState random;
    for (std::int32_t h = 0; h < kHundredthsPerDay; ++h) {
      const std::int64_t record = PickRecordAt(random, c.count, ClockReading{kNewYearsEve, h});
      ASSERT_GE(record, 1);
      ASSERT_LE(record, c.count);
      ++hits[static_cast<std::size_t>(record)];
    }
    std::int64_t picked = 0;
    double squares = 0;
    for (std::int64_t record = 1; record <= c.count; ++record) {
      const std::uint32_t got = hits[static_cast<std::size_t>(record)];
      picked += got > 0;
      squares += static_cast<double>(got) * got;
    }
    const double mean = static_cast<double>(kHundredthsPerDay) / static_cast<double>(c.count);
    const double variance = squares / static_cast<double>(c.count) - mean * mean;
    const auto [least, most] = std::minmax_element(hits.begin() + 1, hits.end());
    std::printf("[figure] %lld records, every hundredth of a day: %.3f %% come up, %u to %u times (mean %.1f), "
                "variance / mean %.3f\n",
                static_cast<long long>(c.count), 100.0 * static_cast<double>(picked) / static_cast<double>(c.count),
                *least, *most, mean, variance / mean);
    EXPECT_GE(static_cast<double>(picked) / static_cast<double>(c.count), c.least_share) << c.count;
    EXPECT_LE(*std::max_element(hits.begin() + 1, hits.end()), c.most) << c.count;
    EXPECT_NEAR(variance / mean, 1.0, 0.05) << c.count;
  }
}

// Picks at the 96 quarter hours of a day follow no order of the time. For
// independent picks the rank correlation of 96 of them spreads with a
// standard deviation of about 0.10, so it is below 0.1 on about two days of
// three and near 0 on average: that is what 365 days show, one by one and
// pooled (35,040 picks against their time of day). A moment's pick on 30
// days in a row repeats at most once.
TEST(PickerTest, PicksOfALargeCollectionFollowNoOrderOfTimeOrDate) {
  for (std::int64_t count : {std::int64_t{200'000}, std::int64_t{1'000'000}}) {
    RandomState random;
    std::vector<std::int64_t> quarters;
    for (std::int64_t quarter = 0; quarter < 96; ++quarter) quarters.push_back(quarter);
    std::vector<std::int64_t> pooled_times;
    std::vector<std::int64_t> pooled_picks;
    int days_below = 0;
    double correlation_sum = 0;
    double largest = 0;
    for (std::int64_t day = kNewYearsEve; day < kNewYearsEve + 365; ++day) {
      std::vector<std::int64_t> picks;
      for (std::int64_t quarter : quarters) {
        picks.push_back(PickRecordAt(random, count, ClockReading{day, static_cast<std::int32_t>(quarter) * kQuarterHour}));
      }
      const double correlation = RankCorrelation(quarters, picks);
      EXPECT_LT(std::fabs(correlation), 0.4) << count << " records, day " << day;
      days_below += std::fabs(correlation) < 0.1;
      largest = std::max(largest, std::fabs(correlation));
      correlation_sum += correlation;
      pooled_times.insert(pooled_times.end(), quarters.begin(), quarters.end());
      pooled_picks.insert(pooled_picks.end(), picks.begin(), picks.end());
    }
    const double pooled = RankCorrelation(pooled_times, pooled_picks);
    EXPECT_LT(std::fabs(pooled), 0.02) << count;
    EXPECT_LT(std::fabs(correlation_sum / 365), 0.02) << count;
    EXPECT_GT(days_below, 365 / 2) << count;
    EXPECT_LT(days_below, 365 * 4 / 5) << count;
    std::printf("[figure] %lld records, 96 quarter hours a day on 365 days: |rank correlation| below 0.1 on %d days "
                "(%.0f %%), largest %.3f, mean %.4f, pooled %.4f\n",
                static_cast<long long>(count), days_below, 100.0 * days_below / 365, largest, correlation_sum / 365,
                pooled);

    int moments = 0;
    int with_a_repeat = 0;
    for (std::int32_t h = 0; h < kHundredthsPerDay; h += kQuarterHour / 10) {
      std::set<std::int64_t> records;
      for (std::int64_t day = kNewYearsEve; day < kNewYearsEve + 30; ++day) {
        records.insert(PickRecordAt(random, count, ClockReading{day, h}));
      }
      ASSERT_GE(records.size(), 29u) << count << " records at " << h << " hundredths";
      ++moments;
      with_a_repeat += records.size() < 30;
    }
    std::printf("[figure] %lld records, one moment on 30 days in a row: 30 different records at %d of %d moments, "
                "29 at the others\n",
                static_cast<long long>(count), moments - with_a_repeat, moments);
  }
}

}  // namespace
}  // namespace quipwell::menu
