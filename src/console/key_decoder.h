// The key decoder: turns the bytes that a terminal sends for keystrokes
// into the texts that PollKey delivers, as the PC keyboard would have given
// them. A push parser with no I/O and no clock: the caller feeds bytes as
// they arrive and, when a lone Esc has waited about 50 ms with nothing
// after it, calls ResolveTimeout().
//
// What it delivers:
//   one character (1-255)  an ordinary key, the code page 437 byte; DEL (7Fh)
//                          and Ctrl+H both give 8; CR and LF both give 13,
//                          but an LF right after a CR is dropped (a CR LF
//                          pair is one Enter)
//   "\0" + scan code       an extended key (the PC BIOS scan code), only for
//                          3, 15-25, 30-38, 44-50, 59-68, 71-73, 75, 77 and
//                          79-140; other extended keys give nothing
//
// The sequences it knows are in one table in key_sequences.cc: cursor keys,
// Home, End, Insert, Delete, Page Up/Down and F1-F12 in their xterm, VT220,
// rxvt and Linux console forms, with the xterm modifier parameters
// (ESC [ 1 ; 5 D is Ctrl+Left) and rxvt's suffixes (^ Ctrl, $ Shift,
// @ Ctrl+Shift). Also: NUL is Ctrl+2 (scan 3); ESC [ Z is Shift+Tab (15);
// Esc followed at once by a letter, digit, - or = is that key with Alt
// (Alt+Q 16, Alt+A 30, Alt+1 120); ESC ESC before a sequence is that key
// with Alt. The keypad's application strings ESC O p to ESC O y and
// ESC O n are its keys without Num Lock (Insert, End, Down, Page Down, Left,
// 5, Right, Home, Up, Page Up; Delete); ESC O M is Enter and ESC O j, k, l,
// m, o, X are * + , - / =. UTF-8 text
// is delivered as its code page 437 byte (é 82h, ⌂ 7Fh) or dropped when it
// has none; a character whose byte is a control code (← 1Bh, ◘ 08h) gives
// kTypedGlyph (console.h), never the control key. A sequence that is not known, too long or broken off is
// consumed and gives nothing.
//
// Strings that a terminal sends on its own (OSC ESC ], DCS ESC P, APC ESC _,
// PM ESC ^, SOS ESC X) are swallowed whole, up to BEL, ST (ESC \), CAN or
// SUB, or until 4 KiB of them have come or nothing came for a second, so
// that an unterminated one cannot eat the keyboard. ESC P or ESC X with
// nothing after it in the escape window is Alt+P or Alt+X.
//
// The terminal's own key strings (from its terminfo entry) may be given;
// they are looked at before the built-in table, so where both know a string
// the entry's meaning wins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/key_sequences.h"
#include "platform/cp437.h"

namespace quipwell::console {

// One key string of a terminal's description and the key it stands for, as
// TakeKey delivers it ("" for a key that the program has no use for).
struct TerminalKey {
  std::string bytes;  // begins with ESC
  std::string key;
};

class KeyDecoder {
 public:
  // How long a terminal string may go without a byte before it counts as
  // broken off, and how many bytes of it are swallowed at most.
  static constexpr int kStringTimeoutMs = 1000;
  static constexpr std::size_t kMaxStringLength = 4096;

  void Feed(std::uint8_t byte);
  void Feed(std::string_view bytes);

  // The terminal's own key strings; strings that do not begin with ESC are
  // left out.
  void SetTerminalKeys(std::vector<TerminalKey> keys);

  bool HasKey() const { return !keys_.empty(); }
  // The next decoded key as PollKey delivers it, or "" when none is ready.
  std::string TakeKey();

  // True while the bytes so far are an Esc or the start of a sequence that
  // more bytes may complete. The caller waits about 50 ms for more, and
  // calls ResolveTimeout() when none came.
  bool EscapePending() const;
  // How long the caller waits for more while EscapePending(): the escape
  // window (`escape_ms`), or inside a terminal string kStringTimeoutMs.
  int PendingTimeoutMs(int escape_ms) const;
  // Nothing followed: a lone Esc is the Esc key (27), Esc O is Alt+O, and
  // anything longer that was left unfinished is dropped.
  void ResolveTimeout();

  // True after a CR, while an LF that follows is its pair and dropped. The
  // caller calls ForgetCarriageReturn() once the escape window has passed
  // with no byte.
  bool AwaitsLineFeed() const { return after_cr_; }
  void ForgetCarriageReturn() { after_cr_ = false; }

  // Forgets every key and any unfinished sequence.
  void Reset();

 private:
  enum class State : std::uint8_t {
    Ground,
    Escape,       // after ESC (or ESC ESC, with meta_)
    Csi,          // after ESC [
    LinuxFKey,    // after ESC [ [
    Ss3,          // after ESC O
    Discard,      // in a sequence too long to be a key: up to its final byte
    Utf8,         // inside a multi-byte character
    String,       // inside a string the terminal sent (OSC, DCS, APC, PM, SOS)
  };

  void Ground(std::uint8_t byte);
  void Escape(std::uint8_t byte);
  void Sequence(std::uint8_t byte);
  void LinuxFKey(std::uint8_t byte);
  void Utf8(std::uint8_t byte);
  void String(std::uint8_t byte);
  // The bytes since an ESC, while they may still become one of the
  // terminal's own key strings.
  void Hold(std::uint8_t byte);
  // Gives the held bytes to the built-in table after all.
  void Replay();
  void Character(std::uint8_t byte) { keys_.push_back(static_cast<char>(byte)); }
  void Start(State state);

  State state_ = State::Ground;
  bool meta_ = false;          // ESC ESC: the key that follows has Alt
  bool alt_character_ = false;  // the UTF-8 character under way came after Esc
  std::string parameters_;     // of the sequence under way
  platform::Utf8Decoder utf8_;
  bool after_cr_ = false;
  std::uint8_t string_introducer_ = 0;
  std::size_t string_length_ = 0;
  bool string_escape_ = false;  // an ESC inside the string: ST if a backslash follows
  std::vector<TerminalKey> terminal_keys_;
  std::string held_;
  bool replaying_ = false;
  // Keys ready: one byte each, or 0 followed by the scan code.
  std::string keys_;
};

}  // namespace quipwell::console
