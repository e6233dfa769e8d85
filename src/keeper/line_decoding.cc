// One line of a text file as a record line: UTF-8 (or raw code page 437
// bytes) decoded, checked and converted, the description of a character
// that cannot be stored, and the problems of a record's bytes.
#include "keeper/text_format.h"
#include "platform/quoting.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <utf8proc.h>

#include "platform/cp437.h"
#include "keeper/messages.h"
#include "keeper/record_scan.h"

namespace quipwell::keeper {

namespace {

using platform::Utf8Decoder;

constexpr int kTabStop = 8;

std::string Hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02Xh", value & 0xFFu);
  return text;
}

std::string CodePoint(char32_t character) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(character));
  return text;
}

// The character itself in quotes where it can be shown, then its code point;
// a character that must not be shown (a control, bidi control or zero-width
// character) only by its code point and name.
std::string Describe(char32_t character) {
  if (character < 0xA0 || platform::IsHiddenCharacter(character)) return platform::NamedCodePoint(character);
  std::string text = "'";
  platform::AppendUtf8(text, character);
  return text + "' (" + CodePoint(character) + ")";
}

}  // namespace

std::string DescribeCharacter(char32_t character) { return Describe(character); }

namespace {

std::string AtColumn(long column) { return " at column " + std::to_string(column); }

void TrimTrailingBlanks(std::string& text) {
  const auto last = text.find_last_not_of(' ');
  text.erase(last == std::string::npos ? 0 : last + 1);
}

void ExpandTab(std::string& text) { text.append(kTabStop - text.size() % kTabStop, ' '); }

// Bytes 00h-1Fh are control codes in the menu file (03h starts a heart
// code, 0Dh and 0Ah end a line, 1Ah ends the file), never glyphs.
bool IsControlByte(std::uint8_t byte) { return byte < 0x20; }

void DecodeRaw(std::string_view bytes, DecodedLine& line) {
  long column = 0;
  for (const char c : bytes) {
    ++column;
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte == '\t') {
      ExpandTab(line.text);
    } else if (IsControlByte(byte)) {
      line.error_kind = RefusalKind::ControlCharacter;
      line.error = "control byte " + Hex2(byte) + AtColumn(column) + " cannot be stored";
      return;
    } else {
      line.text += c;
    }
  }
  return;
}

// UnicodeToCp437 by table for the characters most text has.
std::optional<std::uint8_t> StoredByte(char32_t character) {
  static constexpr char32_t kTabled = 0x300;
  static const auto kTable = [] {
    std::array<std::int16_t, kTabled> table{};
    for (char32_t c = 0; c < kTabled; ++c) {
      const std::optional<std::uint8_t> byte = platform::UnicodeToCp437(c);
      table[c] = byte ? static_cast<std::int16_t>(*byte) : std::int16_t{-1};
    }
    return table;
  }();
  if (character >= kTabled) return platform::UnicodeToCp437(character);
  if (kTable[character] < 0) return std::nullopt;
  return static_cast<std::uint8_t>(kTable[character]);
}

// Printable ASCII without tabs is stored as it is; most lines are.
bool PlainAscii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// The composed form (NFC) of valid UTF-8, by utf8proc.
std::string Composed(std::string_view bytes) {
  utf8proc_uint8_t* composed = nullptr;
  const utf8proc_ssize_t size =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(bytes.data()), static_cast<utf8proc_ssize_t>(bytes.size()),
                   &composed, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (size < 0) return std::string(bytes);  // cannot happen for valid UTF-8; keep the text as it is
  std::string text(reinterpret_cast<const char*>(composed), static_cast<std::size_t>(size));
  std::free(composed);
  return text;
}

constexpr std::size_t kPlainStep = 8;

// How many of the eight bytes at `bytes` are printable ASCII (20h-7Eh)
// before the first that is not: each test looks at all eight at once
// (no high bit, none below 20h, none 7Fh). A test may also flag a byte
// above one that truly fails, never one below it, so the lowest flag is
// the first byte that fails.
std::size_t PrintablePrefix(const std::uint8_t* bytes) {
  std::uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const std::uint64_t below_blank = (word - 0x20 * kOnes) & ~word;
  const std::uint64_t del = word ^ (0x7F * kOnes);
  const std::uint64_t is_del = (del - kOnes) & ~del;
  const std::uint64_t failing = (word | below_blank | is_del) & kHighs;
  return failing == 0 ? kPlainStep : static_cast<std::size_t>(std::countr_zero(failing)) / 8;
}

// Most lines hold printable ASCII and two-byte characters of the Latin
// letters, which code page 437 stores as they are composed: decoded here in
// one pass, ASCII eight bytes at a time. False for anything else, which the
// full path takes.
bool DecodeCommon(std::string_view bytes, std::string& text) {
  // Grown only, so that the bytes are not cleared for every line.
  if (text.size() < bytes.size()) text.resize(bytes.size());
  char* w = text.data();
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* const end = p + bytes.size();
  while (p < end) {
    if (end - p >= static_cast<std::ptrdiff_t>(kPlainStep)) {
      // A step of bytes as they are; the text is never shorter than what
      // is left of the line, so `w` has room for a whole step.
      const std::size_t plain = PrintablePrefix(p);
      std::memcpy(w, p, kPlainStep);
      p += plain;
      w += plain;
      if (plain == kPlainStep) continue;
    } else if (*p >= 0x20 && *p < 0x7F) {
      *w++ = static_cast<char>(*p++);  // the last few bytes one at a time
      continue;
    }
    const std::uint8_t lead = *p;
    if ((lead & 0xE0) != 0xC0 || p + 1 >= end || (p[1] & 0xC0) != 0x80) return false;
    const char32_t character = (static_cast<char32_t>(lead & 0x1F) << 6) | (p[1] & 0x3F);
    if (character < 0x80 || character >= 0x300) return false;
    const std::optional<std::uint8_t> stored = StoredByte(character);
    if (!stored || IsControlByte(*stored)) return false;
    *w++ = static_cast<char>(*stored);
    p += 2;
  }
  text.resize(static_cast<std::size_t>(w - text.data()));
  return true;
}

void DecodeUtf8(std::string_view bytes, bool strict, DecodedLine& line) {
  if (DecodeCommon(bytes, line.text)) return;
  line.text.clear();
  // First the bytes must be UTF-8 at all; the columns are those typed.
  Utf8Decoder decoder;
  long column = 1;  // of the character being decoded
  std::size_t start = 0;  // first byte of the character being decoded
  bool ascii = true;
  bool after_0300 = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (!decoder.Pending()) start = i;
    const Utf8Decoder::Result result = decoder.Feed(static_cast<std::uint8_t>(bytes[i]));
    if (result.status == Utf8Decoder::Status::Pending) continue;
    if (result.status != Utf8Decoder::Status::Character) {
      line.error_kind = RefusalKind::InvalidUtf8;
      line.error = "invalid UTF-8" + AtColumn(column) + " (byte " + Hex2(static_cast<std::uint8_t>(bytes[start])) +
                   "); use --raw for text in code page 437";
      return;
    }
    if (result.character >= 0x80) ascii = false;
    if (result.character >= 0x300) after_0300 = true;
    ++column;
  }
  if (decoder.Pending()) {
    line.error_kind = RefusalKind::InvalidUtf8;
    line.error = "invalid UTF-8" + AtColumn(column) + " (the line ends inside a character)";
    return;
  }

  // Then each character of the composed text as code page 437. Below
  // U+0300 no character changes in the composed form or combines with the
  // one before it, so only text with a later character is normalised.
  const std::string text = ascii || !after_0300 ? std::string(bytes) : Composed(bytes);
  column = 1;
  for (std::size_t i = 0; i < text.size(); ++column) {
    utf8proc_int32_t code = 0;
    const utf8proc_ssize_t size = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                                   static_cast<utf8proc_ssize_t>(text.size() - i), &code);
    i += static_cast<std::size_t>(size > 0 ? size : 1);
    const auto character = static_cast<char32_t>(code);
    if (character == '\t') {
      ExpandTab(line.text);
    } else if (character < 0x20 || character == 0x7F) {
      line.error_kind = RefusalKind::ControlCharacter;
      line.error = "control character " + platform::NamedCodePoint(character) + AtColumn(column) + " cannot be stored";
      return;
    } else {
      const std::optional<std::uint8_t> stored = StoredByte(character);
      if (!stored) {
        const std::string ascii_form = AsciiForm(character);
        if (!ascii_form.empty() && !strict) {
          line.text += ascii_form;
          ++line.ascii_forms;
          continue;
        }
        line.error_kind = RefusalKind::NoCodePage437Form;
        line.error = Describe(character) + AtColumn(column) + " has no code page 437 form";
        if (!ascii_form.empty()) line.error += " (without --strict it is stored as \"" + ascii_form + "\")";
        return;
      }
      if (IsControlByte(*stored)) {
        line.error_kind = RefusalKind::ControlCharacter;
        line.error = Describe(character) + AtColumn(column) + " would be stored as byte " + Hex2(*stored) +
                     ", a control code in the menu file";
        return;
      }
      line.text += static_cast<char>(*stored);
    }
  }
  return;
}

}  // namespace

void DecodeLineInto(std::string_view bytes, bool raw, bool strict, DecodedLine& line) {
  line.error.clear();
  line.ascii_forms = 0;
  if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  if (raw) {
    line.text.clear();
    DecodeRaw(bytes, line);
  } else {
    DecodeUtf8(bytes, strict, line);
  }
  if (line.error.empty()) {
    TrimTrailingBlanks(line.text);
  } else {
    line.text.clear();
  }
}

DecodedLine DecodeLine(std::string_view bytes, bool raw, bool strict) {
  DecodedLine line;
  DecodeLineInto(bytes, raw, strict, line);
  return line;
}

std::string AsciiForm(char32_t character) {
  // Quotation marks that utf8proc leaves as they are.
  switch (character) {
    case U'\u201A': case U'\u201B': case U'\u2032': return "'";
    case U'\u201C': case U'\u201D': case U'\u201E': case U'\u201F': case U'\u2033': return "\"";
    default: break;
  }
  const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(character));
  switch (category) {
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO: case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_LM:
      break;
    default:
      return "";
  }
  std::string utf8;
  platform::AppendUtf8(utf8, character);
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t size =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(utf8.data()), static_cast<utf8proc_ssize_t>(utf8.size()),
                   &mapped, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_COMPOSE |
                                                           UTF8PROC_LUMP));
  std::string form;
  if (size > 0) form.assign(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(size));
  std::free(mapped);
  if (form.empty() || !PlainAscii(form)) return "";
  return form;
}

bool HoldsMultiByteUtf8(std::string_view bytes) {
  Utf8Decoder decoder;
  bool multi_byte = false;
  for (const char c : bytes) {
    const Utf8Decoder::Result result = decoder.Feed(static_cast<std::uint8_t>(c));
    if (result.status == Utf8Decoder::Status::Invalid || result.status == Utf8Decoder::Status::Broken) return false;
    if (result.status == Utf8Decoder::Status::Character && result.character >= 0x80) multi_byte = true;
  }
  return multi_byte && !decoder.Pending();
}

std::vector<std::string> RecordProblems(const store::ThoughtRecord& record) {
  std::vector<std::string> problems;
  if (store::LineText(record, 1).empty()) problems.emplace_back("its first line is blank");
  for (int k = 0; k < store::kLinesPerRecord; ++k) {
    for (int column = 0; column < store::kLineLength; ++column) {
      const auto byte = static_cast<std::uint8_t>(record.bytes[k * store::kLineLength + column]);
      if (IsControlByte(byte)) {
        std::string problem = "line " + std::to_string(k + 1) + AtColumn(column + 1) + " holds control byte " +
                              Hex2(byte);
        if (byte == 3) problem += ", which starts a heart code in the menu file";
        problems.push_back(std::move(problem));
        return problems;
      }
    }
  }
  return problems;
}

}  // namespace quipwell::keeper
