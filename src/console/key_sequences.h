// What the key decoder's finished sequences mean: the one table of the
// sequences it knows (key_decoder.h says which), the keypad's application
// strings, Alt with a character, the modifiers a sequence carries, and which
// PC scan codes are reported. Pure functions of the bytes, apart from the
// decoder that cuts the bytes into sequences.
//
// Every result is a key as KeyDecoder::TakeKey delivers it: one character,
// "\0" and a reported scan code, or "" for a sequence that gives no key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quipwell::console {

// The longest parameter text a key sequence can have ("24;16"); a sequence
// with more is too long to be a key.
inline constexpr std::size_t kMaxSequenceParameters = 8;

// The key of ESC `introducer` `parameters` `final_byte`, with `introducer`
// '[' (CSI) or 'O' (SS3) and `parameters` the bytes between (digits and at
// most one ';'; anything else gives no key). `alt`: an ESC came before it.
std::string SequenceKey(char introducer, std::string_view parameters, std::uint8_t final_byte, bool alt);

// The Linux console's F1-F5, ESC [ [ A to ESC [ [ E, by the letter.
std::string LinuxFunctionKey(std::uint8_t letter, bool alt);

// An extended key ("\0" and the scan code), or "" for a scan code that is
// not reported (reported: 3, 15-25, 30-38, 44-50, 59-68, 71-73, 75, 77 and
// 79-140).
std::string ExtendedKey(int scan_code);

// Esc followed at once by `byte`: that key with Alt (Alt+Q, Alt+1, Alt+=),
// or "" where the PC keyboard gives no reported scan code for it.
std::string AltKey(std::uint8_t byte);

}  // namespace quipwell::console
