// The normal run as users meet it: the real program with the clock fixed by
// libfaketime, on an 80 x 25 pseudo-terminal read back through libvterm or
// with no terminal at all, real data files of every size that matters, and
// real faults (a read-only or full file system, a directory in the way, an
// unprivileged user).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/pty_harness.h"
#include "support/expected_files.h"

namespace quipwell::e2e {
namespace {

// Lines 1 to 6 of the default configuration, as a sysop would keep them.
const std::string& kConfig = testing::kDefaultSettings;

constexpr std::string_view kBanner = "Quipwell - Deep Thoughts By Tamberlow for Zolvana";
constexpr std::string_view kNotice = "Linux Edition - A Thought For Every Caller";

std::string SourceFile(const std::string& relative) {
  std::ifstream in(std::string(QUIPWELL_SOURCE_DIR) + "/" + relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The menu that the default configuration gives for the thought below; the
// unit tests of the menu writer hold it as a golden file.
const std::string& GoldenMenu() {
  static const std::string menu = SourceFile("tests/menu/golden/default.mnu");
  return menu;
}

// `count` records, each saying its number, except record `golden_at`, which
// holds the thought of the golden menu.
std::string Collection(int count, int golden_at = 0) {
  std::string data;
  data.reserve(static_cast<std::size_t>(count) * 630);
  for (int n = 1; n <= count; ++n) {
    data += n == golden_at ? ThoughtRecordBytes({"I told my modem a joke.", "It just hung up on me."})
                           : ThoughtRecordBytes({"Thought number " + std::to_string(n)});
  }
  return data;
}

std::string Spaces(std::size_t n) { return std::string(n, ' '); }

::testing::AssertionResult IsReport(const std::string& text, std::string_view message) {
  const std::regex layout("\r\n" + std::string(message) + " in module QUIPWELL at address [0-9A-F]{4}:[0-9A-F]{4}\r\n");
  if (std::regex_match(text, layout)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not the report of \"" << message << "\": " << ::testing::PrintToString(text);
}

class NormalRunTest : public TempDirTest {
 protected:
  void SetUp() override { dir_.Write("QUIPWELL.CFG", kConfig); }

  RunOptions Quipwell(const std::string& faketime = "") const {
    RunOptions options{.binary = QUIPWELL_BINARY, .directory = dir_.path()};
    if (!faketime.empty()) options.environment = FakeTimeEnvironment(faketime);
    return options;
  }

  static bool HaveFakeTime() { return !FakeTimeLibrary().empty(); }
};

TEST_F(NormalRunTest, PicksTheRecordOfTheTimeOfDayAndShowsTheSummary) {
  if (!HaveFakeTime()) GTEST_SKIP() << "libfaketime is not installed (package faketime)";
  struct Case {
    const char* time;
    int count;
    int pick;
  };
  const Case cases[] = {
      {"2026-01-01 00:00:00", 10, 9},
      {"2026-01-01 00:00:00", 100, 77},
      {"2026-01-01 12:00:00", 10, 7},
      {"2026-01-01 12:00:00", 100, 56},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.time) + ", " + std::to_string(c.count) + " records");
    const std::string data = Collection(c.count, c.pick);
    dir_.Write("QUIPWELL.DAT", data);

    PtySession run(Quipwell(c.time));
    ASSERT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
    EXPECT_EQ(dir_.Read("QUIPWELL.MNU"), GoldenMenu());
    EXPECT_EQ(dir_.Read("QUIPWELL.DAT"), data);

    const std::string count_line = "Number of Thoughts Found: " + std::to_string(c.count);
    const std::string pick_line = "Thought Picked:           " + std::to_string(c.pick);
    const std::vector<std::string> rows = run.ScreenRows();
    for (int row = 1; row <= 25; ++row) {
      const std::string& text = rows[static_cast<std::size_t>(row - 1)];
      switch (row) {
        case 10: EXPECT_EQ(text, Spaces(14) + std::string(kBanner)); break;
        case 11: EXPECT_EQ(text, Spaces(18) + std::string(kNotice)); break;
        case 13: EXPECT_EQ(text, Spaces((80 - count_line.size()) / 2 - 1) + count_line); break;
        case 14: EXPECT_EQ(text, Spaces((80 - pick_line.size()) / 2 - 1) + pick_line); break;
        default: EXPECT_EQ(text, "") << "row " << row;
      }
    }
    EXPECT_EQ(run.Foreground(10, 15), AnsiFromPc(12));
    EXPECT_EQ(run.Foreground(11, 19), AnsiFromPc(15));
    EXPECT_EQ(run.Foreground(13, 30), AnsiFromPc(9));
    EXPECT_EQ(run.Foreground(14, 30), AnsiFromPc(9));
    EXPECT_EQ(run.Cursor(), (PtySession::Position{15, 1}));
    EXPECT_TRUE(run.CursorVisible());
    EXPECT_TRUE(NormalModes(run.Modes()));
  }
}

TEST_F(NormalRunTest, WithoutATerminalWritesTheSameMenuAndNothingElse) {
  if (!HaveFakeTime()) GTEST_SKIP() << "libfaketime is not installed (package faketime)";
  dir_.Write("QUIPWELL.DAT", Collection(100, 56));
  const CapturedRun out = RunWithoutTerminal(Quipwell("2026-01-01 12:00:00"));
  EXPECT_EQ(out.status, ExitStatus::Code(0));
  EXPECT_EQ(out.stdout_text, "");
  EXPECT_EQ(out.stderr_text, "");
  EXPECT_EQ(dir_.Read("QUIPWELL.MNU"), GoldenMenu());
}

TEST_F(NormalRunTest, ADataFileWithoutAWholeRecordLeavesAnEmptyMenuAndABlankScreen) {
  for (std::size_t size : {std::size_t{1}, std::size_t{629}}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    dir_.Write("QUIPWELL.DAT", std::string(size, 'q'));
    dir_.Write("QUIPWELL.MNU", "yesterday's menu\r\n");
    PtySession run(Quipwell());
    ASSERT_EQ(run.WaitExit(), ExitStatus::Code(0));
    EXPECT_EQ(dir_.Read("QUIPWELL.MNU"), "");
    for (const std::string& row : run.ScreenRows()) EXPECT_EQ(row, "");
    // Not even a clear or a cursor move: a blank terminal would hide those.
    EXPECT_EQ(run.Transcript(), "");
    EXPECT_EQ(dir_.Read("QUIPWELL.DAT"), std::string(size, 'q'));
  }
}

TEST_F(NormalRunTest, APartialRecordAtTheEndIsNotCounted) {
  if (!HaveFakeTime()) GTEST_SKIP() << "libfaketime is not installed (package faketime)";
  // Two records and one byte. At 00:00:00 v = 2.528, which rounds to 3 and
  // is clamped to record 1.
  dir_.Write("QUIPWELL.DAT", Collection(2, 1) + "x");
  PtySession run(Quipwell("2026-01-01 00:00:00"));
  ASSERT_EQ(run.WaitExit(), ExitStatus::Code(0));
  EXPECT_EQ(run.RowText(13), Spaces(25) + "Number of Thoughts Found: 2");
  EXPECT_EQ(run.RowText(14), Spaces(25) + "Thought Picked:           1");
  EXPECT_EQ(dir_.Read("QUIPWELL.MNU"), GoldenMenu());
}

TEST_F(NormalRunTest, EveryRecordOfALargeCollectionCanComeUp) {
  if (!HaveFakeTime()) GTEST_SKIP() << "libfaketime is not installed (package faketime)";
  // 40,000 records: more than a 16-bit count holds. Each time gives the
  // record that r x 40,000 + 1 rounds to, with r from the worked generator
  // states of those times; 39,145 lies beyond 32,767.
  constexpr int kCount = 40'000;
  dir_.Write("QUIPWELL.DAT", Collection(kCount));
  struct Case {
    const char* time;
    int pick;
  };
  for (const Case& c : {Case{"2026-01-01 00:00:00", 30'567}, Case{"2026-01-01 12:00:00", 22'022},
                        Case{"2026-01-01 00:02:00", 39'145}}) {
    SCOPED_TRACE(c.time);
    PtySession run(Quipwell(c.time));
    ASSERT_EQ(run.WaitExit(), ExitStatus::Code(0));
    EXPECT_EQ(run.RowText(13), Spaces(23) + "Number of Thoughts Found: 40000");
    EXPECT_EQ(run.RowText(14), Spaces(23) + "Thought Picked:           " + std::to_string(c.pick));
    const std::string thought = "\x03" "UThought number " + std::to_string(c.pick) + "\r\n";
    EXPECT_NE(dir_.Read("QUIPWELL.MNU").value_or("").find(Spaces(28) + thought), std::string::npos);
  }
}

// Above 65,536 records the pick takes the date as well as the hundredths of
// the day, so one time of day picks differently on two days; at 65,536 it
// is still the generator's pick of the time of day alone. The collections
// are sparse: only the picked record holds a thought.
TEST_F(NormalRunTest, PastTheGeneratorsLimitTheDateCountsToo) {
  if (!HaveFakeTime()) GTEST_SKIP() << "libfaketime is not installed (package faketime)";
  struct Case {
    int count;
    const char* time;
    int pick;
  };
  for (const Case& c : {Case{65'536, "2026-01-01 12:00:00", 36'081}, Case{65'536, "2026-01-02 12:00:00", 36'081},
                        Case{65'537, "2026-01-01 12:00:00", 23'616}, Case{65'537, "2026-01-02 12:00:00", 41'348},
                        Case{200'000, "2026-01-01 00:00:00", 40'978}, Case{200'000, "2026-01-02 00:00:00", 14'195}}) {
    SCOPED_TRACE(std::to_string(c.count) + " records at " + c.time);
    dir_.Write("QUIPWELL.DAT", "");
    const std::string data = dir_.Path("QUIPWELL.DAT");
    ASSERT_EQ(::truncate(data.c_str(), std::int64_t{c.count} * 630), 0);
    {
      std::fstream out(data, std::ios::in | std::ios::out | std::ios::binary);
      out.seekp(std::int64_t{c.pick - 1} * 630);
      out << ThoughtRecordBytes({"The picked one"});
    }
    PtySession run(Quipwell(c.time));
    ASSERT_EQ(run.WaitExit(), ExitStatus::Code(0));
    EXPECT_EQ(run.RowText(14).substr(run.RowText(14).find("Thought")), "Thought Picked:           " + std::to_string(c.pick));
    EXPECT_NE(dir_.Read("QUIPWELL.MNU").value_or("").find("\x03" "UThe picked one\r\n"), std::string::npos);
  }
}

TEST_F(NormalRunTest, ADirectoryNamedLikeTheMenuIsReported) {
  const std::string data = Collection(3);
  dir_.Write("QUIPWELL.DAT", data);
  dir_.MakeDirectory("QUIPWELL.MNU");
  const CapturedRun out = RunWithoutTerminal(Quipwell());
  EXPECT_EQ(out.status, ExitStatus::Code(1));
  EXPECT_TRUE(IsReport(out.stdout_text, "Path/File access error"));
  EXPECT_EQ(dir_.Read("QUIPWELL.DAT"), data);
}

TEST_F(NormalRunTest, ReportsAReadOnlyOrFullFileSystem) {
  if (!PrivateMountsWork()) GTEST_SKIP() << "needs root and mount namespaces for a private tmpfs";
  const std::string data = Collection(3);
  dir_.Write("QUIPWELL.DAT", data);
  // A configuration whose first header makes the menu over one page long.
  const std::string wide_config = std::string(5000, 'w') + "\r\n" + kConfig;
  dir_.Write("WIDE.CFG", wide_config);
  const std::string copy = "cp '" + dir_.Path("QUIPWELL.DAT") + "' . && ";
  struct Case {
    const char* what;
    std::size_t size;
    std::string setup;
    std::string message;
  };
  const Case cases[] = {
      {"read-only, no old menu", 1 << 20,
       copy + "cp '" + dir_.Path("QUIPWELL.CFG") + "' . && mount -o remount,ro \"$PWD\"", "Permission denied"},
      {"read-only, an old menu", 1 << 20,
       copy + "cp '" + dir_.Path("QUIPWELL.CFG") + "' . && echo old > QUIPWELL.MNU && mount -o remount,ro \"$PWD\"",
       "Permission denied"},
      // Four pages: two for the configuration, one for the data file, one
      // for the menu, which needs two.
      {"full while the menu is written", 4 * 4096, copy + "cp '" + dir_.Path("WIDE.CFG") + "' QUIPWELL.CFG",
       "Disk full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string mount = dir_.MakeDirectory(std::string("mnt-") + std::to_string(&c - cases));
    const std::string keep = dir_.MakeDirectory(std::string("keep-") + std::to_string(&c - cases));
    const CapturedRun out = RunWithoutTerminal(
        InPrivateTmpfs(Quipwell(), {.mount_dir = mount, .size_bytes = c.size, .setup = c.setup, .keep_dir = keep}));
    EXPECT_EQ(out.status, ExitStatus::Code(1)) << out.stderr_text;
    EXPECT_TRUE(IsReport(out.stdout_text, c.message));
    std::ifstream kept(keep + "/QUIPWELL.DAT", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()), data);
  }
}

// Names of their own that a menu was written under and not renamed.
std::vector<std::string> LeftoverNames(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".QUIPWELL.MNU.")) names.push_back(name);
  }
  return names;
}

// The host shows the old menu until the new one is whole: a run that fails
// while it writes leaves the old one, under both of its names.
TEST_F(NormalRunTest, ARunThatFailsWhileItWritesLeavesTheOldMenu) {
  dir_.Write("QUIPWELL.DAT", Collection(3));
  ASSERT_EQ(RunWithoutTerminal(Quipwell()).status, ExitStatus::Code(0));
  const std::string old_menu = dir_.Read("QUIPWELL.MNU").value_or("");
  ASSERT_GT(old_menu.size(), 100u);
  ASSERT_EQ(::link(dir_.Path("QUIPWELL.MNU").c_str(), dir_.Path("HOST.MNU").c_str()), 0);

  RunOptions limited = Quipwell();
  limited.args = {"--fsize=100", "--", QUIPWELL_BINARY};
  limited.binary = "/usr/bin/prlimit";
  const CapturedRun out = RunWithoutTerminal(limited);
  EXPECT_EQ(out.status, ExitStatus::Code(1)) << out.stderr_text;
  EXPECT_TRUE(IsReport(out.stdout_text, "Disk full"));
  EXPECT_EQ(dir_.Read("QUIPWELL.MNU"), old_menu);
  EXPECT_EQ(dir_.Read("HOST.MNU"), old_menu);
  EXPECT_EQ(LeftoverNames(dir_.path()), std::vector<std::string>());

  // The next run that can write replaces the menu, and the second name
  // keeps the old one, as it did when the old menu was deleted.
  dir_.Write("QUIPWELL.DAT", ThoughtRecordBytes({"A thought of the new collection"}));
  ASSERT_EQ(RunWithoutTerminal(Quipwell()).status, ExitStatus::Code(0));
  EXPECT_NE(dir_.Read("QUIPWELL.MNU").value_or("").find("A thought of the new collection"), std::string::npos);
  EXPECT_EQ(dir_.Read("HOST.MNU"), old_menu);

  if (!PrivateMountsWork()) GTEST_SKIP() << "needs root and mount namespaces for a private tmpfs";
  // A full file system: two pages for the wide configuration, one each for
  // the data file and the old menu, none for the new menu.
  dir_.Write("WIDE.CFG", std::string(5000, 'w') + "\r\n" + kConfig);
  const std::string setup = "cp '" + dir_.Path("QUIPWELL.DAT") + "' . && cp '" + dir_.Path("WIDE.CFG") +
                            "' QUIPWELL.CFG && printf 'the old menu\\r\\n' > QUIPWELL.MNU";
  const std::string mount = dir_.MakeDirectory("mnt");
  const std::string keep = dir_.MakeDirectory("keep");
  const CapturedRun full = RunWithoutTerminal(
      InPrivateTmpfs(Quipwell(), {.mount_dir = mount, .size_bytes = 4 * 4096, .setup = setup, .keep_dir = keep}));
  EXPECT_EQ(full.status, ExitStatus::Code(1)) << full.stderr_text;
  EXPECT_TRUE(IsReport(full.stdout_text, "Disk full"));
  std::ifstream kept(keep + "/QUIPWELL.MNU", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()), "the old menu\r\n");
  EXPECT_EQ(LeftoverNames(keep), std::vector<std::string>());
}

TEST_F(NormalRunTest, ADataFileTheUserCannotReadCountsAsAbsent) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to run the program as another user";
  dir_.OpenToEveryone();
  const std::string data = Collection(3);
  dir_.Write("QUIPWELL.DAT", data);
  ASSERT_EQ(chmod(dir_.Path("QUIPWELL.DAT").c_str(), 0600), 0);
  PtySession run(AsUnprivileged(Quipwell()));
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(1));
  EXPECT_EQ(run.RowText(13), "QUIPWELL.DAT Not Found! Aborting!");
  EXPECT_EQ(dir_.Read("QUIPWELL.DAT"), data);
  EXPECT_FALSE(dir_.Exists("QUIPWELL.MNU"));
}

// The normal run reads one record by direct seek and takes its count from
// the file size, so a million records cost what one does.
TEST_F(NormalRunTest, RunTimeDoesNotGrowWithTheCollection) {
  TempDir big;
  big.Write("QUIPWELL.CFG", kConfig);
  {
    // 630,000,000 bytes, sparse: a million records of zero bytes.
    std::ofstream(big.Path("QUIPWELL.DAT"));
    ASSERT_EQ(truncate(big.Path("QUIPWELL.DAT").c_str(), 630'000'000), 0);
  }
  dir_.Write("QUIPWELL.DAT", Collection(1));

  // Interleaved, so that a busy moment of the machine hits both alike; the
  // fastest run of each is the least disturbed.
  auto one = std::chrono::nanoseconds::max();
  auto million = std::chrono::nanoseconds::max();
  const auto timed = [](const std::string& directory) {
    const auto start = std::chrono::steady_clock::now();
    const CapturedRun out = RunWithoutTerminal({.binary = QUIPWELL_BINARY, .directory = directory});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out.status, ExitStatus::Code(0));
    return std::chrono::duration_cast<std::chrono::nanoseconds>(took);
  };
  for (int i = 0; i < 25; ++i) {
    one = std::min(one, timed(dir_.path()));
    million = std::min(million, timed(big.path()));
  }
  const double one_ms = std::chrono::duration<double, std::milli>(one).count();
  const double million_ms = std::chrono::duration<double, std::milli>(million).count();
  std::fprintf(stderr, "normal run, fastest of 25: 1 record %.3f ms, 1,000,000 records %.3f ms\n", one_ms,
               million_ms);
  RecordProperty("one_record_ms", std::to_string(one_ms));
  RecordProperty("million_records_ms", std::to_string(million_ms));
  // Reading the whole 630 MB file would take hundreds of milliseconds.
  EXPECT_LT(million_ms, one_ms * 2 + 5.0);
  const auto size = big.Read("QUIPWELL.MNU").value_or("").size();
  EXPECT_GT(size, 0u);
}

}  // namespace
}  // namespace quipwell::e2e
