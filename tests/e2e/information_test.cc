// quipwell --help and --version: answered from the command tail before the
// terminal or any file is opened, while every other tail keeps its meaning.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/pty_harness.h"

namespace quipwell::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string ProjectVersion() {
  std::ifstream in(std::string(QUIPWELL_SOURCE_DIR) + "/CMakeLists.txt");
  std::stringstream text;
  text << in.rdbuf();
  std::smatch version;
  const std::string cmake = text.str();
  if (!std::regex_search(cmake, version, std::regex(R"(project\(quipwell VERSION ([0-9.]+))"))) return "?";
  return version[1].str();
}

std::vector<std::string> Entries(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class InformationTest : public TempDirTest {
 protected:
  CapturedRun Quipwell(std::vector<std::string> args) const {
    return RunWithoutTerminal({.binary = QUIPWELL_BINARY, .args = std::move(args), .directory = dir_.path()});
  }
};

TEST_F(InformationTest, HelpAndVersionAsTheNormalisedTailGivesThem) {
  const std::string version = "quipwell (Quipwell) " + ProjectVersion() + "\n";
  enum class Answer { Usage, Version, NormalRun };
  const struct {
    std::vector<std::string> args;
    Answer answer;
  } cases[] = {
      {{"--help"}, Answer::Usage},
      {{"--HELP"}, Answer::Usage},
      {{"   --Help"}, Answer::Usage},
      {{"--help\rignored"}, Answer::Usage},  // the tail ends at a CR
      {{"-h"}, Answer::Usage},
      {{"-H"}, Answer::Usage},
      {{"  -h"}, Answer::Usage},
      {{"--version"}, Answer::Version},
      {{"--VERSION"}, Answer::Version},
      // Everything else is a normal run, as before: here, in a directory
      // without a collection, the defaults written and the abort.
      {{"--help", "me"}, Answer::NormalRun},
      {{"--help "}, Answer::NormalRun},
      {{"\t--help"}, Answer::NormalRun},
      {{"-h", "x"}, Answer::NormalRun},
      {{"-h "}, Answer::NormalRun},
      {{"-hh"}, Answer::NormalRun},
      {{"/?"}, Answer::NormalRun},
      {{"help"}, Answer::NormalRun},
      {{"-help"}, Answer::NormalRun},
      {{"--version=1"}, Answer::NormalRun},
  };
  const std::string usage = Quipwell({"--help"}).stdout_text;
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    TempDir dir;
    const CapturedRun run =
        RunWithoutTerminal({.binary = QUIPWELL_BINARY, .args = c.args, .directory = dir.path()});
    if (c.answer == Answer::NormalRun) {
      EXPECT_EQ(run.status, ExitStatus::Code(1)) << label;
      EXPECT_TRUE(dir.Exists("QUIPWELL.CFG")) << label;
      continue;
    }
    EXPECT_EQ(run.status, ExitStatus::Code(0)) << label;
    EXPECT_EQ(run.stderr_text, "") << label;
    EXPECT_TRUE(Entries(dir).empty()) << label;
    if (c.answer == Answer::Version) {
      EXPECT_EQ(run.stdout_text, version) << label;
    } else {
      EXPECT_EQ(run.stdout_text, usage) << label;
      EXPECT_THAT(run.stdout_text, StartsWith("Usage: quipwell ")) << label;
      for (const char* part : {"quipwell ADD", "QUIPWELL.DAT", "QUIPWELL.CFG", "QUIPWELL.MNU", "Exit status: 0",
                               "128+N", "See quipwell(1)."}) {
        EXPECT_THAT(run.stdout_text, HasSubstr(part)) << label;
      }
    }
  }
}

TEST_F(InformationTest, TheSameVersionAsQuipdat) {
#ifdef QUIPDAT_BINARY
  const CapturedRun quipdat = RunWithoutTerminal({.binary = QUIPDAT_BINARY, .args = {"--version"}});
  const CapturedRun quipwell = Quipwell({"--version"});
  ASSERT_THAT(quipdat.stdout_text, StartsWith("quipdat "));
  EXPECT_EQ(quipwell.stdout_text, "quipwell" + quipdat.stdout_text.substr(7));
#else
  GTEST_SKIP() << "quipdat is not built";
#endif
}

// On a terminal the text is all that reaches it: no screen set-up, no
// colours or cursor shape put back, the modes untouched.
TEST_F(InformationTest, OnATerminalOnlyTheTextArrives) {
  const CapturedRun plain = Quipwell({"--help"});
  PtySession run({.binary = QUIPWELL_BINARY, .args = {"--help"}, .directory = dir_.path()});
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0));
  EXPECT_EQ(run.Transcript(), std::regex_replace(plain.stdout_text, std::regex("\n"), "\r\n"));
  EXPECT_TRUE(NormalModes(run.Modes()));
  EXPECT_TRUE(Entries(dir_).empty());
}

// Traced, the answer opens no file of the board, neither the terminal nor
// anything for writing, and asks the terminal nothing (the loader's and,
// in the sanitizer build, the runtime's reads may come and go).
TEST_F(InformationTest, OpensNoFileAndAsksTheTerminalNothing) {
  if (::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  static const std::regex kForbidden(
      R"re("/dev/tty"|QUIPWELL|O_WRONLY|O_RDWR|O_CREAT|ioctl\(.*(TC[GS]|TIOC)|unlink|rename|mkdir|truncate)re");
  for (const char* request : {"--help", "-h", "--version"}) {
    const std::string log = dir_.Path(std::string("trace") + request);
    const CapturedRun traced = RunWithoutTerminal(
        {.binary = "/usr/bin/strace",
         .args = {"-f", "-qq", "-o", log, "-e",
                  "trace=open,openat,openat2,creat,ioctl,unlink,unlinkat,rename,renameat,renameat2,mkdir,mkdirat,"
                  "truncate,ftruncate",
                  QUIPWELL_BINARY, request},
         .directory = dir_.path(),
         // The leak checker cannot work under a tracer (in the sanitizer build).
         .environment = {"ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"}});
    ASSERT_EQ(traced.status, ExitStatus::Code(0)) << traced.stderr_text;
    std::ifstream in(log);
    std::string line;
    int opens = 0;
    while (std::getline(in, line)) {
      if (line.find("open") != std::string::npos) ++opens;
      EXPECT_FALSE(std::regex_search(line, kForbidden)) << request << ": " << line;
    }
    EXPECT_GT(opens, 0) << "the trace shows not even the loader's opens";
  }
}

}  // namespace
}  // namespace quipwell::e2e
