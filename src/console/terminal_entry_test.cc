/*
 * Compiles small terminfo sources with the tic tool at run time and reads them back through the
 * entry reader, so the lookup, the parsing and the key mapping are tested on real compiled files.
 * The fixture builds a private database before each test; a test then points an environment
 * variable at it, looks a type up by name and compares the resulting fields. The environment
 * belongs to the whole process, so the variables are cleared after each test. The tests need tic
 * on the path and a system entry for xterm.
 */
#include "console/terminal_entry.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace quipwell::console {
namespace {

// The count constructor is needed for the leading zero byte: a literal "\0" would convert to an
// empty string.
std::string X(int scan) { return std::string(1, '\0') + static_cast<char>(scan); }

// Drops the order of the keys, and when two share the same bytes the first one stays, since
// emplace never overwrites.
std::map<std::string, std::string> KeysOf(const TerminalEntry& entry) {
  std::map<std::string, std::string> keys;
  for (const TerminalKey& key : entry.keys) keys.emplace(key.bytes, key.key);
  return keys;
}

// Entries compiled with tic into a private directory, found through
// $TERMINFO or $TERMINFO_DIRS as the terminfo library would find them.
class TerminalEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quipwell-terminfo-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    Compile("qw-keys|keys of a test terminal,\n"
            "\tcup=\\E[%i%p1%d;%p2%dH$<5>, smkx=\\E[?1h\\E=, rmkx=\\E[?1l\\E>,\n"
            "\tkich1=\\E[4h, kdch1=\\E[P, khome=\\E[1~, kend=\\E[4~, kpp=\\E[5~, knp=\\E[6~,\n"
            "\tkcuu1=\\EOA, kcud1=\\EOB, kcub1=\\EOD, kcuf1=\\EOC, kf1=\\EOP, kf11=\\E[23~, kf12=\\E[24~,\n"
            "\tkent=\\EOM, kcbt=\\E[Z, ka1=\\EOw, kb2=\\EOu, kfnd=\\E[1;9~, kslt=\\E[4;9~, kbs=^H,\n"
            "\tkUP5=\\E[1;5A, kLFT5=\\E[1;5D, kRIT3=\\E[1;3C, kDN=\\E[1;2B, kf13=\\E[1;2P,\n");
    // For row 2, column 9 this sends ESC Y followed by bytes 34 and 41 (each value plus a space's
    // 32), not ESC [ 3 ; 10 H.
    Compile("qw-vt52|cursor addressing of its own,\n\tcup=\\EY%p1%' '%+%c%p2%' '%+%c,\n");
  }
  void TearDown() override {
    unsetenv("TERMINFO");
    unsetenv("TERMINFO_DIRS");
    std::filesystem::remove_all(dir_);
  }

  // Can be called repeatedly: the source file is overwritten, while the compiled entries gather in
  // the same database. The temporary stream closes at the end of its statement, so the text is on
  // disk before tic runs. Without -x, tic would drop extended names such as kUP5.
  void Compile(const std::string& source) {
    const std::string file = dir_ + "/entry.src";
    std::ofstream(file) << source;
    const std::string command = "tic -x -o '" + dir_ + "/db' '" + file + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  std::string dir_;
};

TEST_F(TerminalEntryTest, TakesTheKeysTheFormKnowsTheKeypadStringsAndTheAddressing) {
  setenv("TERMINFO", (dir_ + "/db").c_str(), 1);
  const auto entry = ReadTerminalEntry("qw-keys");
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->ansi_cursor) << "delays do not matter";
  EXPECT_EQ(entry->keypad_transmit, "\x1b=") << "without the cursor keys' mode";
  EXPECT_EQ(entry->keypad_local, "\x1b>");
  // The digit of a modified arrow less 1 gives its modifier bits: kLFT5 has 4, Ctrl, hence scan
  // 115, and kRIT3 has 2, Alt.
  const std::map<std::string, std::string> expected = {
      {"\x1b[4h", X(82)},   {"\x1b[P", X(83)},    {"\x1b[1~", X(71)},  {"\x1b[4~", X(79)},
      {"\x1b[5~", X(73)},   {"\x1b[6~", X(81)},   {"\x1bOA", X(72)},   {"\x1bOB", X(80)},
      {"\x1bOD", X(75)},    {"\x1bOC", X(77)},    {"\x1bOP", X(59)},   {"\x1b[23~", X(133)},
      {"\x1b[24~", X(134)}, {"\x1bOM", "\r"},     {"\x1b[Z", X(15)},   {"\x1bOw", X(71)},
      {"\x1bOu", ""},       {"\x1b[1;9~", ""},    {"\x1b[4;9~", ""},   // keypad 5, Find, Select: no key
      {"\x1b[1;5A", ""},                                                 // Ctrl+Up: not reported
      {"\x1b[1;3C", ""},                                                 // Alt+Right: not reported
      {"\x1b[1;5D", X(115)}, {"\x1b[1;2B", X(80)},
  };
  EXPECT_EQ(KeysOf(*entry), expected) << "Backspace and F13 are left to the built-in table";
}

// The keypad's mode strings keep everything but the cursor keys' mode.
TEST_F(TerminalEntryTest, TheKeypadModeLeavesTheCursorKeysAlone) {
  struct Case {
    const char* name;
    const char* smkx;
    const char* rmkx;
    std::string transmit, local;
  };
  // Only the full sequence with its final letter is removed, so ESC [ ? 1049 h survives: a 0
  // follows its 1 where the h would have to be. Octal 233 is byte 0x9b, the 8-bit CSI.
  const Case cases[] = {
      {"qw-xterm", "\\E[?1h\\E=", "\\E[?1l\\E>", "\x1b=", "\x1b>"},
      {"qw-only-cursor", "\\E[?1h", "\\E[?1l", "", ""},  // none at all
      {"qw-keypad-only", "\\E=", "\\E>", "\x1b=", "\x1b>"},
      {"qw-reversed", "\\E=\\E[?1h", "\\E>\\E[?1l", "\x1b=", "\x1b>"},
      {"qw-eight-bit", "\\233?1h\\E=", "\\233?1l\\E>", "\x1b=", "\x1b>"},
      // Putting the cursor keys in their normal mode, or another private
      // mode that begins with 1, is no cursor-key application mode.
      {"qw-normal-cursor", "\\E[?1l\\E=", "\\E>", "\x1b[?1l\x1b=", "\x1b>"},
      {"qw-other-mode", "\\E[?1049h\\E[?1h", "\\E[?1l\\E[?1049l", "\x1b[?1049h", "\x1b[?1049l"},
  };
  for (const Case& c : cases) {
    Compile(std::string(c.name) + "|keypad test,\n\tsmkx=" + c.smkx + ", rmkx=" + c.rmkx + ",\n");
  }
  setenv("TERMINFO", (dir_ + "/db").c_str(), 1);
  for (const Case& c : cases) {
    const auto entry = ReadTerminalEntry(c.name);
    ASSERT_TRUE(entry.has_value()) << c.name;
    EXPECT_EQ(entry->keypad_transmit, c.transmit) << c.name;
    EXPECT_EQ(entry->keypad_local, c.local) << c.name;
  }
}

TEST_F(TerminalEntryTest, FindsEntriesWhereTheTerminfoLibraryWouldAndNowhereElse) {
  // Splits into a missing directory, an empty element and the private database, so the search must
  // go on past the first two to find qw-vt52.
  setenv("TERMINFO_DIRS", ("/nonexistent::" + dir_ + "/db").c_str(), 1);
  const auto vt52 = ReadTerminalEntry("qw-vt52");
  ASSERT_TRUE(vt52.has_value());
  EXPECT_FALSE(vt52->ansi_cursor);
  EXPECT_TRUE(vt52->keys.empty());
  // The system's own directories, through the empty element.
  const auto xterm = ReadTerminalEntry("xterm");
  ASSERT_TRUE(xterm.has_value());
  EXPECT_TRUE(xterm->ansi_cursor);
  EXPECT_FALSE(ReadTerminalEntry("qw-no-such-terminal").has_value());
  // A name that would climb out of the directories is no name.
  for (const char* name : {"", "../db/q/qw-keys", "q/qw-keys", ".", ".."}) {
    // Joined unchecked to the private database, "../db/q/qw-keys" would lead back to a compiled
    // entry, so it is the name check that must refuse it.
    EXPECT_FALSE(ReadTerminalEntry(name).has_value()) << name;
  }
  EXPECT_FALSE(ParseTerminalEntry("not a compiled entry").has_value());
}

}  // namespace
}  // namespace quipwell::console
