/*
 * Checks the code page 437 tables in both directions, the UTF-8 encoder and the streaming decoder
 * against literal expectations. Byte and character lookups are tested first, then whole strings.
 * Decoder cases run through a helper that turns each result into readable text, so one string
 * comparison covers both the decoded characters and the number of drops.
 */
#include "platform/cp437.h"

#include <gtest/gtest.h>

#include <string>

namespace quipwell::platform {
namespace {

TEST(Cp437Test, EveryByteButZeroRoundTripsThroughItsGlyph) {
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and never end the loop.
  // Byte 0 is left out since its blank maps back to 20h.
  for (int byte = 1; byte < 256; ++byte) {
    const char32_t glyph = Cp437ToUnicode(static_cast<std::uint8_t>(byte));
    EXPECT_EQ(UnicodeToCp437(glyph), byte) << "byte " << byte;
  }
  // Zero shows as a blank, and a typed blank is 20h.
  EXPECT_EQ(Cp437ToUnicode(0), U' ');
}

TEST(Cp437Test, KnownGlyphs) {
  const std::pair<std::uint8_t, char32_t> cases[] = {
      {0x01, U'☺'}, {0x03, U'♥'}, {0x07, U'•'}, {0x0A, U'◙'}, {0x0D, U'♪'}, {0x1B, U'←'},
      {0x1F, U'▼'}, {0x41, U'A'}, {0x7F, U'⌂'}, {0x80, U'Ç'}, {0x82, U'é'}, {0x9E, U'₧'},
      {0xB0, U'░'}, {0xC4, U'─'}, {0xCD, U'═'}, {0xDB, U'█'}, {0xE1, U'ß'}, {0xE6, U'µ'},
      {0xF9, U'∙'}, {0xFA, U'·'}, {0xFE, U'■'}, {0xFF, U'\u00A0'},
  };
  for (const auto& [byte, glyph] : cases) EXPECT_EQ(Cp437ToUnicode(byte), glyph) << int{byte};
}

TEST(Cp437Test, TypedCharacters) {
  // Several characters may share a byte: ⌂ and U+007F both give 7Fh, and the Greek Ω and the ohm
  // sign both give EAh.
  const std::pair<char32_t, std::optional<std::uint8_t>> cases[] = {
      {U'é', 0x82},     {U'⌂', 0x7F},       {U'\x7F', 0x7F}, {U'\0', 0x00},  {U'\x1B', 0x1B},
      {U' ', 0x20},     {U'β', 0xE1},       {U'μ', 0xE6},    {U'Ω', 0xEA},   {U'\u2126', 0xEA},
      {U'€', std::nullopt}, {U'ő', std::nullopt}, {U'😀', std::nullopt}, {U'\u00A0', 0xFF},
  };
  for (const auto& [character, byte] : cases) {
    EXPECT_EQ(UnicodeToCp437(character), byte) << static_cast<std::uint32_t>(character);
  }
}

TEST(Cp437Test, Utf8Forms) {
  // The explicit length 6 keeps the final zero byte, which a plain C string would lose; it comes
  // out as the last blank.
  EXPECT_EQ(Cp437ToUtf8(std::string("\x03 A\xC4\xCD\x00", 6)), "♥ A─═ ");
  std::string out;
  // One character for each encoded length, from one to four bytes.
  for (char32_t c : {U'a', U'\u00E9', U'\u2665', U'\U0001F600'}) AppendUtf8(out, c);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x99\xA5\xF0\x9F\x98\x80");
}

// Feeds bytes, returning what came out: characters as U+XXXX, drops as '!'.
std::string Decode(std::string_view bytes) {
  Utf8Decoder decoder;
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto result = decoder.Feed(static_cast<std::uint8_t>(bytes[i]));
    switch (result.status) {
      case Utf8Decoder::Status::Pending:
        break;
      case Utf8Decoder::Status::Character: {
        char text[16];
        std::snprintf(text, sizeof text, "U+%04X ", static_cast<unsigned>(result.character));
        out += text;
        break;
      }
      case Utf8Decoder::Status::Invalid:
        out += "! ";
        break;
      case Utf8Decoder::Status::Broken:
        out += "! ";
        // Cancels the loop's increment. This cannot repeat forever: Broken clears the pending
        // count, so the second Feed treats the byte as a first byte.
        --i;  // feed the byte again
        break;
    }
  }
  if (decoder.Pending()) out += "...";
  return out;
}

TEST(Cp437Test, Utf8DecoderAcceptsShortestFormsAndDropsTheRest) {
  // Range checks wait for the last byte, so E0 80 AF (value 2Fh, below 800h) is one drop, while C0
  // is refused at once and leaves AF to be dropped separately.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a", "U+0061 "},
      {"\xC3\xA9", "U+00E9 "},
      {"\xE2\x8C\x82", "U+2302 "},
      {"\xF0\x9F\x98\x80", "U+1F600 "},
      {"\x80", "! "},                      // stray continuation byte
      {"\xC0\xAF", "! ! "},                // overlong lead, then a stray continuation
      {"\xE0\x80\xAF", "! "},              // overlong three-byte form
      {"\xED\xA0\x80", "! "},              // surrogate
      {"\xF4\x90\x80\x80", "! "},          // above U+10FFFF
      {"\xFF", "! "},
      {"\xC3" "a", "! U+0061 "},           // broken off by an ASCII byte, which still counts
      {"\xE2\x99", "..."},                 // incomplete
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(Decode(bytes), want);
}

}  // namespace
}  // namespace quipwell::platform
