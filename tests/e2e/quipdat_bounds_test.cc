// How much quipdat holds: memory that runs out ends a command with one
// message and its status, never an abort. The real binary under real
// address-space limits (prlimit) on a real collection.
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/pty_harness.h"

#ifdef QUIPDAT_BINARY

namespace quipwell::e2e {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class QuipdatBoundsTest : public TempDirTest {
 protected:
  CapturedRun Limited(std::int64_t bytes, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--as=" + std::to_string(bytes), QUIPDAT_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    return RunWithoutTerminal({.binary = "/usr/bin/prlimit", .args = all, .directory = dir_.path()});
  }
  // The least address space that quipdat starts in, to 4 KiB.
  std::int64_t LeastLimit() {
    std::int64_t low = 1 << 20;
    std::int64_t high = 256 << 20;
    while (high - low > 4096) {
      const std::int64_t middle = (low + high) / 2;
      (Limited(middle, {"--version"}).status == ExitStatus::Code(0) ? high : low) = middle;
    }
    return high;
  }
};

// What identifies the data file: a command that changed it shows here.
struct Identity {
  ino_t inode;
  off_t size;
  std::int64_t modified_ns;
  friend bool operator==(const Identity&, const Identity&) = default;
};
Identity IdentityOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return {info.st_ino, info.st_size, info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec};
}

// The commands that hold the most (the check for copies of import and
// dedupe, 16 bytes a thought; export's blocks), on 200,000 thoughts, under
// limits from the least that quipdat starts in up to 16 MiB more: each run
// finishes, or ends with "Cannot allocate memory" and the command's words
// for what was not done, on one line, with the command's status. The
// collection is never changed (each import only meets copies).
TEST_F(QuipdatBoundsTest, RunningOutOfMemoryIsOneMessageNeverAnAbort) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' runtime needs more address space than any limit here";
  {
    std::ofstream text(dir_.Path("t.txt"));
    for (int n = 1; n <= 200'000; ++n) text << "Thought " << n << " on the care of toasters.\n%\n";
  }
  ASSERT_EQ(RunWithoutTerminal({.binary = QUIPDAT_BINARY, .args = {"import", "t.txt"}, .directory = dir_.path()})
                .status,
            ExitStatus::Code(0));
  const Identity collection = IdentityOf(dir_.Path("QUIPWELL.DAT"));
  const std::int64_t least = LeastLimit();

  struct Case {
    std::vector<std::string> args;
    std::string not_done;
    int status;
  } cases[] = {
      {{"import", "t.txt"}, "nothing imported", 3},
      {{"import", "--dry-run", "t.txt"}, "nothing imported", 3},
      {{"dedupe", "--dry-run"}, "nothing removed", 1},
      {{"export", "out.txt"}, "nothing exported; out.txt is as it was", 1},
  };
  for (const Case& c : cases) {
    int reports = 0;
    int finished = 0;
    // Closely over the first 256 KiB, where the runtime's reserve for
    // exceptions comes, then by the MiB.
    for (std::int64_t limit = least; limit < least + (16 << 20);
         limit += limit < least + (256 << 10) ? 32 << 10 : 1 << 20) {
      const CapturedRun run = Limited(limit, c.args);
      const std::string label = c.args.front() + " " + c.args.back() + ", limit " + std::to_string(limit);
      EXPECT_EQ(IdentityOf(dir_.Path("QUIPWELL.DAT")), collection) << label;
      if (run.status == ExitStatus::Code(0)) {
        ++finished;
        continue;
      }
      if (run.status == ExitStatus::Code(127) && reports == 0 &&
          std::regex_search(run.stderr_text, std::regex("error while loading shared libraries|cannot allocate TLS"))) {
        continue;
      }
      ASSERT_EQ(run.status, ExitStatus::Code(c.status)) << label << ": " << run.stderr_text;
      ASSERT_EQ(run.stderr_text, "quipdat: Cannot allocate memory; " + c.not_done + "\n") << label;
      ++reports;
    }
    EXPECT_GT(reports, 0) << c.args.front();
    EXPECT_GT(finished, 0) << c.args.front();
  }
}

}  // namespace
}  // namespace quipwell::e2e

#endif  // QUIPDAT_BINARY
