#include "console/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quipwell::console {
namespace {

std::string X(int scan) { return std::string(1, '\0') + static_cast<char>(scan); }
const std::string kEscKey = "\x1b";

// Every key the decoder delivers for `bytes` (with a timeout at the end when
// asked), and nothing else.
std::vector<std::string> Decode(std::string_view bytes, bool timeout = true) {
  KeyDecoder decoder;
  decoder.Feed(bytes);
  if (timeout && decoder.EscapePending()) decoder.ResolveTimeout();
  std::vector<std::string> keys;
  while (decoder.HasKey()) keys.push_back(decoder.TakeKey());
  EXPECT_EQ(decoder.TakeKey(), "");
  return keys;
}

struct Case {
  const char* bytes;
  std::vector<std::string> keys;
};

void ExpectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(c.bytes), c.keys) << "bytes: " << ::testing::PrintToString(std::string(c.bytes));
  }
}

TEST(KeyDecoderTest, OrdinaryKeys) {
  ExpectCases({
      {"a", {"a"}},
      {"Az 9~", {"A", "z", " ", "9", "~"}},
      {"\r", {"\r"}},
      {"\n", {"\n"}},
      {"\t", {"\t"}},
      {"\x7f", {"\b"}},  // Backspace sends DEL
      {"\b", {"\b"}},    // Ctrl+H
      {"\x11", {"\x11"}},  // Ctrl+Q
      {"\x19", {"\x19"}},  // Ctrl+Y
      {"\x03", {"\x03"}},  // Ctrl+C arrives as a key in raw mode
  });
  EXPECT_EQ(Decode(std::string_view("\0", 1)), std::vector<std::string>{X(3)});  // Ctrl+2
}

TEST(KeyDecoderTest, CursorAndEditingKeysInEveryTerminalsForm) {
  ExpectCases({
      {"\x1b[A", {X(72)}},   {"\x1bOA", {X(72)}},  {"\x1b[B", {X(80)}},  {"\x1bOB", {X(80)}},
      {"\x1b[C", {X(77)}},   {"\x1bOC", {X(77)}},  {"\x1b[D", {X(75)}},  {"\x1bOD", {X(75)}},
      {"\x1b[H", {X(71)}},   {"\x1bOH", {X(71)}},  {"\x1b[1~", {X(71)}}, {"\x1b[7~", {X(71)}},
      {"\x1b[F", {X(79)}},   {"\x1bOF", {X(79)}},  {"\x1b[4~", {X(79)}}, {"\x1b[8~", {X(79)}},
      {"\x1b[2~", {X(82)}},  {"\x1b[3~", {X(83)}}, {"\x1b[5~", {X(73)}}, {"\x1b[6~", {X(81)}},
      {"\x1b[1;2A", {X(72)}},                                            // Shift+Up is Up
      {"\x1b[a", {X(72)}},                                               // rxvt Shift+Up
      {"\x1b[1;5D", {X(115)}}, {"\x1b[1;5C", {X(116)}},                  // Ctrl+Left/Right
      {"\x1bOd", {X(115)}},    {"\x1bOc", {X(116)}},                     // rxvt Ctrl+Left/Right
      {"\x1b[1;5H", {X(119)}}, {"\x1b[1;5F", {X(117)}},                  // Ctrl+Home/End
      {"\x1b[7^", {X(119)}},   {"\x1b[8^", {X(117)}},                    // rxvt Ctrl+Home/End
      {"\x1b[5;5~", {X(132)}}, {"\x1b[6^", {X(118)}},                    // Ctrl+PgUp/PgDn
      {"\x1b[Z", {X(15)}},                                               // Shift+Tab
  });
}

TEST(KeyDecoderTest, FunctionKeysInEveryTerminalsForm) {
  ExpectCases({
      {"\x1bOP", {X(59)}},       {"\x1bOQ", {X(60)}},      {"\x1bOR", {X(61)}},      {"\x1bOS", {X(62)}},
      {"\x1b[11~", {X(59)}},     {"\x1b[14~", {X(62)}},    {"\x1b[15~", {X(63)}},    {"\x1b[17~", {X(64)}},
      {"\x1b[21~", {X(68)}},     {"\x1b[23~", {X(133)}},   {"\x1b[24~", {X(134)}},
      {"\x1b[[A", {X(59)}},      {"\x1b[[E", {X(63)}},                              // Linux console
      {"\x1b[1;2P", {X(84)}},    {"\x1b[1;5Q", {X(95)}},   {"\x1b[1;3S", {X(107)}},  // Shift/Ctrl/Alt
      {"\x1b[15;2~", {X(88)}},   {"\x1b[21;5~", {X(103)}}, {"\x1b[24;3~", {X(140)}},
      {"\x1b[25~", {X(86)}},     {"\x1b[34~", {X(93)}},                             // VT220 F13, F20
      {"\x1b[11^", {X(94)}},     {"\x1b[24$", {X(136)}},                            // rxvt Ctrl, Shift
  });
}

TEST(KeyDecoderTest, UnreportedExtendedKeysGiveNothing) {
  ExpectCases({
      {"\x1b[E", {}},       {"\x1bOE", {}},        {"\x1b[G", {}},      // keypad 5 (76)
      {"\x1b[1;5A", {}},    {"\x1bOa", {}},        {"\x1b[1;5B", {}},   // Ctrl+Up/Down (141, 145)
      {"\x1b[1;3D", {}},    {"\x1b\x1b[A", {}},                         // Alt+Left, meta Alt+Up
      {"\x1b[2;5~", {}},    {"\x1b[3^", {}},                            // Ctrl+Insert/Delete
  });
}

TEST(KeyDecoderTest, EscAloneAfterTheTimeoutAndAltWithACharacterAtOnce) {
  ExpectCases({
      {"\x1b", {kEscKey}},
      {"\x1b\x1b", {kEscKey, kEscKey}},
      {"\x1b\x1b\x1b", {kEscKey, kEscKey, kEscKey}},
      {"\x1bq", {X(16)}},   {"\x1bp", {X(25)}},  {"\x1b" "a", {X(30)}}, {"\x1bl", {X(38)}},
      {"\x1bz", {X(44)}},   {"\x1bm", {X(50)}},  {"\x1bQ", {X(16)}},    // Alt+Shift+Q is Alt+Q
      {"\x1b" "1", {X(120)}}, {"\x1b" "0", {X(129)}}, {"\x1b-", {X(130)}}, {"\x1b=", {X(131)}},
      {"\x1bO", {X(24)}},                       // Esc then O at once, nothing more: Alt+O
      {"\x1b[", {}},                            // Alt+[ is not reported
      {"\x1b;", {}},  {"\x1b\r", {}},  {"\x1b\x7f", {}},  {"\x1b ", {}},
      {"\x1b\x1bx", {kEscKey, X(45)}},
      {"\x1b\xc3\xa9", {}},                     // Alt+é: no PC key
      {"\x1b[1;3P", {X(104)}},  {"\x1b\x1bOP", {X(104)}},  {"\x1b\x1b[[A", {X(104)}},  // Alt+F1
  });
}

TEST(KeyDecoderTest, Utf8TextBecomesCodePage437OrIsDropped) {
  ExpectCases({
      {"\xc3\xa9", {"\x82"}},                  // é
      {"\xe2\x8c\x82", {"\x7f"}},              // ⌂
      {"\xc3\x9f" "x", {"\xe1", "x"}},         // ß
      {"\xe2\x94\x80", {"\xc4"}},              // ─
      {"\xe2\x82\xac", {}},                    // € has no byte
      {"\xf0\x9f\x98\x80" "a", {"a"}},         // nor has an emoji
      {"\x80" "a", {"a"}},                     // a stray continuation byte
      {"\xc3" "a", {"a"}},                     // a character broken off
      {"\xc3\x1b[A", {X(72)}},                 // ... by a sequence
      {"\xff\xfe", {}},
  });
}

TEST(KeyDecoderTest, UnknownAndBrokenSequencesAreConsumedQuietly) {
  ExpectCases({
      {"\x1b[99~", {}},
      {"\x1b[200~hi\x1b[201~", {"h", "i"}},    // bracketed paste markers
      {"\x1b[?1;2c", {}},                      // a device attribute report
      {"\x1b[2A", {}},                         // numbered, but no key
      {"\x1b[1;2;3A", {}},
      {"\x1b[[Z", {}},
      {"\x1b[12345678901234567890~x", {"x"}},  // far too long
      {"\x1b[1;5", {}},                        // cut off, then the timeout
      {"\x1b[1\r", {"\r"}},                    // cut off by a key
      {"\x1b[\x1b[A", {X(72)}},                // cut off by the next sequence
      {"\x1bO\x7f", {"\b"}},
      {"\x1b[A\x1b[B", {X(72), X(80)}},
  });
}

TEST(KeyDecoderTest, SequencesSplitAcrossReadsWaitForTheirRest) {
  KeyDecoder decoder;
  decoder.Feed("\x1b");
  EXPECT_TRUE(decoder.EscapePending());
  decoder.Feed("[1;");
  EXPECT_TRUE(decoder.EscapePending());
  EXPECT_FALSE(decoder.HasKey());
  decoder.Feed("5C");
  EXPECT_FALSE(decoder.EscapePending());
  EXPECT_EQ(decoder.TakeKey(), X(116));

  decoder.Feed("\xe2\x99");  // a character in two reads waits without a timeout
  EXPECT_FALSE(decoder.EscapePending());
  EXPECT_FALSE(decoder.HasKey());
  decoder.Feed("\xa5");
  EXPECT_EQ(decoder.TakeKey(), "\x03");  // ♥

  decoder.Feed("ab\x1b[");
  decoder.Reset();
  EXPECT_FALSE(decoder.HasKey());
  EXPECT_FALSE(decoder.EscapePending());
  decoder.Feed("A");
  EXPECT_EQ(decoder.TakeKey(), "A");
}

}  // namespace
}  // namespace quipwell::console
