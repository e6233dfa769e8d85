/*
 * Turns names and single characters into text that a terminal shows without acting on it.
 * QuoteName goes through the bytes once, has DecodeAt cut them into UTF-8 characters and builds
 * the $'...' form as it goes, while a flag notes whether that form is needed. If it is not, the
 * built text is dropped and the name goes out unchanged or between single quotes.
 * IsHiddenCharacter decides what is escaped, and NamedCodePoint asks it too before it looks for a
 * name.
 */
#include "platform/quoting.h"

#include <cstdint>
#include <cstdio>
#include <optional>

namespace quipwell::platform {

namespace {

struct NamedCharacter {
  char32_t character;
  const char* name;
};

// The hidden characters that have names of their own; other C0 and C1
// controls are named by their group.
constexpr NamedCharacter kNames[] = {
    {0x00, "NULL"},
    {0x07, "BELL"},
    {0x08, "BACKSPACE"},
    {0x09, "CHARACTER TABULATION"},
    {0x0A, "LINE FEED"},
    {0x0B, "LINE TABULATION"},
    {0x0C, "FORM FEED"},
    {0x0D, "CARRIAGE RETURN"},
    {0x1B, "ESCAPE"},
    {0x7F, "DELETE"},
    {0x85, "NEXT LINE"},
    {0x9B, "CONTROL SEQUENCE INTRODUCER"},
    {0x9D, "OPERATING SYSTEM COMMAND"},
    {0x061C, "ARABIC LETTER MARK"},
    {0x200B, "ZERO WIDTH SPACE"},
    {0x200C, "ZERO WIDTH NON-JOINER"},
    {0x200D, "ZERO WIDTH JOINER"},
    {0x200E, "LEFT-TO-RIGHT MARK"},
    {0x200F, "RIGHT-TO-LEFT MARK"},
    {0x2028, "LINE SEPARATOR"},
    {0x2029, "PARAGRAPH SEPARATOR"},
    {0x202A, "LEFT-TO-RIGHT EMBEDDING"},
    {0x202B, "RIGHT-TO-LEFT EMBEDDING"},
    {0x202C, "POP DIRECTIONAL FORMATTING"},
    {0x202D, "LEFT-TO-RIGHT OVERRIDE"},
    {0x202E, "RIGHT-TO-LEFT OVERRIDE"},
    {0x2060, "WORD JOINER"},
    {0x2066, "LEFT-TO-RIGHT ISOLATE"},
    {0x2067, "RIGHT-TO-LEFT ISOLATE"},
    {0x2068, "FIRST STRONG ISOLATE"},
    {0x2069, "POP DIRECTIONAL ISOLATE"},
    {0xFEFF, "ZERO WIDTH NO-BREAK SPACE"},
};

// `digits` is a least width, not a limit: Hex(0x1B, 4) gives "001B", while Hex(0x1F600, 4) gives
// all five digits.
std::string Hex(unsigned value, int digits) {
  char text[12];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

// The character that starts at `at`, and how many bytes it takes; nothing
// when the bytes there are not a shortest-form UTF-8 character.
struct Decoded {
  char32_t character;
  std::size_t length;
};
// `at` must be below text.size(), as the lead byte is read unchecked. Each continuation byte adds
// six bits: C2 9B starts with 2, then (2 << 6) | 0x1B gives 0x9B, length 2.
std::optional<Decoded> DecodeAt(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // A character cut off by the end of the text is refused here, before the loop would read past
  // it.
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  // Overlong forms decode to a value below the minimum of their length: C0 AF gives 0x2F, under
  // 0x80. Surrogates and values past U+10FFFF are refused as well.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return Decoded{value, length};
}

std::string Escape(char32_t character) {
  switch (character) {
    case 0x07: return "\\a";
    case 0x08: return "\\b";
    case 0x09: return "\\t";
    case 0x0A: return "\\n";
    case 0x0B: return "\\v";
    case 0x0C: return "\\f";
    case 0x0D: return "\\r";
    case 0x1B: return "\\e";
    default: break;
  }
  if (character < 0x80) return "\\x" + Hex(static_cast<unsigned>(character), 2);
  return "\\u" + Hex(static_cast<unsigned>(character), 4);
}

}  // namespace

bool IsHiddenCharacter(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
         c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

std::string NamedCodePoint(char32_t character) {
  std::string text = "U+" + Hex(static_cast<unsigned>(character), 4);
  if (!IsHiddenCharacter(character)) return text;
  for (const NamedCharacter& named : kNames) {
    if (named.character == character) return text + " " + named.name;
  }
  // DEL has its own entry in the table, so it needs no case here.
  if (character < 0x20) return text + " (a control character)";
  if (character >= 0x80 && character < 0xA0) return text + " (a C1 control character)";
  return text + " (an invisible character)";
}

std::string QuoteName(std::string_view name, Plain plain) {
  std::string quoted = "$'";
  // Single quotes cannot hold a ', so such an operand needs the escaped form even when nothing in
  // it is hidden.
  bool needed = plain == Plain::InQuotes && name.find('\'') != std::string_view::npos;
  for (std::size_t at = 0; at < name.size();) {
    const std::optional<Decoded> decoded = DecodeAt(name, at);
    if (!decoded) {
      quoted += "\\x" + Hex(static_cast<unsigned char>(name[at]), 2);
      needed = true;
      // Only one byte is skipped, so decoding starts afresh at the next: a character cut to E2 80
      // becomes \xE2\x80, and readable text after a stray byte is kept.
      ++at;
      continue;
    }
    if (IsHiddenCharacter(decoded->character)) {
      quoted += Escape(decoded->character);
      needed = true;
    } else if (decoded->character == '\'' || decoded->character == '\\') {
      // This does not set `needed`: the backslash matters only inside $'...', and a name with
      // nothing hidden goes out from the original bytes.
      quoted += '\\';
      quoted += static_cast<char>(decoded->character);
    } else {
      quoted.append(name.substr(at, decoded->length));
    }
    at += decoded->length;
  }
  if (needed) return quoted + "'";
  if (plain == Plain::InQuotes) return "'" + std::string(name) + "'";
  return std::string(name);
}

}  // namespace quipwell::platform
