/*
 * Finds the first display code by trying each "|" in turn, and searches a record one fixed-width
 * line at a time, so that no code is matched across two lines.
 */
#include "keeper/pipe_codes.h"

#include <cstring>

#include "store/thought_store.h"

namespace quipwell::keeper {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string FirstPipeCode(std::string_view text) {
  for (std::size_t at = text.find('|'); at != std::string_view::npos; at = text.find('|', at + 1)) {
    const std::string_view rest = text.substr(at + 1);
    if (rest.empty()) break;
    // A second digit is taken when there is one: "|507" gives "|50", "|7 b" gives "|7".
    if (IsDigit(rest[0])) return std::string(text.substr(at, rest.size() > 1 && IsDigit(rest[1]) ? 3 : 2));
    if (rest[0] == '#' && rest.size() > 1 && IsDigit(rest[1])) return std::string(text.substr(at, 3));
    if (rest[0] == '@' || rest[0] == '{' || rest[0] == '[') return std::string(text.substr(at, 2));
  }
  return "";
}

std::string FirstPipeCodeInRecord(const char* record) {
  // Spares a record without any "|" the search line by line.
  if (std::memchr(record, '|', store::kRecordSize) == nullptr) return "";
  for (int k = 0; k < store::kLinesPerRecord; ++k) {
    std::string code = FirstPipeCode(std::string_view(record + k * store::kLineLength, store::kLineLength));
    if (!code.empty()) return code;
  }
  return "";
}

}  // namespace quipwell::keeper
