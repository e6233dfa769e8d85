// Code page 437, the single-byte character set of every text the program
// stores and shows, and its Unicode glyphs. Bytes 00h-1Fh and 7Fh map to
// their glyphs (03h is the heart), not to control characters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quipwell::platform {

// The Unicode glyph of a code page 437 byte. Byte 0 shows as a blank
// (U+0020), as it does on the PC screen; FFh (a no-break space) as U+00A0.
char32_t Cp437ToUnicode(std::uint8_t byte);

// The code page 437 byte of a Unicode character, if it has one. Every glyph
// of Cp437ToUnicode maps back (the blank to 20h, not 00h), and so do
// U+0000-U+001F and U+007F as their own byte values and a few look-alikes
// that are typed for a glyph (β for ß, μ for µ, Ω ohm sign, ∅, ∈, ∑).
std::optional<std::uint8_t> UnicodeToCp437(char32_t character);

// Appends the UTF-8 form of `character`.
void AppendUtf8(std::string& out, char32_t character);

// The UTF-8 form of a code page 437 text, every byte shown as its glyph.
std::string Cp437ToUtf8(std::string_view text);

// `text` with the letters a to z upper-cased; every other byte, those above
// 7Fh included, stays as it is.
std::string UpperCased(std::string_view text);

// Decodes UTF-8 one byte at a time, accepting only shortest forms of
// characters up to U+10FFFF that are not surrogates.
class Utf8Decoder {
 public:
  enum class Status : std::uint8_t {
    Pending,    // the byte began or continued a character; feed more
    Character,  // a character is complete
    Invalid,    // the byte ended or was an invalid sequence, now dropped
    Broken,     // the sequence under way broke off and is dropped; the byte
                // was not consumed and must be fed again
  };
  struct Result {
    Status status;
    char32_t character;  // for Status::Character
  };

  Result Feed(std::uint8_t byte);
  bool Pending() const { return needed_ > 0; }
  void Reset() { needed_ = 0; }

 private:
  void Start(char32_t bits, int needed, char32_t minimum);

  char32_t value_ = 0;
  char32_t minimum_ = 0;
  int needed_ = 0;
};

}  // namespace quipwell::platform
