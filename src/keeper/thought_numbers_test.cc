/*
 * Checks parsing, the search for a missing number, its message and merging, through the public
 * functions alone. Expected messages are compared whole, so a change of wording in the parser must
 * be matched here. The later tests build their ranges with the parser and dereference the result
 * unchecked, so their operands must be well formed.
 */
#include "keeper/thought_numbers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quipwell::keeper {
namespace {

TEST(ThoughtNumbersTest, WellFormedOperands) {
  struct Case {
    std::string text;
    std::int64_t first, last;
  };
  const Case cases[] = {
      {"1", 1, 1},
      {"42", 42, 42},
      {"007", 7, 7},
      {"3-9", 3, 9},
      {"5-5", 5, 5},
      {"99999999999999999999999", INT64_MAX, INT64_MAX},
      {"2-99999999999999999999999", 2, INT64_MAX},
  };
  for (const Case& c : cases) {
    std::string why;
    const std::optional<ThoughtRange> range = ParseThoughtRange(c.text, why);
    // Stops the test here on failure, because the next lines dereference `range`.
    ASSERT_TRUE(range) << c.text << ": " << why;
    EXPECT_EQ(range->first, c.first) << c.text;
    EXPECT_EQ(range->last, c.last) << c.text;
  }
}

TEST(ThoughtNumbersTest, MalformedOperandsSayWhy) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "'' is not a thought number; write N or A-B with digits only"},
      {"two", "'two' is not a thought number; write N or A-B with digits only"},
      {"+3", "'+3' is not a thought number; write N or A-B with digits only"},
      {" 3", "' 3' is not a thought number; write N or A-B with digits only"},
      {"-3", "'-3' is not a thought number; write N or A-B with digits only"},
      {"3-", "'3-' is not a thought number; write N or A-B with digits only"},
      {"1-2-3", "'1-2-3' is not a thought number; write N or A-B with digits only"},
      {"0x10", "'0x10' is not a thought number; write N or A-B with digits only"},
      {"٣", "'٣' is not a thought number; write N or A-B with digits only"},
      {"0", "'0' is not a thought number; thoughts are numbered from 1"},
      {"0-4", "'0-4' is not a thought number; thoughts are numbered from 1"},
      {"9-2", "'9-2' is a reversed range; write the smaller number first"},
  };
  for (const auto& [text, message] : cases) {
    std::string why;
    EXPECT_FALSE(ParseThoughtRange(text, why)) << text;
    EXPECT_EQ(why, message);
  }
  std::string why;
  // Both "4-1" and "x" are malformed; the message for "4-1" shows that parsing ends at the first
  // bad operand and a later one does not overwrite `why`.
  EXPECT_FALSE(ParseThoughtRanges({"1", "2-3", "4-1", "x"}, why));
  EXPECT_EQ(why, "'4-1' is a reversed range; write the smaller number first");
}

TEST(ThoughtNumbersTest, BeyondTheCollectionNamesTheFirstMissingNumberAsTyped) {
  std::string why;
  const auto ranges = *ParseThoughtRanges({"2", "4-12", "30", "0099"}, why);
  // A number equal to the count is still there, so 99 thoughts satisfy "0099".
  EXPECT_EQ(FirstBeyond(ranges, 99), std::nullopt);
  EXPECT_EQ(FirstBeyond(ranges, 40), "0099");
  EXPECT_EQ(FirstBeyond(ranges, 20), "30");
  // Here 4 exists but 12 does not, so the end of "4-12" is named; with 3 thoughts its start is
  // already missing and is named instead.
  EXPECT_EQ(FirstBeyond(ranges, 10), "12");
  EXPECT_EQ(FirstBeyond(ranges, 3), "4");
  EXPECT_EQ(NoSuchThought("0099", "QUIPWELL.DAT", 20), "there is no thought 99; QUIPWELL.DAT holds 20 thoughts");
  EXPECT_EQ(NoSuchThought("5", "d/QUIPWELL.DAT", 1), "there is no thought 5; d/QUIPWELL.DAT holds 1 thought");
  EXPECT_EQ(NoSuchThought("000", "QUIPWELL.DAT", 0), "there is no thought 0; QUIPWELL.DAT holds 0 thoughts");
}

TEST(ThoughtNumbersTest, MergedRangesHoldEveryNumberOnce) {
  std::string why;
  // Sorting gives 3-5, 4, 6, 9, 12, 20-30 and 25 onwards. The first three become 3-6, 9 and 12
  // stand alone, and the last two join with a saturated end, which leaves four ranges.
  const auto merged = Merged(*ParseThoughtRanges({"9", "3-5", "4", "6", "20-30", "12", "25-99999999999999999999"}, why));
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[0].first, 3);
  EXPECT_EQ(merged[0].last, 6);
  EXPECT_EQ(merged[1].first, 9);
  EXPECT_EQ(merged[2].first, 12);
  EXPECT_EQ(merged[3].first, 20);
  EXPECT_EQ(merged[3].last, INT64_MAX);
  // The operands overlap down to 1-11, so 11 numbers are counted, where adding the sizes as typed
  // would give 15.
  EXPECT_EQ(CountOf(Merged(*ParseThoughtRanges({"1-10", "5", "10-11", "2-3"}, why))), 11);
  EXPECT_EQ(CountOf(Merged({})), 0);
}

}  // namespace
}  // namespace quipwell::keeper
