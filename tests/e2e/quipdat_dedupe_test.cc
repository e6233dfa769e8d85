// quipdat dedupe and the readers of what it says: the real binary, a real
// pipe, a real second writer.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/pty_harness.h"

namespace quipwell::e2e {
namespace {

using ::testing::ElementsAre;

class QuipdatDedupeTest : public TempDirTest {
 protected:
  // A collection of one thought and 5,000 copies of it: the naming of the
  // copies is more than a pipe holds.
  void SetUp() override {
    std::string records;
    for (int n = 0; n <= 5000; ++n) records += ThoughtRecordBytes({"Said once, meant once."});
    dir_.Write("QUIPWELL.DAT", records);
    records_ = records;
  }
  CapturedRun Bash(const std::string& script) {
    return RunWithoutTerminal({.binary = "/bin/bash",
                               .args = {"-c", script},
                               .directory = dir_.path(),
                               .environment = {std::string("QUIPDAT=") + QUIPDAT_BINARY}});
  }
  std::string records_;
};

// A reader that leaves early ends dedupe by SIGPIPE with the collection as
// it was: the copies are named before anything changes.
TEST_F(QuipdatDedupeTest, AReaderThatLeavesEarlyLeavesTheCollectionAsItWas) {
  const CapturedRun run = Bash("\"$QUIPDAT\" dedupe | head -n 1; echo \"status ${PIPESTATUS[0]}\"");
  EXPECT_THAT(Lines(run.stdout_text), ElementsAre("thought 2 is a copy of thought 1", "status 141"));
  EXPECT_EQ(dir_.Read("QUIPWELL.DAT"), records_);
}

// A slow reader holds up no other writer: dedupe has not taken the lock
// while it waits to be read, and keeps what was added meanwhile.
TEST_F(QuipdatDedupeTest, ASlowReaderHoldsUpNoOtherWriter) {
  const CapturedRun run = Bash(
      "\"$QUIPDAT\" dedupe | { until [ -e added ]; do sleep 0.05; done; cat > said; } & "
      "\"$QUIPDAT\" --wait 0 add 'Added meanwhile' > /dev/null; echo \"add $?\"; touch added; wait; "
      "tail -n 1 said; \"$QUIPDAT\" export");
  EXPECT_THAT(Lines(run.stdout_text), ElementsAre("add 0", "Removed 5000 thoughts; QUIPWELL.DAT holds 2 thoughts.",
                                                  "Said once, meant once.", "%", "Added meanwhile", "%"))
      << run.stderr_text;
}

}  // namespace
}  // namespace quipwell::e2e
