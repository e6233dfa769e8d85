// Names as they reach the terminal: a file name or directory from the
// command line, or a character that a thought may not hold, never goes out
// in a form that the terminal would act on or that would look like other
// text (escape sequences, bidi controls, invisible characters).
#pragma once

#include <string>
#include <string_view>

namespace quipwell::platform {

// How a name whose every character shows as itself goes out: as it is, for
// a file that heads a message ("FILE: reason", "FILE:LINE: reason", so
// such lines stay easy to parse), or between single quotes, for an operand
// inside a sentence ("unknown command 'lst'"), where an empty one or one
// with blanks must still be seen.
enum class Plain { AsItIs, InQuotes };

// `name` as `plain` says when every character shows as itself; otherwise
// quoted in the shell's $'...' form, which a shell reads back as the same
// bytes: \e, \a, \b, \t, \n, \v, \f, \r and \xHH for other control bytes,
// DEL and bytes that are not UTF-8 (a lone C1 byte such as \x9b), \uHHHH
// for C1, bidi control and zero-width characters, \' and \\ inside the
// quotes. In quotes, a name that holds a ' takes the $'...' form too.
// Every name or operand that a message shows goes through here.
std::string QuoteName(std::string_view name, Plain plain = Plain::AsItIs);

// True for a character that must never be shown as itself: a C0 or C1
// control, DEL, a bidi control, or a zero-width character.
bool IsHiddenCharacter(char32_t character);

// "U+XXXX" and, where it is one of the hidden characters, its name:
// "U+202E RIGHT-TO-LEFT OVERRIDE".
std::string NamedCodePoint(char32_t character);

}  // namespace quipwell::platform
