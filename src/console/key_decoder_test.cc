#include "console/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/console.h"

namespace quipwell::console {
namespace {

std::string X(int scan) { return std::string(1, '\0') + static_cast<char>(scan); }
const std::string kEscKey = "\x1b";

// Every key the decoder delivers for `bytes` (with a timeout at the end when
// asked), and nothing else.
std::vector<std::string> Decode(std::string_view bytes, bool timeout = true,
                                std::vector<TerminalKey> terminal_keys = {}) {
  KeyDecoder decoder;
  decoder.SetTerminalKeys(std::move(terminal_keys));
  decoder.Feed(bytes);
  if (timeout && decoder.EscapePending()) decoder.ResolveTimeout();
  std::vector<std::string> keys;
  while (decoder.HasKey()) keys.push_back(decoder.TakeKey());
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

TEST(KeyDecoderTest, GlyphsOfControlCodesAreNoKeys) {
  const std::string glyph(kTypedGlyph);
  ExpectCases({
      {"abc\xe2\x86\x90" "d", {"a", "b", "c", glyph, "d"}},  // ← 1Bh is no Esc
      {"\xe2\x86\x90[A", {glyph, "[", "A"}},  // ... nor does it begin a sequence
      {"\xe2\x97\x98", {glyph}},                // ◘ 08h is no Backspace
      {"\xe2\x99\xaa", {glyph}},                // ♪ 0Dh is no Enter
      {"\xe2\x99\xaa\n", {glyph, "\r"}},       // ... so the LF after it is one
      {"\xe2\x98\xba", {glyph}},                // ☺ 01h
      {"\xe2\x99\xa5", {glyph}},                // ♥ 03h
      {"\xe2\x86\x91", {glyph}},                // ↑ 18h
      {"\xc2\xa7", {glyph}},                    // § 15h
      {"\xc2\xb6", {glyph}},                    // ¶ 14h
      {"\xe2\x96\xbc", {glyph}},                // ▼ 1Fh
      {"\xe2\x96\xb2", {glyph}},                // ▲ 1Eh
      {"\x1b\xe2\x86\x90", {}},                 // Alt+←: no PC key, as Alt+é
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

TEST(KeyDecoderTest, LineFeedIsEnterAndACrLfPairIsOne) {
  ExpectCases({
      {"\n", {"\r"}},                        // Ctrl+J, keypad Enter of several terminals
      {"\r\n", {"\r"}},                      // newline mode, pasted CR LF text
      {"\n\n", {"\r", "\r"}},
      {"\r\r\n", {"\r", "\r"}},
      {"\r\n\n", {"\r", "\r"}},
      {"a\r\nb\r\n", {"a", "\r", "b", "\r"}},
      {"\rx\n", {"\r", "x", "\r"}},           // only right after the CR
      {"\r\x1b[A\n", {"\r", X(72), "\r"}},
  });
  // Within the escape window the pair spans two reads; after it, it does not.
  KeyDecoder decoder;
  decoder.Feed("\r");
  EXPECT_TRUE(decoder.AwaitsLineFeed());
  decoder.Feed("\n");
  EXPECT_EQ(decoder.TakeKey(), "\r");
  EXPECT_FALSE(decoder.HasKey());
  decoder.Feed("\r");
  decoder.ForgetCarriageReturn();
  decoder.Feed("\n");
  EXPECT_EQ(decoder.TakeKey(), "\r");
  EXPECT_EQ(decoder.TakeKey(), "\r");
}

TEST(KeyDecoderTest, StringsTheTerminalSendsAreSwallowedWhole) {
  ExpectCases({
      {"\x1b]0;title\x07" "a", {"a"}},                 // OSC ... BEL
      {"\x1b]11;rgb:0000/0000/0000\x1b\\a", {"a"}},     // OSC ... ST
      {"\x1bPqqq\x1b\\a", {"a"}},                       // DCS
      {"\x1b_apc text\x1b\\a", {"a"}},                  // APC
      {"\x1b^pm text\x1b\\a", {"a"}},                   // PM
      {"\x1bXsos text\x1b\\a", {"a"}},                  // SOS
      {"\x1b]2;cancelled\x18" "a", {"a"}},             // CAN
      {"\x1bPsubstituted\x1a" "a", {"a"}},               // SUB
      {"\x1b]0;no end\x1b[A", {X(72)}},                 // an ESC that is not ST starts anew
      {"\x1b]0;\r\n\t\x7f\x07", {}},                    // controls inside are not keys
      {"\x1bP", {X(25)}},  {"\x1bX", {X(45)}},           // nothing after: Alt+P, Alt+X
      {"\x1b]", {}},                                    // Alt+] is not reported
      {"\x1b[R", {X(61)}},                              // no queries are sent: F3
  });
  // Unterminated: at most 4 KiB is swallowed, then keys count again.
  std::string endless = "\x1bP" + std::string(KeyDecoder::kMaxStringLength, 'q') + "ab";
  EXPECT_EQ(Decode(endless, false), (std::vector<std::string>{"a", "b"}));
  // ... and a second without a byte ends it too.
  KeyDecoder decoder;
  decoder.Feed("\x1b]0;half a tit");
  EXPECT_TRUE(decoder.EscapePending());
  EXPECT_EQ(decoder.PendingTimeoutMs(50), KeyDecoder::kStringTimeoutMs);
  decoder.ResolveTimeout();
  decoder.Feed("le");
  EXPECT_EQ(decoder.TakeKey(), "l");
  EXPECT_EQ(decoder.TakeKey(), "e");
  decoder.Feed("\x1bP");
  EXPECT_EQ(decoder.PendingTimeoutMs(50), 50);  // may still be Alt+P
}

// An emulator that tells Num Lock apart sends digits with it on and these
// strings with it off: the PC keypad's keys without Num Lock.
TEST(KeyDecoderTest, KeypadApplicationStringsAreTheKeypadWithoutNumLock) {
  ExpectCases({
      {"\x1bOp", {X(82)}}, {"\x1bOq", {X(79)}}, {"\x1bOr", {X(80)}}, {"\x1bOs", {X(81)}},
      {"\x1bOt", {X(75)}}, {"\x1bOu", {}},      {"\x1bOv", {X(77)}}, {"\x1bOw", {X(71)}},
      {"\x1bOx", {X(72)}}, {"\x1bOy", {X(73)}}, {"\x1bOn", {X(83)}},
      {"\x1bOM", {"\r"}}, {"\x1bOj", {"*"}}, {"\x1bOk", {"+"}}, {"\x1bOl", {","}},
      {"\x1bOm", {"-"}}, {"\x1bOo", {"/"}}, {"\x1bOX", {"="}},
      {"\x1bOM\n", {"\r", "\r"}},  // an LF after keypad Enter is a key of its own
  });
}

TEST(KeyDecoderTest, TheTerminalsOwnKeyStringsWinOverTheBuiltInTable) {
  const std::vector<TerminalKey> entry = {
      {"\x1b[1~", ""},       // a VT220's Find and Select: no keys of the form
      {"\x1b[4~", ""},
      {"\x1b" "A", X(72)},   // a terminal whose Up is ESC A (built in: Alt+A)
      {"\x1b[2~", X(82)},    // the same meaning as built in
      {"\x1b[11;9~", X(59)},
      {"\x1bOM", "\r"},
      {"\r", "x"},           // not an escape string: left out
  };
  const std::vector<Case> cases = {
      {"\x1b[1~", {}},          {"\x1b[4~", {}},          {"\x1b" "A", {X(72)}},
      {"\x1b[2~", {X(82)}},     {"\x1b[11;9~", {X(59)}},  {"\x1bOM", {"\r"}},
      {"\r", {"\r"}},
      // What the entry does not know keeps its built-in meaning.
      {"\x1b[A", {X(72)}},      {"\x1b[11~", {X(59)}},    {"\x1b[1;5C", {X(116)}},
      {"\x1b", {kEscKey}},      {"\x1bO", {X(24)}},       {"\x1b" "a", {X(30)}},
      {"\x1b\x1b", {kEscKey, kEscKey}},  {"\x1b]0;t\x07x", {"x"}},
      {"\x1b[1~\x1b[7~", {X(71)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(c.bytes, true, entry), c.keys) << "bytes: " << ::testing::PrintToString(std::string(c.bytes));
  }
  // Split across reads, an entry string still waits for its rest.
  KeyDecoder decoder;
  decoder.SetTerminalKeys(entry);
  decoder.Feed("\x1b[1");
  EXPECT_TRUE(decoder.EscapePending());
  decoder.Feed("1;9");
  EXPECT_FALSE(decoder.HasKey());
  decoder.Feed("~");
  EXPECT_EQ(decoder.TakeKey(), X(59));
  EXPECT_FALSE(decoder.EscapePending());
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
  EXPECT_EQ(decoder.TakeKey(), kTypedGlyph);  // ♥

  decoder.Feed("ab\x1b[");
  decoder.Reset();
  EXPECT_FALSE(decoder.HasKey());
  EXPECT_FALSE(decoder.EscapePending());
  decoder.Feed("A");
  EXPECT_EQ(decoder.TakeKey(), "A");
}

}  // namespace
}  // namespace quipwell::console
