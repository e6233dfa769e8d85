// Start-up as users meet it: the real program in an empty or prepared
// directory, on a pseudo-terminal read back through libvterm or with no
// terminal at all, and real faults (a directory in the way, an unprivileged
// user, a full file system, a file-size limit, bad bytes).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/pty_harness.h"
#include "support/expected_files.h"

namespace quipwell::e2e {
namespace {

const std::string& kDefaultConfig = testing::kDefaultConfigFile;

constexpr std::string_view kNotice = "Configuration File Not Found...Initializing the deafult...";
constexpr std::string_view kNotFound = "QUIPWELL.DAT Not Found! Aborting!";
constexpr std::string_view kPrompt = "Hit any key to return to system";
constexpr std::string_view kFormHeading = "Add a Deep Thought For Quipwell!";
constexpr std::string_view kSixLines = "Head 1\r\nHead 2\r\n=====\r\n-----\r\nU\r\n2\r\n";

// The report alone, with any code location.
::testing::AssertionResult IsReport(const std::string& text, std::string_view message) {
  const std::regex layout("\r\n" + std::string(message) +
                          " in module QUIPWELL at address [0-9A-F]{4}:[0-9A-F]{4}\r\n");
  if (std::regex_match(text, layout)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not the report of \"" << message
                                       << "\": " << ::testing::PrintToString(text);
}

class DriverTest : public TempDirTest {
 protected:
  RunOptions Quipwell(std::vector<std::string> args = {}) const {
    return {.binary = QUIPWELL_BINARY, .args = std::move(args), .directory = dir_.path()};
  }

  void WriteDataFile() const { dir_.Write("QUIPWELL.DAT", ThoughtRecordBytes({"Never trust a quiet toaster."})); }

  // True once the form's field for `line` is drawn and awaits keys.
  static bool WaitForField(PtySession& run, int line) {
    const int row = 9 + line;
    return run.WaitUntil([&] {
      return run.Cursor() == PtySession::Position{row, 1} && run.CursorVisible() &&
             run.Background(row, 40) == AnsiFromPc(7);
    });
  }

  // After any ending on the terminal: normal modes, the cursor shown.
  static void ExpectTerminalPutBack(PtySession& run) {
    EXPECT_TRUE(NormalModes(run.Modes()));
    EXPECT_TRUE(run.CursorVisible()) << run.ScreenText();
  }
};

TEST_F(DriverTest, WithNoFilesWritesTheDefaultsAndRefusesToRun) {
  PtySession run(Quipwell());
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(1));

  // The notice went out while the file was written; then the screen was
  // cleared for the abort message, which stays, blinking light blue.
  EXPECT_NE(run.Transcript().find(kNotice), std::string::npos);
  for (int row = 1; row <= 25; ++row) {
    EXPECT_EQ(run.RowText(row), row == 13 ? kNotFound : "") << run.ScreenText();
  }
  for (int column : {1, 33}) {
    EXPECT_EQ(run.Foreground(13, column), AnsiFromPc(9));
    EXPECT_TRUE(run.Blink(13, column));
  }
  EXPECT_EQ(run.Cursor(), (PtySession::Position{14, 1}));
  ExpectTerminalPutBack(run);

  EXPECT_EQ(dir_.Read("QUIPWELL.CFG"), kDefaultConfig);
  EXPECT_FALSE(dir_.Exists("QUIPWELL.DAT"));
  EXPECT_FALSE(dir_.Exists("QUIPWELL.MNU"));
}

TEST_F(DriverTest, AnEmptyOrUnusableDataFileIsRefusedInBothModes) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {{"empty, normal run", {}}, {"empty, ADD", {"ADD"}}, {"a FIFO", {}}, {"a directory", {"add"}}};
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("QUIPWELL.CFG", kSixLines);
    const std::string what = c.what;
    if (what.starts_with("empty")) dir.Write("QUIPWELL.DAT", "");
    if (what == "a FIFO") {
      ASSERT_EQ(mkfifo(dir.Path("QUIPWELL.DAT").c_str(), 0644), 0);
    }
    if (what == "a directory") dir.MakeDirectory("QUIPWELL.DAT");

    PtySession run({.binary = QUIPWELL_BINARY, .args = c.args, .directory = dir.path()});
    EXPECT_EQ(run.WaitExit(), ExitStatus::Code(1)) << what;
    EXPECT_EQ(run.RowText(13), kNotFound) << what;
    EXPECT_EQ(run.Transcript().find(kNotice), std::string::npos) << what << ": an existing file is not rewritten";
    EXPECT_EQ(dir.Read("QUIPWELL.CFG"), kSixLines) << what;
    ExpectTerminalPutBack(run);
  }
}

TEST_F(DriverTest, AnEmptyConfigurationIsRewrittenWithTheDefaults) {
  dir_.Write("QUIPWELL.CFG", "");
  WriteDataFile();
  CapturedRun out = RunWithoutTerminal(Quipwell());
  EXPECT_EQ(out.status, ExitStatus::Code(0)) << out.stdout_text;
  EXPECT_EQ(dir_.Read("QUIPWELL.CFG"), kDefaultConfig);
  EXPECT_TRUE(dir_.Exists("QUIPWELL.MNU"));
}

TEST_F(DriverTest, ChoosesAddModeOnlyForExactlyAddAfterNormalising) {
  struct Case {
    std::vector<std::string> args;
    bool add;
  } cases[] = {
      {{}, false},          {{"ADD"}, true},       {{"add"}, true},        {{"   ADD"}, true},
      {{"aDd"}, true},      {{"", "ADD"}, true},   {{"ADD "}, false},      {{"ADD", "x"}, false},
      {{"\tADD"}, false},   {{"/ADD"}, false},     {{"ADDS"}, false},
  };
  dir_.Write("QUIPWELL.CFG", kSixLines);
  WriteDataFile();
  const std::string data = dir_.Read("QUIPWELL.DAT").value();
  for (const Case& c : cases) {
    const std::string tail = ::testing::PrintToString(c.args);
    unlink(dir_.Path("QUIPWELL.MNU").c_str());
    PtySession run(Quipwell(c.args));
    if (c.add) {
      ASSERT_TRUE(run.WaitForText(kFormHeading)) << tail << "\n" << run.ScreenText();
      // Nine untouched lines: the thought is refused and nothing is written.
      for (int line = 1; line <= 9; ++line) {
        ASSERT_TRUE(WaitForField(run, line)) << tail << " line " << line << "\n" << run.ScreenText();
        run.Send(keys::kEnter);
      }
      EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << tail;
      EXPECT_FALSE(dir_.Exists("QUIPWELL.MNU")) << tail;
    } else {
      EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << tail;
      EXPECT_FALSE(run.Find(kFormHeading)) << tail;
      std::string menu = dir_.Read("QUIPWELL.MNU").value_or("");
      EXPECT_NE(menu.find("Never trust a quiet toaster."), std::string::npos) << tail;
    }
    EXPECT_EQ(dir_.Read("QUIPWELL.DAT"), data) << tail;
    ExpectTerminalPutBack(run);
  }
}

TEST_F(DriverTest, OnTheTerminalTheReportWaitsForOneKey) {
  dir_.MakeDirectory("QUIPWELL.CFG");
  PtySession run(Quipwell());
  ASSERT_TRUE(run.WaitForText(kPrompt)) << run.ScreenText();

  // The notice stays on row 13; the report follows at the console cursor in
  // the terminal's own colours.
  EXPECT_EQ(run.RowText(13), kNotice);
  EXPECT_TRUE(run.Blink(13, 1));
  EXPECT_TRUE(std::regex_match(run.RowText(15),
                               std::regex("Path/File access error in module QUIPWELL at address "
                                          "[0-9A-F]{4}:[0-9A-F]{4}")))
      << run.ScreenText();
  EXPECT_EQ(run.Foreground(15, 1), -1);
  EXPECT_FALSE(run.Blink(15, 1));
  EXPECT_EQ(run.RowText(17), kPrompt);

  // It really waits, and the key is not echoed.
  EXPECT_TRUE(run.WaitQuiet(Millis(400)));
  EXPECT_FALSE(run.Ended());
  run.Send("x");
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(1));
  EXPECT_EQ(run.RowText(17), kPrompt);
  EXPECT_EQ(run.Cursor(), (PtySession::Position{18, 1}));
  ExpectTerminalPutBack(run);
}

TEST_F(DriverTest, KeysTypedDuringTheReportsPauseAreNeitherShownNorKept) {
  dir_.MakeDirectory("QUIPWELL.CFG");
  PtySession run(Quipwell());
  ASSERT_TRUE(run.WaitForText(kPrompt)) << run.ScreenText();
  // Typed at once, while the report pauses before its wait: the key is
  // dropped, and the terminal must not echo it either. (Should it come only
  // after the pause, it is the awaited key, and is not echoed as such.)
  run.Send("q");
  if (run.WaitQuiet(Millis(400)) && !run.Ended()) run.Send("x");
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(1));
  EXPECT_EQ(run.RowText(17), kPrompt) << run.ScreenText();
  const std::string& transcript = run.Transcript();
  EXPECT_EQ(transcript.find_first_of("qx", transcript.find(kPrompt)), std::string::npos)
      << ::testing::PrintToString(transcript.substr(transcript.find(kPrompt)));
  ExpectTerminalPutBack(run);
}

TEST_F(DriverTest, WithOutputRedirectedTheReportGoesToTheFileAndNothingWaits) {
  dir_.MakeDirectory("QUIPWELL.CFG");
  RunOptions options = Quipwell();
  options.stdout_path = dir_.Path("report.txt");
  PtySession run(options);
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(1));
  EXPECT_TRUE(IsReport(dir_.Read("report.txt").value_or(""), "Path/File access error"));
  EXPECT_FALSE(run.Find(kPrompt));
  ExpectTerminalPutBack(run);
}

// Runs the program without a terminal, its standard output a pipe whose
// reader has already gone, and gives how it ended.
ExitStatus RunIntoAClosedPipe(const std::string& directory) {
  int ends[2];
  if (pipe(ends) != 0) return {};
  close(ends[0]);
  const pid_t pid = fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    const int input = open("/dev/null", O_RDONLY);
    if (setsid() < 0 || input < 0 || dup2(input, 0) < 0 || dup2(ends[1], 1) < 0 || chdir(directory.c_str()) != 0) {
      _exit(126);
    }
    execl(QUIPWELL_BINARY, QUIPWELL_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ends[1]);
  const auto deadline = std::chrono::steady_clock::now() + kDefaultTimeout;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return {};
    }
    usleep(1000);
  }
  if (WIFSIGNALED(status)) return ExitStatus::Signal(WTERMSIG(status));
  return ExitStatus::Code(WEXITSTATUS(status));
}

TEST_F(DriverTest, AReportNobodyReadsStillEndsWithStatusOne) {
  // The report cannot be delivered, but the ending is still the failure's.
  dir_.MakeDirectory("QUIPWELL.CFG");
  EXPECT_EQ(RunIntoAClosedPipe(dir_.path()), ExitStatus::Code(1));
}

TEST_F(DriverTest, ReportsConfigurationFilesItCannotUse) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"five lines", "1\r\n2\r\n3\r\n4\r\n5\r\n", "Input past end of file"},
      {"lines ended by LF alone", "1\n2\n3\n4\n5\n6\n7\n", "Input past end of file"},
      {"byte 26 in line 3", "1\r\n2\r\n3\x1a\r\n4\r\n5\r\n6\r\n", "Input past end of file"},
      {"a 2 MiB line", std::string(2 << 20, 'w') + "\r\n", "Out of string space"},
  };
  WriteDataFile();
  for (const Case& c : cases) {
    dir_.Write("QUIPWELL.CFG", c.bytes);
    CapturedRun out = RunWithoutTerminal(Quipwell());
    EXPECT_EQ(out.status, ExitStatus::Code(1)) << c.what;
    EXPECT_TRUE(IsReport(out.stdout_text, c.message)) << c.what;
    EXPECT_EQ(dir_.Read("QUIPWELL.CFG"), c.bytes) << c.what << ": an existing file is never rewritten";
    EXPECT_FALSE(dir_.Exists("QUIPWELL.MNU")) << c.what;
  }
}

// A configuration of a 20 GiB hole and one of six lines spread over 20 GiB
// of holes: the holes read as the zero bytes that the reader drops anyway,
// so the first ends as a file of zero bytes does ("Input past end of file":
// one empty line, then nothing) and the second gives its six lines, both
// at once instead of reading 20 GiB.
TEST_F(DriverTest, ASparseConfigurationIsReadWithoutItsHoles) {
  WriteDataFile();
  const std::string path = dir_.Path("QUIPWELL.CFG");
  constexpr std::int64_t kSize = std::int64_t{20} << 30;
  dir_.Write("QUIPWELL.CFG", "");
  ASSERT_EQ(::truncate(path.c_str(), kSize), 0);
  auto start = std::chrono::steady_clock::now();
  CapturedRun out = RunWithoutTerminal(Quipwell());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(out.status, ExitStatus::Code(1));
  EXPECT_TRUE(IsReport(out.stdout_text, "Input past end of file"));
  EXPECT_FALSE(dir_.Exists("QUIPWELL.MNU"));

  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string lines[] = {"Head\r", "\ner 1\r\n", "==\r\n", "--\r\n", "u\r\n", "2\r\n"};
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    const off_t at = static_cast<off_t>(i) * (kSize / 6);
    ASSERT_EQ(::pwrite(fd, lines[i].data(), lines[i].size(), at), static_cast<ssize_t>(lines[i].size()));
  }
  ::close(fd);
  start = std::chrono::steady_clock::now();
  out = RunWithoutTerminal(Quipwell());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_EQ(out.status, ExitStatus::Code(0)) << out.stdout_text;
  // The CR and LF of line 1 are parted by zero bytes: two line ends, the LF
  // content of line 2, whose own line end is the CR LF after it.
  const std::string menu = dir_.Read("QUIPWELL.MNU").value_or("");
  const std::string head = std::string(37, ' ') + "Head\r\n" + std::string(36, ' ') + "\ner 1\r\n";
  EXPECT_EQ(menu.substr(0, head.size()), head) << ::testing::PrintToString(menu);
  EXPECT_NE(menu.find("\x03" "UNever trust a quiet toaster.\r\n"), std::string::npos) << ::testing::PrintToString(menu);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Under address-space limits from the least the program starts in up to
// some MiB more, a run that needs more memory than it gets (a long setting
// line, a long command tail) ends with the report "Out of string space"
// and status 1, or finishes; never an abort. The lowest limits are those
// where the C++ runtime could not even set aside its reserve for throwing;
// below them (and, with a long tail, a little above) the loader refuses to
// start the program at all.
TEST_F(DriverTest, RunningOutOfMemoryIsReportedNeverAnAbort) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' runtime needs more address space than any limit here";
  WriteDataFile();
  const auto limited = [&](std::int64_t bytes, std::vector<std::string> args) {
    std::vector<std::string> all = {"--as=" + std::to_string(bytes), QUIPWELL_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    return RunWithoutTerminal({.binary = "/usr/bin/prlimit", .args = all, .directory = dir_.path()});
  };
  // The least limit that the program starts in, to 4 KiB.
  std::int64_t low = 1 << 20;
  std::int64_t high = 256 << 20;
  ASSERT_EQ(limited(high, {"--version"}).status, ExitStatus::Code(0));
  while (high - low > 4096) {
    const std::int64_t middle = (low + high) / 2;
    (limited(middle, {"--version"}).status == ExitStatus::Code(0) ? high : low) = middle;
  }

  const std::string long_line = std::string((1 << 20) - 16, 'w') + "\r\n";
  const std::vector<std::string> long_tail(12, std::string(100'000, 't'));
  struct Scenario {
    const char* what;
    std::string config;
    std::vector<std::string> args;
  } scenarios[] = {
      {"a setting line of 1 MiB", long_line + std::string(kSixLines), {}},
      {"a command tail of 1.2 MB", std::string(kSixLines), long_tail},
  };
  for (const Scenario& s : scenarios) {
    dir_.Write("QUIPWELL.CFG", s.config);
    int reports = 0;
    int finished = 0;
    // Closely over the first 256 KiB, where the runtime's reserve comes.
    for (std::int64_t limit = high; limit < high + (8 << 20); limit += limit < high + (256 << 10) ? 8 << 10 : 128 << 10) {
      const CapturedRun run = limited(limit, s.args);
      const std::string label = std::string(s.what) + ", limit " + std::to_string(limit);
      if (run.status == ExitStatus::Code(0)) {
        ++finished;
        continue;
      }
      if (run.status == ExitStatus::Code(127) && run.stdout_text.empty() && reports == 0 &&
          std::regex_search(run.stderr_text, std::regex("error while loading shared libraries|cannot allocate TLS"))) {
        continue;
      }
      ASSERT_EQ(run.status, ExitStatus::Code(1)) << label << ": " << run.stdout_text << run.stderr_text;
      ASSERT_TRUE(IsReport(run.stdout_text, "Out of string space")) << label;
      ASSERT_EQ(run.stderr_text, "") << label;
      ++reports;
    }
    EXPECT_GT(reports, 0) << s.what;
    EXPECT_GT(finished, 0) << s.what;
  }
}

TEST_F(DriverTest, ReportsAConfigurationThatAnUnprivilegedUserCannotRead) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to run the program as another user";
  dir_.OpenToEveryone();
  WriteDataFile();
  dir_.Write("QUIPWELL.CFG", kSixLines);
  ASSERT_EQ(chmod(dir_.Path("QUIPWELL.CFG").c_str(), 0600), 0);
  CapturedRun out = RunWithoutTerminal(AsUnprivileged(Quipwell()));
  EXPECT_EQ(out.status, ExitStatus::Code(1));
  // Unreadable counts as absent, and the defaults cannot be written over it.
  EXPECT_TRUE(IsReport(out.stdout_text, "Path/File access error"));
  EXPECT_EQ(dir_.Read("QUIPWELL.CFG"), kSixLines);

  // Writable but not readable: the sysop's settings must not be replaced by
  // the defaults just because the probe could not open them.
  ASSERT_EQ(chmod(dir_.Path("QUIPWELL.CFG").c_str(), 0602), 0);
  out = RunWithoutTerminal(AsUnprivileged(Quipwell()));
  EXPECT_EQ(out.status, ExitStatus::Code(1));
  EXPECT_TRUE(IsReport(out.stdout_text, "Path/File access error")) << out.stdout_text;
  EXPECT_EQ(dir_.Read("QUIPWELL.CFG"), kSixLines);
}

// The defaults are written whole before the file has its name, so a full
// disk leaves no QUIPWELL.CFG and no temporary file: the next run tries
// again. An empty file that was there is written in place and keeps what
// fitted.
TEST_F(DriverTest, ReportsDiskFullWhileTheDefaultsAreWritten) {
  WriteDataFile();
  const auto names = [](const std::string& directory) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  const std::vector<std::string> before = names(dir_.path());
  for (const bool empty_file_there : {false, true}) {
    SCOPED_TRACE(empty_file_there ? "an empty file in place" : "no file");
    std::remove(dir_.Path("QUIPWELL.CFG").c_str());
    if (empty_file_there) dir_.Write("QUIPWELL.CFG", "");
    // A file-size limit: the first 100 bytes are stored, then the write fails.
    RunOptions options = Quipwell();
    options.file_size_limit = 100;
    CapturedRun out = RunWithoutTerminal(options);
    EXPECT_EQ(out.status, ExitStatus::Code(1));
    EXPECT_TRUE(IsReport(out.stdout_text, "Disk full"));
    if (empty_file_there) {
      EXPECT_EQ(dir_.Read("QUIPWELL.CFG"), kDefaultConfig.substr(0, 100));
    } else {
      EXPECT_EQ(names(dir_.path()), before) << "a partial or temporary file left";
    }
  }
  std::remove(dir_.Path("QUIPWELL.CFG").c_str());
  if (!PrivateMountsWork()) GTEST_SKIP() << "needs root and mount namespaces for a full tmpfs";
  // A file system with no block left: nothing is left there either.
  const std::string mount = dir_.MakeDirectory("mnt");
  const std::string keep = dir_.MakeDirectory("keep");
  CapturedRun out = RunWithoutTerminal(InPrivateTmpfs(
      Quipwell(), {.mount_dir = mount, .size_bytes = 4096, .setup = "head -c 4096 /dev/zero > fill", .keep_dir = keep}));
  EXPECT_EQ(out.status, ExitStatus::Code(1)) << out.stderr_text;
  EXPECT_TRUE(IsReport(out.stdout_text, "Disk full"));
  EXPECT_FALSE(dir_.Read("keep/QUIPWELL.CFG").has_value());
  for (const std::string& name : names(keep)) EXPECT_FALSE(name.starts_with(".QUIPWELL.CFG")) << name;
}

TEST_F(DriverTest, BadBytesNeverCrashOrHang) {
  WriteDataFile();
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<char>(seed >> 16);
  };
  for (int round = 0; round < 8; ++round) {
    std::string bytes;
    for (int i = 0; i < 2000; ++i) bytes += next();
    dir_.Write("QUIPWELL.CFG", bytes);
    unlink(dir_.Path("QUIPWELL.MNU").c_str());
    CapturedRun out = RunWithoutTerminal(Quipwell());
    // Either six lines were read and the menu written, or the report says why not.
    if (out.status == ExitStatus::Code(0)) {
      EXPECT_TRUE(dir_.Exists("QUIPWELL.MNU")) << "round " << round;
    } else {
      EXPECT_EQ(out.status, ExitStatus::Code(1)) << "round " << round;
      EXPECT_TRUE(IsReport(out.stdout_text, "Input past end of file")) << "round " << round;
    }
  }
  // A FIFO for the configuration: the probe does not wait on it, and the
  // defaults are never written into it.
  unlink(dir_.Path("QUIPWELL.CFG").c_str());
  ASSERT_EQ(mkfifo(dir_.Path("QUIPWELL.CFG").c_str(), 0644), 0);
  CapturedRun out = RunWithoutTerminal(Quipwell());
  EXPECT_EQ(out.status, ExitStatus::Code(1));
  EXPECT_TRUE(IsReport(out.stdout_text, "Path/File access error"));
}

TEST_F(DriverTest, TheTerminalIsPutBackWhenTheRunIsEndedFromOutside) {
  dir_.Write("QUIPWELL.CFG", kSixLines);
  WriteDataFile();
  const std::string data = dir_.Read("QUIPWELL.DAT").value();
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    PtySession run(Quipwell({"ADD"}));
    ASSERT_TRUE(WaitForField(run, 1)) << run.ScreenText();
    run.Send("half a thought");
    ASSERT_TRUE(run.WaitForText("half a thought"));
    run.Signal(signal);
    EXPECT_EQ(run.WaitExit(), ExitStatus::Signal(signal));
    ExpectTerminalPutBack(run);
    EXPECT_EQ(dir_.Read("QUIPWELL.DAT"), data);
  }
  // A hang-up of the terminal itself ends the run too, and writes nothing.
  PtySession run(Quipwell({"ADD"}));
  ASSERT_TRUE(run.WaitForText(kFormHeading));
  run.HangUp();
  ExitStatus status = run.WaitExit();
  EXPECT_TRUE(status == ExitStatus::Signal(SIGHUP) || status == ExitStatus::Code(1)) << status;
  EXPECT_EQ(dir_.Read("QUIPWELL.DAT"), data);
}

}  // namespace
}  // namespace quipwell::e2e
