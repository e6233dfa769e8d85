/*
 * Checks the shown form of names, operands and code points against fixed tables and values. The
 * byte strings cover controls, valid hidden characters, and bytes that do not decode because they
 * are stray, cut short or overlong.
 */
#include "platform/quoting.h"

#include <string>

#include <gtest/gtest.h>

namespace quipwell::platform {
namespace {

TEST(QuoteNameTest, PlainNamesStayPlainAndOthersTakeTheShellsEscapedForm) {
  // Names are given as raw bytes. A literal is split where the next letter is a hex digit, since
  // "\x9b2" would be read as one longer escape.
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"thoughts.txt", "thoughts.txt"},
      {"/srv/bbs 2/it's here.txt", "/srv/bbs 2/it's here.txt"},
      {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
      {"./evil\x1b]0;PWNED\a\x1b[2J.txt", "$'./evil\\e]0;PWNED\\a\\e[2J.txt'"},
      {"tab\there", "$'tab\\there'"},
      {"line\nbreak\r", "$'line\\nbreak\\r'"},
      {"del\x7f", "$'del\\x7F'"},
      {"c1 byte \x9b" "2J", "$'c1 byte \\x9B2J'"},
      {"c1 char \xC2\x9B", "$'c1 char \\u009B'"},
      {"right\xE2\x80\xAEtxt.exe", "$'right\\u202Etxt.exe'"},
      {"zero\xE2\x80\x8Bwidth", "$'zero\\u200Bwidth'"},
      {"bom\xEF\xBB\xBF", "$'bom\\uFEFF'"},
      {"it's\x01", "$'it\\'s\\x01'"},
      {"back\\slash\x1b", "$'back\\\\slash\\e'"},
      {"cut \xE2\x80", "$'cut \\xE2\\x80'"},
      {"overlong \xC0\xAF", "$'overlong \\xC0\\xAF'"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteName(c.name), c.shown) << c.shown;
}

// Unlike the default form, this one must make an empty operand visible, and a ' alone is enough to
// switch to $'...'.
TEST(QuoteNameTest, InQuotesAPlainOperandIsQuotedAndOneWithAQuoteTakesTheEscapedForm) {
  const struct {
    std::string operand;
    std::string shown;
  } cases[] = {
      {"lst", "'lst'"},
      {"", "''"},
      {"two words", "'two words'"},
      {"back\\slash", "'back\\slash'"},
      {"it's", "$'it\\'s'"},
      {"x\x1b]0;X\a", "$'x\\e]0;X\\a'"},
      {"x\xE2\x80\xAEtxt", "$'x\\u202Etxt'"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteName(c.operand, Plain::InQuotes), c.shown) << c.shown;
}

TEST(NamedCodePointTest, NamesHiddenCharactersAndNothingElse) {
  EXPECT_EQ(NamedCodePoint(0x202E), "U+202E RIGHT-TO-LEFT OVERRIDE");
  EXPECT_EQ(NamedCodePoint(0x200D), "U+200D ZERO WIDTH JOINER");
  EXPECT_EQ(NamedCodePoint(0x1B), "U+001B ESCAPE");
  EXPECT_EQ(NamedCodePoint(0x01), "U+0001 (a control character)");
  EXPECT_EQ(NamedCodePoint(0x90), "U+0090 (a C1 control character)");
  // U+2063 counts as hidden but has no entry in the name table, so it gets the general
  // description.
  EXPECT_EQ(NamedCodePoint(0x2063), "U+2063 (an invisible character)");
  // A visible character gets its number alone.
  EXPECT_EQ(NamedCodePoint(0x263A), "U+263A");
}

}  // namespace
}  // namespace quipwell::platform
