/*
 * Turns operands such as "7" or "3-9" into inclusive ranges and works on the result. Parsing lets
 * through only ranges whose first number is at least 1 and not above the last, and the later
 * arithmetic relies on that. The check against a collection's size reports by typed order, while
 * merging sorts the ranges and so loses that order. Counting expects merged ranges, since it adds
 * sizes without looking for overlaps.
 */
#include "keeper/thought_numbers.h"

#include <algorithm>
#include <limits>

#include "platform/quoting.h"

namespace quipwell::keeper {

namespace {

constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value of a run of digits, saturated at the largest 64-bit number.
std::int64_t ValueOf(std::string_view digits) {
  std::int64_t value = 0;
  for (const char c : digits) {
    const int digit = c - '0';
    // Tested before multiplying, so the signed arithmetic cannot overflow. After
    // 922337203685477580 a digit 7 still fits exactly, but a digit 8 lowers the limit to
    // 922337203685477579 and the result saturates.
    if (value > (kLargest - digit) / 10) return kLargest;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<ThoughtRange> ParseThoughtRange(std::string_view text, std::string& why) {
  const auto dash = text.find('-');
  const std::string_view first = text.substr(0, dash);
  // Only the first dash splits: "1-2-3" leaves "2-3" here, which fails the digit test, as does the
  // empty first part of "-3".
  const std::string_view last = dash == std::string_view::npos ? first : text.substr(dash + 1);
  if (!AllDigits(first) || !AllDigits(last)) {
    why = platform::QuoteName(text, platform::Plain::InQuotes) + " is not a thought number; write N or A-B with digits only";
    return std::nullopt;
  }
  ThoughtRange range{ValueOf(first), ValueOf(last), std::string(first), std::string(last)};
  if (range.first == 0 || range.last == 0) {
    why = platform::QuoteName(text, platform::Plain::InQuotes) + " is not a thought number; thoughts are numbered from 1";
    return std::nullopt;
  }
  if (range.first > range.last) {
    why = platform::QuoteName(text, platform::Plain::InQuotes) + " is a reversed range; write the smaller number first";
    return std::nullopt;
  }
  return range;
}

std::optional<std::vector<ThoughtRange>> ParseThoughtRanges(const std::vector<std::string>& operands,
                                                            std::string& why) {
  std::vector<ThoughtRange> ranges;
  ranges.reserve(operands.size());
  for (const std::string& operand : operands) {
    std::optional<ThoughtRange> range = ParseThoughtRange(operand, why);
    if (!range) return std::nullopt;
    ranges.push_back(std::move(*range));
  }
  return ranges;
}

std::optional<std::string> FirstBeyond(const std::vector<ThoughtRange>& ranges, std::int64_t count) {
  for (const ThoughtRange& range : ranges) {
    if (range.first > count) return range.first_text;
    if (range.last > count) return range.last_text;
  }
  return std::nullopt;
}

// `number` must not be empty. For "000" the search finds nothing, so the minimum picks the last
// character and one "0" remains.
std::string NoSuchThought(std::string_view number, std::string_view data_path, std::int64_t count) {
  // Leading zeros say nothing; the number is repeated without them.
  const auto start = std::min(number.find_first_not_of('0'), number.size() - 1);
  return "there is no thought " + std::string(number.substr(start)) + "; " + platform::QuoteName(data_path) + " holds " +
         std::to_string(count) + (count == 1 ? " thought" : " thoughts");
}

std::vector<ThoughtRange> Merged(std::vector<ThoughtRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const ThoughtRange& a, const ThoughtRange& b) { return a.first < b.first; });
  std::vector<ThoughtRange> merged;
  for (ThoughtRange& range : ranges) {
    // Adjacent ranges join too: 6 extends 3-5 to 3-6. Subtracting from `first`, which is at least
    // 1, avoids the overflow that adding 1 to a saturated `last` would cause.
    if (!merged.empty() && range.first - 1 <= merged.back().last) {
      // A range inside the previous one, such as 4 after 3-5, must not shorten it.
      if (range.last > merged.back().last) {
        merged.back().last = range.last;
        merged.back().last_text = std::move(range.last_text);
      }
    } else {
      merged.push_back(std::move(range));
    }
  }
  return merged;
}

std::int64_t CountOf(const std::vector<ThoughtRange>& merged) {
  std::int64_t count = 0;
  for (const ThoughtRange& range : merged) {
    const std::int64_t size = range.last - range.first + 1;
    count = count > kLargest - size ? kLargest : count + size;
  }
  return count;
}

}  // namespace quipwell::keeper
