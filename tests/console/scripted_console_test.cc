#include "support/failure_of.h"
#include "support/scripted_console.h"

#include <gtest/gtest.h>

#include "platform/failure.h"

namespace quipwell::console {
namespace {

using quipwell::testing::FailureOf;

TEST(ScriptedConsoleTest, DeliversScriptedKeysInOrderThenNothing) {
  ScriptedConsole console;
  console.PushText("ab");
  console.PushKey(ScriptedConsole::ExtendedKey(72));
  EXPECT_EQ(console.PollKey(), "a");
  EXPECT_EQ(console.PollKey(), "b");
  // 72 is 48h, so the key arrives as two bytes, NUL first; the explicit length keeps that NUL from
  // ending the string.
  EXPECT_EQ(console.PollKey(), std::string("\0\x48", 2));
  EXPECT_EQ(console.PollKey(), "");
  EXPECT_EQ(console.KeysLeft(), 0u);
}

TEST(ScriptedConsoleTest, WaitingWhenTheScriptHasRunOutIsDeviceUnavailable) {
  ScriptedConsole console;
  console.PushText("x");
  console.WaitForKey();  // a key is there: returns
  // Empties the script, so the next wait has no key to return for.
  console.DiscardKeys();
  EXPECT_EQ(FailureOf([&] { console.WaitForKey(); }), Failure::DeviceUnavailable);
}

TEST(ScriptedConsoleTest, RecordsTonesAndRefusesOutOfRangeOnes) {
  ScriptedConsole console;
  console.Beep(999, 1);
  console.PrintText("bell\a", false);
  ASSERT_EQ(console.Beeps().size(), 2u);
  EXPECT_EQ(console.Beeps()[0], std::make_pair(999, 1));
  // Each pair has one bad value beside one accepted above, so the throw can only come from the bad
  // one.
  for (const auto& [hertz, ticks] : {std::pair{36, 1}, {32768, 1}, {999, -1}, {999, 65536}}) {
    EXPECT_THROW(console.Beep(hertz, ticks), FatalFailure) << hertz << " " << ticks;
  }
  // Still the direct tone and the one from \a: a refused tone is not recorded.
  EXPECT_EQ(console.Beeps().size(), 2u);
  EXPECT_EQ(console.Screen().RowText(1).substr(0, 5), "bell ");
}

}  // namespace
}  // namespace quipwell::console
