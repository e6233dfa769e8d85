#include "console/key_sequences.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>

namespace quipwell::console {

namespace {

// The PC scan codes of one key, plain and with each modifier (0: the PC
// keyboard gives nothing for that combination).
struct Scans {
  std::uint8_t plain, shift, ctrl, alt;
};

constexpr Scans kUp{72, 72, 141, 152};
constexpr Scans kDown{80, 80, 145, 160};
constexpr Scans kRight{77, 77, 116, 157};
constexpr Scans kLeft{75, 75, 115, 155};
constexpr Scans kHome{71, 71, 119, 151};
constexpr Scans kEnd{79, 79, 117, 159};
constexpr Scans kPageUp{73, 73, 132, 153};
constexpr Scans kPageDown{81, 81, 118, 161};
constexpr Scans kInsert{82, 82, 146, 162};
constexpr Scans kDelete{83, 83, 147, 163};
constexpr Scans kKeypad5{76, 76, 143, 0};
constexpr Scans kBackTab{15, 15, 0, 0};
constexpr Scans FKey(int n) {  // F1-F10
  return {static_cast<std::uint8_t>(58 + n), static_cast<std::uint8_t>(83 + n), static_cast<std::uint8_t>(93 + n),
          static_cast<std::uint8_t>(103 + n)};
}
constexpr Scans kF11{133, 135, 137, 139};
constexpr Scans kF12{134, 136, 138, 140};

// Modifier bits, as in xterm's parameter minus one.
constexpr int kShift = 1;
constexpr int kAlt = 2;
constexpr int kCtrl = 4;
constexpr int kMeta = 8;

// A known sequence. `introducer` is '[' (CSI, ESC [) or 'O' (SS3, ESC O).
// For `final` '~' the key is told by `number` (ESC [ 3 ~ is Delete); for a
// letter `number` is 0 and the sequence carries no number or 1 (ESC [ D,
// ESC [ 1 ; 5 D). Either may carry a modifier parameter (; 2 Shift,
// ; 3 Alt, ; 5 Ctrl ...). `implied` modifiers are those the sequence itself
// stands for (rxvt's ESC [ a is Shift+Up).
struct KeySequence {
  char introducer;
  std::uint8_t number;
  char final;
  Scans scans;
  std::uint8_t implied = 0;
};

constexpr KeySequence kSequences[] = {
    // Cursor keys: xterm/VT220 normal mode (CSI) and application mode (SS3).
    {'[', 0, 'A', kUp},
    {'[', 0, 'B', kDown},
    {'[', 0, 'C', kRight},
    {'[', 0, 'D', kLeft},
    {'O', 0, 'A', kUp},
    {'O', 0, 'B', kDown},
    {'O', 0, 'C', kRight},
    {'O', 0, 'D', kLeft},
    // rxvt: Shift+arrows ESC [ a-d, Ctrl+arrows ESC O a-d.
    {'[', 0, 'a', kUp, kShift},
    {'[', 0, 'b', kDown, kShift},
    {'[', 0, 'c', kRight, kShift},
    {'[', 0, 'd', kLeft, kShift},
    {'O', 0, 'a', kUp, kCtrl},
    {'O', 0, 'b', kDown, kCtrl},
    {'O', 0, 'c', kRight, kCtrl},
    {'O', 0, 'd', kLeft, kCtrl},
    // Home and End: xterm (CSI H/F, SS3 H/F), VT220 and Linux console
    // (ESC [ 1 ~, ESC [ 4 ~), rxvt (ESC [ 7 ~, ESC [ 8 ~).
    {'[', 0, 'H', kHome},
    {'O', 0, 'H', kHome},
    {'[', 1, '~', kHome},
    {'[', 7, '~', kHome},
    {'[', 0, 'F', kEnd},
    {'O', 0, 'F', kEnd},
    {'[', 4, '~', kEnd},
    {'[', 8, '~', kEnd},
    // The editing keypad.
    {'[', 2, '~', kInsert},
    {'[', 3, '~', kDelete},
    {'[', 5, '~', kPageUp},
    {'[', 6, '~', kPageDown},
    // Keypad 5 without Num Lock: xterm ESC [ E / ESC O E, Linux ESC [ G.
    {'[', 0, 'E', kKeypad5},
    {'O', 0, 'E', kKeypad5},
    {'[', 0, 'G', kKeypad5},
    // Shift+Tab.
    {'[', 0, 'Z', kBackTab},
    // F1-F4: xterm and VT220 ESC O P-S (with a modifier ESC [ 1 ; m P-S),
    // rxvt and old xterm ESC [ 11-14 ~. Linux console F1-F5 are ESC [ [ A-E
    // (handled beside this table).
    {'O', 0, 'P', FKey(1)},
    {'O', 0, 'Q', FKey(2)},
    {'O', 0, 'R', FKey(3)},
    {'O', 0, 'S', FKey(4)},
    {'[', 0, 'P', FKey(1)},
    {'[', 0, 'Q', FKey(2)},
    {'[', 0, 'R', FKey(3)},
    {'[', 0, 'S', FKey(4)},
    {'[', 11, '~', FKey(1)},
    {'[', 12, '~', FKey(2)},
    {'[', 13, '~', FKey(3)},
    {'[', 14, '~', FKey(4)},
    // F5-F12: ESC [ 15 ~ to ESC [ 24 ~ (xterm, VT220, rxvt, Linux).
    {'[', 15, '~', FKey(5)},
    {'[', 17, '~', FKey(6)},
    {'[', 18, '~', FKey(7)},
    {'[', 19, '~', FKey(8)},
    {'[', 20, '~', FKey(9)},
    {'[', 21, '~', FKey(10)},
    {'[', 23, '~', kF11},
    {'[', 24, '~', kF12},
    // VT220 F13-F20, rxvt's Shift+F3 to Shift+F10.
    {'[', 25, '~', FKey(3), kShift},
    {'[', 26, '~', FKey(4), kShift},
    {'[', 28, '~', FKey(5), kShift},
    {'[', 29, '~', FKey(6), kShift},
    {'[', 31, '~', FKey(7), kShift},
    {'[', 32, '~', FKey(8), kShift},
    {'[', 33, '~', FKey(9), kShift},
    {'[', 34, '~', FKey(10), kShift},
};

// The keypad in application mode. Its digit keys send ESC O p to ESC O y
// only where Num Lock does not make them digits (an emulator that sends
// digits with Num Lock on sends these with it off), so they are the PC
// keypad's keys without Num Lock: ESC O x Up, ESC O q End, ESC O n Delete.
// The other keys keep their characters (ESC O M is Enter, ESC O k is +).
struct KeypadKey {
  char final;
  Scans scans;
};
constexpr KeypadKey kKeypadMoves[] = {
    {'p', kInsert}, {'q', kEnd},    {'r', kDown},    {'s', kPageDown}, {'t', kLeft},   {'u', kKeypad5},
    {'v', kRight},  {'w', kHome},   {'x', kUp},      {'y', kPageUp},   {'n', kDelete},
};
constexpr std::string_view kKeypadFinals = "MjklmoX";
constexpr std::string_view kKeypadCharacters = "\r*+,-/=";

// Linux console F1-F5: ESC [ [ A to ESC [ [ E.
constexpr Scans kLinuxFKeys[] = {FKey(1), FKey(2), FKey(3), FKey(4), FKey(5)};

// Alt with a character key, by its (lower-case) character. The PC's other
// Alt combinations (punctuation 26-29, 39-43, 51-53; Backspace 14, Enter
// 28, Tab 165, Esc 1) are not reported, so they are left out.
constexpr std::string_view kAltTopRow = "qwertyuiop";  // 16-25
constexpr std::string_view kAltHomeRow = "asdfghjkl";  // 30-38
constexpr std::string_view kAltBottomRow = "zxcvbnm";  // 44-50
constexpr std::string_view kAltDigits = "1234567890-=";  // 120-131

int AltScan(std::uint8_t byte) {
  const char c = static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte);
  for (const auto& [row, first] : {std::pair{kAltTopRow, 16}, {kAltHomeRow, 30}, {kAltBottomRow, 44}, {kAltDigits, 120}}) {
    if (const auto at = row.find(c); at != std::string_view::npos) return first + static_cast<int>(at);
  }
  return 0;
}

bool Reported(int scan) {
  return scan == 3 || (scan >= 15 && scan <= 25) || (scan >= 30 && scan <= 38) || (scan >= 44 && scan <= 50) ||
         (scan >= 59 && scan <= 68) || (scan >= 71 && scan <= 73) || scan == 75 || scan == 77 ||
         (scan >= 79 && scan <= 140);
}

int ScanWith(const Scans& scans, int modifiers) {
  if (modifiers & kCtrl) return scans.ctrl;
  if (modifiers & (kAlt | kMeta)) return scans.alt;
  if (modifiers & kShift) return scans.shift;
  return scans.plain;
}

// The numbers of a parameter text "a;b": only digits and one ';' allowed.
// Absent numbers are -1; false when the text is not of that form.
bool ParseParameters(std::string_view text, int& first, int& second) {
  first = -1;
  second = -1;
  const auto number = [](std::string_view part, int& value) {
    if (part.empty()) return true;
    const auto result = std::from_chars(part.data(), part.data() + part.size(), value);
    return result.ec == std::errc() && result.ptr == part.data() + part.size();
  };
  const auto semicolon = text.find(';');
  if (semicolon == std::string_view::npos) return number(text, first);
  return number(text.substr(0, semicolon), first) && number(text.substr(semicolon + 1), second) &&
         text.find(';', semicolon + 1) == std::string_view::npos;
}

}  // namespace

std::string ExtendedKey(int scan_code) {
  if (!Reported(scan_code)) return {};
  return std::string(1, '\0') + static_cast<char>(scan_code);
}

std::string AltKey(std::uint8_t byte) { return ExtendedKey(AltScan(byte)); }

std::string LinuxFunctionKey(std::uint8_t letter, bool alt) {
  if (letter < 'A' || letter > 'E') return {};
  return ExtendedKey(ScanWith(kLinuxFKeys[letter - 'A'], alt ? kAlt : 0));
}

std::string SequenceKey(char introducer, std::string_view parameters, std::uint8_t final_byte, bool alt) {
  int modifiers = alt ? kAlt : 0;
  int first = -1;
  int second = -1;
  if (!ParseParameters(parameters, first, second)) return {};  // private or unknown parameters
  char final = static_cast<char>(final_byte);
  // rxvt marks modifiers of the ~ keys by the final byte.
  if (introducer == '[' && (final == '^' || final == '$' || final == '@')) {
    modifiers |= final == '^' ? kCtrl : final == '$' ? kShift : kCtrl | kShift;
    if (second != -1) return {};
    final = '~';
  }
  if (second != -1) {
    if (second < 1) return {};
    modifiers |= second - 1;
  }
  const bool tilde = final == '~';
  if (introducer == 'O' && first == -1) {
    if (const auto at = kKeypadFinals.find(final); at != std::string_view::npos) {
      return std::string(1, kKeypadCharacters[at]);
    }
    for (const KeypadKey& key : kKeypadMoves) {
      if (key.final == final) return ExtendedKey(ScanWith(key.scans, modifiers));
    }
  }
  if (!tilde && first != -1 && first != 1) return {};  // ESC [ 2 A is no key
  const int number = tilde ? first : 0;
  if (tilde && number < 0) return {};
  const auto* found = std::find_if(std::begin(kSequences), std::end(kSequences), [&](const KeySequence& s) {
    return s.introducer == introducer && s.final == final && s.number == number;
  });
  if (found == std::end(kSequences)) return {};
  return ExtendedKey(ScanWith(found->scans, modifiers | found->implied));
}

}  // namespace quipwell::console
