#include "platform/cp437.h"

#include <algorithm>
#include <array>
#include <utility>

namespace quipwell::platform {

namespace {

// The glyph of every byte, as the PC's character generator draws it.
constexpr std::array<char32_t, 256> kGlyphs = {
    // 00h-1Fh: the pictures of the control bytes; 00h is blank.
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // ☺☻♥♦♣♠•
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // ◘○◙♂♀♪♫☼
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // ►◄↕‼¶§▬↨
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // ↑↓→←∟↔▲▼
    // 20h-7Eh: ASCII.
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F,
    0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E,
    0x2302,  // 7Fh ⌂
    // 80h-AFh: accented letters, currency, punctuation.
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // Çüéâäàåç
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // êëèïîìÄÅ
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // ÉæÆôöòûù
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // ÿÖÜ¢£¥₧ƒ
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // áíóúñÑªº
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // ¿⌐¬½¼¡«»
    // B0h-DFh: shades, box drawing, blocks.
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // ░▒▓│┤╡╢╖
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // ╕╣║╗╝╜╛┐
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // └┴┬├─┼╞╟
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // ╚╔╩╦╠═╬╧
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // ╨╤╥╙╘╒╓╫
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // ╪┘┌█▄▌▐▀
    // E0h-FFh: Greek letters and mathematical signs; FFh is a no-break space.
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // αßΓπΣσµτ
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // ΦΘΩδ∞φε∩
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // ≡±≥≤⌠⌡÷≈
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // °∙·√ⁿ²■
};

using Mapping = std::pair<char32_t, std::uint8_t>;

// Characters that are not a glyph of the table but are typed for one: the
// Greek and mathematical letters that the PC's glyphs stand for.
constexpr std::array<Mapping, 6> kAliases = {{
    {0x03B2, 0xE1},  // β, drawn as ß
    {0x03BC, 0xE6},  // μ, drawn as µ
    {0x2126, 0xEA},  // Ω (ohm sign)
    {0x2205, 0xED},  // ∅, drawn as φ
    {0x2208, 0xEE},  // ∈, drawn as ε
    {0x2211, 0xE4},  // ∑, drawn as Σ
}};

// Every character that has a byte, sorted by character for a binary search:
// the glyphs (without 00h's blank, which is 20h's), the aliases, and the
// control characters as their own bytes.
constexpr std::size_t kInverseSize = 255 + kAliases.size() + 33;

constexpr std::array<Mapping, kInverseSize> BuildInverse() {
  std::array<Mapping, kInverseSize> inverse{};
  std::size_t n = 0;
  for (std::size_t byte = 1; byte < 256; ++byte) inverse[n++] = {kGlyphs[byte], static_cast<std::uint8_t>(byte)};
  for (const Mapping& alias : kAliases) inverse[n++] = alias;
  for (char32_t control = 0; control < 0x20; ++control) inverse[n++] = {control, static_cast<std::uint8_t>(control)};
  inverse[n++] = {0x7F, 0x7F};
  std::sort(inverse.begin(), inverse.end());
  return inverse;
}

constexpr std::array<Mapping, kInverseSize> kInverse = BuildInverse();

static_assert(std::adjacent_find(kInverse.begin(), kInverse.end(),
                                 [](const Mapping& a, const Mapping& b) { return a.first == b.first; }) ==
                  kInverse.end(),
              "every character maps to one byte");

}  // namespace

char32_t Cp437ToUnicode(std::uint8_t byte) { return kGlyphs[byte]; }

std::optional<std::uint8_t> UnicodeToCp437(char32_t character) {
  const auto found = std::lower_bound(kInverse.begin(), kInverse.end(), character,
                                      [](const Mapping& entry, char32_t c) { return entry.first < c; });
  if (found == kInverse.end() || found->first != character) return std::nullopt;
  return found->second;
}

void AppendUtf8(std::string& out, char32_t character) {
  const auto unit = [](char32_t bits) { return static_cast<char>(bits); };
  if (character < 0x80) {
    out.push_back(unit(character));
  } else if (character < 0x800) {
    out.push_back(unit(0xC0 | (character >> 6)));
    out.push_back(unit(0x80 | (character & 0x3F)));
  } else if (character < 0x10000) {
    out.push_back(unit(0xE0 | (character >> 12)));
    out.push_back(unit(0x80 | ((character >> 6) & 0x3F)));
    out.push_back(unit(0x80 | (character & 0x3F)));
  } else {
    out.push_back(unit(0xF0 | (character >> 18)));
    out.push_back(unit(0x80 | ((character >> 12) & 0x3F)));
    out.push_back(unit(0x80 | ((character >> 6) & 0x3F)));
    out.push_back(unit(0x80 | (character & 0x3F)));
  }
}

std::string UpperCased(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

std::string Cp437ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) AppendUtf8(out, Cp437ToUnicode(static_cast<std::uint8_t>(c)));
  return out;
}

Utf8Decoder::Result Utf8Decoder::Feed(std::uint8_t byte) {
  if (needed_ == 0) {
    if (byte < 0x80) return {Status::Character, byte};
    // Lead bytes; C0h, C1h and F5h-FFh never start a shortest form.
    if (byte >= 0xC2 && byte <= 0xDF) {
      Start(byte & 0x1F, 1, 0x80);
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      Start(byte & 0x0F, 2, 0x800);
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      Start(byte & 0x07, 3, 0x10000);
    } else {
      return {Status::Invalid, 0};
    }
    return {Status::Pending, 0};
  }
  if ((byte & 0xC0) != 0x80) {
    // The sequence broke off; this byte was not part of it.
    needed_ = 0;
    return {Status::Broken, 0};
  }
  value_ = (value_ << 6) | (byte & 0x3F);
  if (--needed_ > 0) return {Status::Pending, 0};
  const bool valid = value_ >= minimum_ && value_ <= 0x10FFFF && (value_ < 0xD800 || value_ > 0xDFFF);
  return valid ? Result{Status::Character, value_} : Result{Status::Invalid, 0};
}

void Utf8Decoder::Start(char32_t bits, int needed, char32_t minimum) {
  value_ = bits;
  needed_ = needed;
  minimum_ = minimum;
}

}  // namespace quipwell::platform
