#include "driver/fatal_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/scripted_console.h"
#include "support/temp_directory.h"

namespace quipwell::driver {
namespace {

std::string Format(Failure failure, std::uint16_t file_code, std::uint16_t line) {
  char buffer[128];
  std::size_t length = FormatFatalReport({failure, {file_code, line}}, buffer, sizeof buffer);
  return std::string(buffer, length);
}

TEST(FatalReport, ShowsTheMessageAndTheFailingSiteInHex) {
  EXPECT_EQ(Format(Failure::DiskFull, 0x1A2B, 12), "\r\nDisk full in module QUIPWELL at address 1A2B:000C\r\n");
  EXPECT_EQ(Format(Failure::InputPastEndOfFile, 0, 0xFFFF),
            "\r\nInput past end of file in module QUIPWELL at address 0000:FFFF\r\n");
  EXPECT_EQ(Format(Failure::AdvancedFeatureUnavailable, 0xBEEF, 0x0abc),
            "\r\nAdvanced feature unavailable in module QUIPWELL at address BEEF:0ABC\r\n");
  char small[20];
  EXPECT_EQ(FormatFatalReport({Failure::DiskFull, {1, 1}}, small, sizeof small), 0u);
}

// Runs FatalError with standard output sent to a file, and gives what it wrote.
std::string ReportWritten(const FatalFailure& failure, console::Console& console, Interactive interactive) {
  quipwell::testing::TempDirectory dir;
  const std::string path = dir.Path("stdout");
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int saved = dup(STDOUT_FILENO);
  dup2(file, STDOUT_FILENO);
  close(file);
  FatalError(failure, console, interactive);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  return quipwell::testing::ReadFileBytes(path);
}

TEST(FatalReport, OnlyTheReportWhenOutputIsNotTheTerminal) {
  const FatalFailure failure{Failure::PathFileAccessError, {0x0102, 0x0304}};
  const std::string report = "\r\nPath/File access error in module QUIPWELL at address 0102:0304\r\n";
  for (Interactive interactive : {Interactive{false, false}, Interactive{true, false}}) {
    console::ScriptedConsole console;
    console.PushText("k");
    EXPECT_EQ(ReportWritten(failure, console, interactive), report);
    EXPECT_FALSE(console.Restored()) << "the terminal is not where the report goes";
    EXPECT_EQ(console.KeysLeft(), 1u) << "nothing waits for a key";
  }
  // Output on the terminal but input elsewhere: the console is put right
  // first, and still nothing waits.
  console::ScriptedConsole console;
  console.PushText("k");
  EXPECT_EQ(ReportWritten(failure, console, {false, true}), report);
  EXPECT_TRUE(console.Restored());
  EXPECT_EQ(console.KeysLeft(), 1u);
}

TEST(FatalReport, DiscardsWaitingKeysAndEndsWhenNoKeyCanCome) {
  // Both on the terminal: the prompt, the keys typed before it are dropped,
  // and when no further key can come the run just ends, without the final
  // line end that follows a key.
  console::ScriptedConsole console;
  console.PushText("typed ahead");
  EXPECT_EQ(ReportWritten({Failure::DiskFull, {0xABCD, 0x0042}}, console, {true, true}),
            "\r\nDisk full in module QUIPWELL at address ABCD:0042\r\n\r\nHit any key to return to system");
  EXPECT_TRUE(console.Restored());
  EXPECT_EQ(console.KeysLeft(), 0u);
}

}  // namespace
}  // namespace quipwell::driver
