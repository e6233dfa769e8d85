// How much quipdat holds and reads: at most six lines of 1 MiB of the
// configuration, a sparse one read around its holes; the menu no further
// than a normal run writes; and memory that runs out ends a command with
// one message and its status, never an abort. The real binaries on real
// files, under real address-space limits (prlimit).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

using ::testing::HasSubstr;

class QuipdatBoundsTest : public TempDirTest {
 protected:
  // quipdat (or, for a first argument "quipwell", a normal run) under an
  // address-space limit; none under the sanitizers, whose runtime needs
  // more than any limit here.
  CapturedRun Limited(std::int64_t bytes, std::vector<std::string> args, std::vector<std::string> environment = {}) {
    std::string binary = QUIPDAT_BINARY;
    if (!args.empty() && args.front() == "quipwell") {
      binary = QUIPWELL_BINARY;
      args.erase(args.begin());
    }
    std::vector<std::string> all = {"--as=" + std::to_string(bytes), binary};
    all.insert(all.end(), args.begin(), args.end());
    if (kSanitized) {
      return RunWithoutTerminal(
          {.binary = binary, .args = args, .directory = dir_.path(), .environment = std::move(environment)});
    }
    return RunWithoutTerminal({.binary = "/usr/bin/prlimit",
                               .args = all,
                               .directory = dir_.path(),
                               .environment = std::move(environment)});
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

constexpr std::int64_t kHole = std::int64_t{20} << 30;

// `head`, then a hole of 20 GiB, then `tail`, as QUIPWELL.CFG.
void WriteSparse(const std::string& path, const std::string& head, const std::string& tail) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  const auto at = static_cast<off_t>(head.size() + kHole);
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), at), static_cast<ssize_t>(tail.size()));
  ::close(fd);
}

// The first and last bytes of a file, its size and whether it is sparse.
struct Shape {
  std::string head;
  std::string tail;
  std::int64_t size = 0;
  bool sparse = false;
};
Shape ShapeOf(const std::string& path, std::size_t head, std::size_t tail) {
  Shape shape;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) return shape;
  shape.size = info.st_size;
  shape.sparse = info.st_blocks * 512 < (1 << 20);
  shape.head.resize(head);
  shape.head.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::pread(fd, shape.head.data(), head, 0))));
  shape.tail.resize(tail);
  const ssize_t got = ::pread(fd, shape.tail.data(), tail, static_cast<off_t>(info.st_size - tail));
  shape.tail.resize(static_cast<std::size_t>(std::max<ssize_t>(0, got)));
  ::close(fd);
  return shape;
}

// A configuration of 20 GiB that is one large hole between its settings and
// the lines after them: the normal run, config, check, fix-config and config
// edit each end well within a second, in 64 MiB of address space; the
// rewrites keep every byte, the hole as a hole.
TEST_F(QuipdatBoundsTest, ASparseConfigurationIsReadAroundItsHoles) {
  dir_.Write("QUIPWELL.DAT", ThoughtRecordBytes({"Never trust a quiet toaster."}));
  const std::string path = dir_.Path("QUIPWELL.CFG");
  const TempDir tools;
  tools.Write("edit.sh", "#!/bin/sh\nsed -i 1s/.*/Edited/ \"$1\"\n");
  ASSERT_EQ(::chmod(tools.Path("edit.sh").c_str(), 0755), 0);
  const std::string crlf = "Head one\r\nHead two\r\n==\r\n--\r\nU\r\n2\r\n";
  const std::string lf = "Head one\nHead two\n==\n--\nU\n2\n";
  const std::string tail = ";the sysop's own\r\n";
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string said;  // a part of what it writes to standard output
    Shape after;       // of the file (its head and tail as long as these)
  };
  struct Case {
    std::string what;
    std::string head;
    std::string tail;
    std::vector<Step> steps;
  } cases[] = {
      {"six settings with CR LF",
       crlf,
       tail,
       {{{"quipwell"}, 0, "", {crlf, tail, 0, true}},
        {{"config"}, 0, "Header line 2:  Head two\n", {crlf, tail, 0, true}},
        {{"check"}, 0, "No problems found.", {crlf, tail, 0, true}},
        {{"fix-config"}, 0, "every line already ends in CR LF; nothing to do", {crlf, tail, 0, true}},
        {{"config", "edit"}, 0, "Wrote the six settings", {"Edited\r\nHead two\r\n", tail, -2, true}}}},
      {"six settings with LF",
       lf,
       "tail\n",
       {{{"quipwell"}, 1, "Input past end of file", {lf, "tail\n", 0, true}},
        {{"check"}, 1, "7 lines of it end in a line feed without a carriage return", {lf, "tail\n", 0, true}},
        {{"fix-config"}, 0, "7 line ends changed to CR LF.", {crlf, "tail\r\n", 7, true}},
        {{"quipwell"}, 0, "", {crlf, "tail\r\n", 7, true}}}},
  };
  for (const Case& c : cases) {
    WriteSparse(path, c.head, c.tail);
    const std::int64_t size = static_cast<std::int64_t>(c.head.size() + kHole + c.tail.size());
    for (const Step& step : c.steps) {
      const std::string label = c.what + ": " + step.args.front() + (step.args.size() > 1 ? " " + step.args[1] : "");
      const auto start = std::chrono::steady_clock::now();
      const CapturedRun run = Limited(64 << 20, step.args, {"VISUAL=" + tools.Path("edit.sh")});
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << label;
      EXPECT_EQ(run.status, ExitStatus::Code(step.status)) << label << ": " << run.stderr_text;
      EXPECT_THAT(run.stdout_text, HasSubstr(step.said)) << label;
      if (step.args.front() == "quipwell" && step.status == 0) {
        EXPECT_THAT(dir_.Read("QUIPWELL.MNU").value_or(""), HasSubstr("Head one\r\n")) << label;
      }
      const Shape shape = ShapeOf(path, step.after.head.size(), step.after.tail.size());
      EXPECT_EQ(shape.head, step.after.head) << label;
      EXPECT_EQ(shape.tail, step.after.tail) << label;
      EXPECT_EQ(shape.size, size + step.after.size) << label;
      EXPECT_TRUE(shape.sparse) << label;
    }
  }
}

// A setting line longer than the 1 MiB of a text (50 MB here) is named, by
// its number, in 64 MiB of address space: config and config edit refuse
// (the editor never starts), check reports it, show and the normal run end
// as they end for it; one of exactly 1 MiB is a setting like any other.
TEST_F(QuipdatBoundsTest, ASettingLongerThanATextIsNamedNeverHeld) {
  dir_.Write("QUIPWELL.DAT", ThoughtRecordBytes({"Never trust a quiet toaster."}));
  const TempDir tools;
  tools.Write("edit.sh", "#!/bin/sh\ntouch \"$0.ran\"\n");
  ASSERT_EQ(::chmod(tools.Path("edit.sh").c_str(), 0755), 0);
  const std::string config = "One\r\n" + std::string(50'000'000, 'w') + "\r\n==\r\n--\r\nU\r\n2\r\n";
  dir_.Write("QUIPWELL.CFG", config);
  const std::string named = "QUIPWELL.CFG: setting 2 is longer than 1 MiB, the most quipwell holds in a text";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;    // a part of standard output
    std::string error;  // standard error
  } cases[] = {
      {{"config"}, 1, "", "quipdat: " + named + " (quipdat check tells more)\n"},
      {{"config", "edit"}, 1, "", "quipdat: " + named + " (quipdat check tells more); nothing changed\n"},
      {{"check"}, 1, "QUIPWELL.CFG: problem: setting 2 is longer than 1 MiB, the most quipwell holds in a text: it stops with \"Out of string space\" while reading it.", ""},
      {{"fix-config"}, 1, "nothing to do.\nQUIPWELL.CFG: problem: setting 2 is longer than 1 MiB", ""},
      {{"show", "1"}, 1, "", "quipdat: QUIPWELL.CFG: a line longer than 1 MiB; quipdat check tells more\n"},
      {{"quipwell"}, 1, "Out of string space", ""},
  };
  for (const Case& c : cases) {
    const CapturedRun run = Limited(64 << 20, c.args, {"VISUAL=" + tools.Path("edit.sh")});
    EXPECT_EQ(run.status, ExitStatus::Code(c.status)) << c.args.front() << ": " << run.stderr_text;
    EXPECT_THAT(run.stdout_text, HasSubstr(c.out)) << c.args.front();
    EXPECT_EQ(run.stderr_text, c.error) << c.args.front();
  }
  EXPECT_FALSE(tools.Exists("edit.sh.ran"));
  EXPECT_EQ(dir_.Read("QUIPWELL.CFG"), config);

  dir_.Write("QUIPWELL.CFG", "One\r\n" + std::string(1 << 20, 'w') + "\r\n==\r\n--\r\nU\r\n2\r\n");
  const CapturedRun fits = Limited(64 << 20, {"config"});
  EXPECT_EQ(fits.status, ExitStatus::Code(0)) << fits.stderr_text;
  EXPECT_THAT(fits.stdout_text, HasSubstr("Header line 2:  " + std::string(1 << 20, 'w') + "\n"));
}

// quipdat menu reads no further than a normal run writes: the largest menu
// a normal run makes (19 lines, each a text of 1 MiB) is shown whole, in
// 200 MB of address space, and so is a line of 1 MiB and 80 bytes before
// its LF, but not one byte more; a sparse menu of 3 GB ends at once.
TEST_F(QuipdatBoundsTest, TheLargestMenuOfANormalRunIsShownWhole) {
  constexpr std::size_t kText = std::size_t{1} << 20;
  const std::string text(kText, 't');
  dir_.Write("QUIPWELL.DAT", ThoughtRecordBytes(std::vector<std::string_view>(9, std::string(70, 'q'))));
  // Every line as long as a normal run lets it be ("Brought To You By
  // Fernwick Software", 35 characters, is the longer trailer).
  dir_.Write("QUIPWELL.CFG", text + "\r\n" + text + "\r\n" + text + "\r\n" + text + "\r\n" +
                                 std::string(kText - 1 - 70, 'u') + "\r\n" + std::string(kText - 1 - 35, 'v') + "\r\n");
  ASSERT_EQ(Limited(256 << 20, {"quipwell"}).status, ExitStatus::Code(0));
  const std::string largest = dir_.Read("QUIPWELL.MNU").value_or("");
  std::size_t longest_written = 0;
  for (std::size_t at = 0, end; (end = largest.find("\r\n", at)) != std::string::npos; at = end + 2) {
    longest_written = std::max(longest_written, end + 2 - at);
  }
  EXPECT_EQ(longest_written, kText + 2);
  const CapturedRun whole = Limited(200'000'000, {"menu"});
  EXPECT_EQ(whole.status, ExitStatus::Code(0)) << whole.stderr_text;
  EXPECT_EQ(Lines(whole.stdout_text).size(), 19u);
  // The line ends shown as one byte, the eleven heart codes as the three of
  // "♥".
  EXPECT_EQ(whole.stdout_text.size(), largest.size() - 19 + 11 * 2);

  const std::string in_part = "; the menu is shown only in part\n";
  const std::string too_long = "quipdat: QUIPWELL.MNU: holds a line longer than a menu's longest (1048656 bytes)";
  const std::size_t longest = kText + 80 - 1;  // and its CR: 1 MiB and 80 bytes before the LF
  struct Case {
    std::string what;
    std::string menu;
    std::size_t shown;   // lines
    std::string error;
  } cases[] = {
      {"the longest line", "One\r\n" + std::string(longest, 'w') + "\r\nThree\r\n", 3, ""},
      {"a byte longer", "One\r\n" + std::string(longest + 1, 'w') + "\r\nThree\r\n", 1, too_long + in_part},
  };
  for (const Case& c : cases) {
    dir_.Write("QUIPWELL.MNU", c.menu);
    const CapturedRun run = Limited(200'000'000, {"menu"});
    EXPECT_EQ(run.status, ExitStatus::Code(c.error.empty() ? 0 : 1)) << c.what;
    EXPECT_EQ(Lines(run.stdout_text).size(), c.shown) << c.what;
    EXPECT_EQ(run.stderr_text, c.error) << c.what;
  }

  dir_.Write("QUIPWELL.MNU", "");
  ASSERT_EQ(::truncate(dir_.Path("QUIPWELL.MNU").c_str(), std::int64_t{3} << 30), 0);
  const auto start = std::chrono::steady_clock::now();
  const CapturedRun sparse = Limited(200'000'000, {"menu"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(sparse.status, ExitStatus::Code(1));
  EXPECT_EQ(sparse.stdout_text, "");
  EXPECT_EQ(sparse.stderr_text, too_long + in_part);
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
