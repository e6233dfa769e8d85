// What import says about the thoughts it refuses: the first few with their
// file, line and reason, then how many more there were, and in its summary
// one line for each reason with its count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "keeper/text_format.h"

namespace quipwell::quipdat {

using keeper::RefusalKind;
using keeper::kRefusalKinds;

// How many refusal lines a run shows unless told to show all.
inline constexpr std::int64_t kShownRefusals = 20;

class RefusalReport {
 public:
  // `all`: show every refusal. `width`: the width thoughts are re-flowed
  // to, 0 when they are not.
  RefusalReport(bool all, int width) : all_(all), width_(width) {}

  // Counts a refusal, and says it on standard error while fewer than
  // kShownRefusals have been said (all of them with `all`).
  void Refuse(std::string_view label, long line, RefusalKind kind, std::string_view reason);

  std::int64_t total() const { return total_; }

  // After the last refusal: the line on standard error that says how many
  // were not shown, when some were not.
  void EndShown() const;

  // The summary's lines, one for each reason with its count, largest first.
  std::string Summary() const;

 private:
  bool all_;
  int width_;
  std::int64_t total_ = 0;
  std::array<std::int64_t, kRefusalKinds> counts_{};
};

}  // namespace quipwell::quipdat
