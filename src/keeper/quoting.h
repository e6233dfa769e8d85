// Names as they reach the terminal: a file name or directory from the
// command line, or a character that a thought may not hold, never goes out
// in a form that the terminal would act on or that would look like other
// text (escape sequences, bidi controls, invisible characters).
#pragma once

#include <string>
#include <string_view>

namespace quipwell::keeper {

// `name` as it is when every character shows as itself; otherwise quoted in
// the shell's $'...' form, which a shell reads back as the same bytes:
// \e, \a, \b, \t, \n, \v, \f, \r and \xHH for other control bytes, DEL and
// bytes that are not UTF-8 (a lone C1 byte such as \x9b), \uHHHH for C1,
// bidi control and zero-width characters, \' and \\ inside the quotes. A
// plain name stays plain, so "FILE:LINE: reason" lines stay easy to parse.
std::string QuoteName(std::string_view name);

// True for a character that must never be shown as itself: a C0 or C1
// control, DEL, a bidi control, or a zero-width character.
bool IsHiddenCharacter(char32_t character);

// "U+XXXX" and, where it is one of the hidden characters, its name:
// "U+202E RIGHT-TO-LEFT OVERRIDE".
std::string NamedCodePoint(char32_t character);

}  // namespace quipwell::keeper
