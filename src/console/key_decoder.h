// The key decoder: turns the bytes that a terminal sends for keystrokes
// into the texts that PollKey delivers, as the PC keyboard would have given
// them. A push parser with no I/O and no clock: the caller feeds bytes as
// they arrive and, when a lone Esc has waited about 50 ms with nothing
// after it, calls ResolveTimeout().
//
// What it delivers:
//   one character (1-255)  an ordinary key, the code page 437 byte; DEL (7Fh)
//                          and Ctrl+H both give 8, CR gives 13
//   "\0" + scan code       an extended key (the PC BIOS scan code), only for
//                          3, 15-25, 30-38, 44-50, 59-68, 71-73, 75, 77 and
//                          79-140; other extended keys give nothing
//
// The sequences it knows are in one table in key_decoder.cc: cursor keys,
// Home, End, Insert, Delete, Page Up/Down and F1-F12 in their xterm, VT220,
// rxvt and Linux console forms, with the xterm modifier parameters
// (ESC [ 1 ; 5 D is Ctrl+Left) and rxvt's suffixes (^ Ctrl, $ Shift,
// @ Ctrl+Shift). Also: NUL is Ctrl+2 (scan 3); ESC [ Z is Shift+Tab (15);
// Esc followed at once by a letter, digit, - or = is that key with Alt
// (Alt+Q 16, Alt+A 30, Alt+1 120); ESC ESC before a sequence is that key
// with Alt. UTF-8 text is delivered as its code page 437 byte (é 82h,
// ⌂ 7Fh) or dropped when it has none. A sequence that is not known, too
// long or broken off is consumed and gives nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/cp437.h"

namespace quipwell::console {

class KeyDecoder {
 public:
  void Feed(std::uint8_t byte);
  void Feed(std::string_view bytes);

  bool HasKey() const { return !keys_.empty(); }
  // The next decoded key as PollKey delivers it, or "" when none is ready.
  std::string TakeKey();

  // True while the bytes so far are an Esc or the start of a sequence that
  // more bytes may complete. The caller waits about 50 ms for more, and
  // calls ResolveTimeout() when none came.
  bool EscapePending() const;
  // Nothing followed: a lone Esc is the Esc key (27), Esc O is Alt+O, and
  // anything longer that was left unfinished is dropped.
  void ResolveTimeout();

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
  };

  void Ground(std::uint8_t byte);
  void Escape(std::uint8_t byte);
  void Sequence(std::uint8_t byte);
  void LinuxFKey(std::uint8_t byte);
  void Utf8(std::uint8_t byte);
  void FinishSequence(std::uint8_t final_byte);
  void Character(std::uint8_t byte) { keys_.push_back(static_cast<char>(byte)); }
  void Extended(int scan_code);  // queued only when reported
  void Start(State state);

  State state_ = State::Ground;
  bool meta_ = false;          // ESC ESC: the key that follows has Alt
  bool alt_character_ = false;  // the UTF-8 character under way came after Esc
  std::string parameters_;     // of the sequence under way
  platform::Utf8Decoder utf8_;
  // Keys ready: one byte each, or 0 followed by the scan code.
  std::string keys_;
};

}  // namespace quipwell::console
