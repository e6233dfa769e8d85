// Thought numbers as every quipdat command takes them: "N" or "A-B", digits
// only, A <= B, numbered from 1. An operand that begins with a dash must
// follow "--", as for any command-line tool. A malformed operand is a usage
// error; a well-formed number beyond the collection is a problem of its own
// ("there is no thought N"), so the two are told apart here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quipwell::keeper {

// An inclusive run of thought numbers as written. Numbers too large for
// 64 bits are kept as the largest value; `last_text` keeps what was typed,
// so a message can repeat it.
struct ThoughtRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::string first_text;
  std::string last_text;
};

// Parses one operand. On a malformed one returns nullopt and sets `why` to
// a sentence that names it.
std::optional<ThoughtRange> ParseThoughtRange(std::string_view text, std::string& why);

// Parses every operand; the first malformed one sets `why` and ends it.
std::optional<std::vector<ThoughtRange>> ParseThoughtRanges(const std::vector<std::string>& operands,
                                                            std::string& why);

// The first number, in the order given, beyond a collection of `count`
// thoughts, as it was typed; nullopt when every number is there.
std::optional<std::string> FirstBeyond(const std::vector<ThoughtRange>& ranges, std::int64_t count);

// The message for a number that is not there: "there is no thought N;
// DATA holds M thoughts", the data file's name as QuoteName shows it.
std::string NoSuchThought(std::string_view number, std::string_view data_path, std::int64_t count);

// The ranges sorted and merged, every number once: what a single pass over
// the file visits.
std::vector<ThoughtRange> Merged(std::vector<ThoughtRange> ranges);

// How many numbers merged ranges hold.
std::int64_t CountOf(const std::vector<ThoughtRange>& merged);

}  // namespace quipwell::keeper
