/*
 * Checks that GetKey turns each delivered key string into one number, takes keys in the order they
 * were typed, and ends the run when none can come. Keys are queued on a scripted console
 * beforehand, so no test waits for a keyboard.
 */
#include "entry/key_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/failure.h"
#include "support/failure_of.h"
#include "support/scripted_console.h"

namespace quipwell::entry {
namespace {

using quipwell::testing::FailureOf;

using console::ScriptedConsole;

TEST(GetKey, OrdinaryKeysAreTheirCodeAndExtendedKeysMinusTheirScanCode) {
  struct Case {
    std::string delivered;
    KeyCode expected;
  };
  // Codes above 127 catch a sign mistake: byte 133 read as a signed char is -123, and negating it
  // would give 123 instead of -133.
  const std::vector<Case> cases = {
      {"a", 97},
      {"\r", 13},
      {"\x08", 8},  // Backspace and Ctrl+H alike
      {"\x1b", 27},
      {"\x7f", 127},
      {"\x82", 130},  // above 127 stays positive
      {"\xff", 255},
      {ScriptedConsole::ExtendedKey(71), -71},    // Home
      {ScriptedConsole::ExtendedKey(116), -116},  // Ctrl+Right
      {ScriptedConsole::ExtendedKey(133), -133},  // F11: a scan code above 127
      {ScriptedConsole::ExtendedKey(3), -3},
      {std::string(console::kTypedGlyph), 0},  // a glyph of 1-31 is none of those
  };
  for (const Case& c : cases) {
    ScriptedConsole console;
    console.PushKey(c.delivered);
    EXPECT_EQ(GetKey(console), c.expected) << "delivered " << ::testing::PrintToString(c.delivered);
    // An extended key is two bytes but one entry in the queue, and a single call must use it up
    // whole.
    EXPECT_EQ(console.KeysLeft(), 0u);
  }
}

TEST(GetKey, ReturnsKeysTypedAheadOnePerCallInOrder) {
  ScriptedConsole console;
  console.PushText("ab");
  console.PushKey(ScriptedConsole::ExtendedKey(72));
  console.PushKey("\r");
  EXPECT_EQ(GetKey(console), 'a');
  EXPECT_EQ(GetKey(console), 'b');
  EXPECT_EQ(GetKey(console), -72);
  EXPECT_EQ(GetKey(console), 13);
  EXPECT_EQ(console.KeysLeft(), 0u);
}

// With the queue empty, GetKey's loop can be left only by the failure that WaitForKey raises.
TEST(GetKey, EndsTheRunWithDeviceUnavailableWhenNoKeyCanCome) {
  ScriptedConsole console;
  EXPECT_EQ(FailureOf([&] { GetKey(console); }), Failure::DeviceUnavailable) << "GetKey returned without a key";
}

}  // namespace
}  // namespace quipwell::entry
