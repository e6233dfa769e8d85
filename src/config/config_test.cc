#include "config/config.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "support/child_process.h"
#include "support/expected_files.h"
#include "support/failure_of.h"
#include "support/scripted_console.h"
#include "support/temp_directory.h"

namespace quipwell::config {
namespace {

using quipwell::testing::FailureOf;

using quipwell::testing::ReadFileBytes;
using quipwell::testing::TempDirectory;
using quipwell::testing::WriteFileBytes;

const std::string& kBar = quipwell::testing::kDefaultBar;
const std::string& kDefaultFile = quipwell::testing::kDefaultConfigFile;

TEST(DefaultConfig, IsTheThirteenLinesEachEndedByCrLf) {
  EXPECT_EQ(kBar.size(), 40u);
  EXPECT_EQ(DefaultConfigText(), kDefaultFile);
}

TEST(DefaultConfig, GivesTheSettingsThatReadingTheDefaultFileGives) {
  const ConfigLines settings = DefaultConfig();
  EXPECT_EQ(settings.HeaderLine1 + "\r\n" + settings.HeaderLine2 + "\r\n" + settings.HeaderBar + "\r\n" +
                settings.FooterBar + "\r\n" + settings.ThoughtColor + "\r\n" + settings.TrailerColor + "\r\n",
            quipwell::testing::kDefaultSettings);
}

TEST(DecideConfig, ReadsWritesTheDefaultsOrEndsWithoutReplacingSettings) {
  using Step = ConfigDecision::Step;
  using platform::Found;
  struct Case {
    const char* what;
    ConfigProbe probe;
    Step step;
    Failure failure;  // for End
  } cases[] = {
      {"present", {630, 0, true, Found::Regular}, Step::Read, {}},
      {"present through a link", {630, 0, true, Found::Regular, true}, Step::Read, {}},
      {"missing", {0, ENOENT, false, Found::Missing}, Step::WriteDefaultsThenRead, {}},
      {"empty", {0, 0, false, Found::Regular}, Step::WriteDefaultsThenRead, {}},
      {"empty and unreadable", {0, EACCES, false, Found::Regular}, Step::WriteDefaultsThenRead, {}},
      {"not to be looked at", {0, EACCES, false, Found::Unknown}, Step::WriteDefaultsThenRead, {}},
      {"empty with a second name", {0, 0, false, Found::Regular, false, false}, Step::WriteDefaultsThenRead, {}},
      {"a link to an empty file", {0, 0, false, Found::Regular, true}, Step::NoticeThenEnd,
       Failure::PathFileAccessError},
      {"a dangling link", {0, ENOENT, false, Found::DanglingLink, true}, Step::NoticeThenEnd,
       Failure::PathFileAccessError},
      {"a directory", {0, 0, false, Found::Directory}, Step::NoticeThenEnd, Failure::PathFileAccessError},
      {"a FIFO", {0, 0, false, Found::Fifo}, Step::NoticeThenEnd, Failure::PathFileAccessError},
      {"a device", {0, 0, false, Found::Device, true}, Step::NoticeThenEnd, Failure::PathFileAccessError},
      {"a socket", {0, ENXIO, false, Found::Socket}, Step::NoticeThenEnd, Failure::PathFileAccessError},
      {"a link not to be followed", {0, EACCES, false, Found::UntrustedLink, true}, Step::End,
       Failure::PathFileAccessError},
      {"settings that may not be read", {0, EACCES, true, Found::Regular}, Step::End, Failure::PathFileAccessError},
      {"settings and no descriptor free", {0, EMFILE, true, Found::Regular}, Step::End, Failure::TooManyFiles},
      {"settings on a failing device", {0, EIO, true, Found::Regular}, Step::End, Failure::DeviceIOError},
  };
  for (const Case& c : cases) {
    const ConfigDecision decision = DecideConfig(c.probe);
    EXPECT_EQ(decision.step, c.step) << c.what;
    if (c.step == Step::End || c.step == Step::NoticeThenEnd) {
      EXPECT_EQ(decision.failure, c.failure) << c.what;
    }
  }
}

// Reads every line the reader gives until it reports the end, then checks
// that one more read ends the run with "Input past end of file".
struct ReadResult {
  std::vector<std::string> lines;
  std::optional<Failure> failure;  // of a read before the end was reported
};

ReadResult ReadAllLinesOf(const std::string& path, bool skip_holes) {
  platform::File file = platform::Open(path.c_str(), O_RDONLY, platform::FileKind::Text);
  LineReader reader(file, skip_holes);
  ReadResult result;
  try {
    while (!reader.AtEnd()) result.lines.push_back(reader.ReadLine());
  } catch (const FatalFailure& failure) {
    result.failure = failure.failure;
    return result;
  }
  EXPECT_EQ(FailureOf([&] { reader.ReadLine(); }), Failure::InputPastEndOfFile) << "a read at the end returned";
  return result;
}

ReadResult ReadAllLines(const std::string& bytes) {
  TempDirectory dir;
  const std::string path = dir.Path("lines.txt");
  WriteFileBytes(path, bytes);
  return ReadAllLinesOf(path, false);
}

// Where the reader (skipping holes) says each line ends, the rest of the
// file begins: the bytes from there on, read alone, are the lines after it.
void ExpectOffsetsPartTheLines(const std::string& path, const std::vector<std::string>& lines) {
  platform::File file = platform::Open(path.c_str(), O_RDONLY, platform::FileKind::Text);
  const std::int64_t size = platform::SizeOf(file, platform::FileKind::Text);
  LineReader reader(file, true);
  for (std::size_t k = 0; k <= lines.size(); ++k) {
    if (k > 0) reader.ReadLine();
    const std::int64_t offset = reader.Offset();
    ASSERT_GE(offset, 0);
    ASSERT_LE(offset, size);
    std::string rest(static_cast<std::size_t>(size - offset), '\0');
    rest.resize(platform::ReadAt(file, rest.data(), rest.size(), offset, platform::FileKind::Text));
    const std::vector<std::string> after(lines.begin() + static_cast<std::ptrdiff_t>(k), lines.end());
    EXPECT_EQ(ReadAllLines(rest).lines, after) << "after line " << k << ", at " << offset;
  }
}

TEST(LineReader, SplitsLinesByTheProgramsRules) {
  using Lines = std::vector<std::string>;
  const std::string nul(1, '\0');
  struct Case {
    std::string bytes;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},                         // CR alone ends a line
      {"last", {"last"}},                             // no line end at the end
      {"a\r\n\r\n", {"a", ""}},
      {"\r\n", {""}},
      {"a\r\r\nb", {"a", "", "b"}},                   // a CR not followed by LF leaves the next byte
      {" x \r\n", {" x "}},                           // blanks are content
      {"\x03" "7\xC4\xCD\xFF\r\n", {"\x03" "7\xC4\xCD\xFF"}},
      {"a\nb\nc\n", {"a\nb\nc\n"}},                   // LF alone is content
      {"a\n\rb\r\n", {"a\n\rb"}},                     // a CR right after a stored LF is content
      {"a\n\r\r\nb", {"a\n\r", "b"}},                 // ... but only that one
      {"\n\r", {"\n\r"}},
      {"a" + nul + "b\r\n", {"ab"}},                  // zero bytes are dropped
      {"a\r\n" + nul, {"a", ""}},                    // ... but are not the end of the file
      {"a\n" + nul + "\rb", {"a\n\rb"}},              // a dropped zero does not part LF and CR
      {"ab\x1a" "cd\r\nef\r\n", {"ab"}},              // byte 26 is the end of the file
      {"a\r\x1a\n", {"a"}},
      {"\x1a", {}},
  };
  for (const Case& c : cases) {
    ReadResult result = ReadAllLines(c.bytes);
    EXPECT_EQ(result.failure, std::nullopt) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(result.lines, c.lines) << ::testing::PrintToString(c.bytes);
    TempDirectory dir;
    WriteFileBytes(dir.Path("lines.txt"), c.bytes);
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    ExpectOffsetsPartTheLines(dir.Path("lines.txt"), c.lines);
  }
}

TEST(LineReader, ReadsLinesAcrossItsBufferWhole) {
  // A CR LF split across two reads of the buffer, and a line many buffers long.
  const std::string at_edge(4095, 'x');
  const std::string long_line(300000, 'y');
  ReadResult result = ReadAllLines(at_edge + "\r\n" + long_line + "\r" + "z");
  EXPECT_EQ(result.failure, std::nullopt);
  EXPECT_EQ(result.lines, (std::vector<std::string>{at_edge, long_line, "z"}));
}

TEST(LineReader, RefusesALineLongerThanTheTextMemory) {
  const std::string largest(platform::kMaxTextBytes, 'q');
  ReadResult fits = ReadAllLines(largest + "\r\n");
  EXPECT_EQ(fits.failure, std::nullopt);
  ASSERT_EQ(fits.lines.size(), 1u);
  EXPECT_EQ(fits.lines[0].size(), platform::kMaxTextBytes);

  EXPECT_EQ(ReadAllLines(largest + "q\r\n").failure, Failure::OutOfStringSpace);
}

// A file of `pieces`, piece i at offset i MiB, with holes between them (an
// empty piece is all hole) and, when `trailing_hole`, up to the end of the
// last MiB. False when the file system keeps no holes.
bool WriteSparse(const std::string& path, const std::vector<std::string>& pieces, bool trailing_hole) {
  constexpr off_t kStep = off_t{1} << 20;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  off_t offset = 0;
  for (const std::string& piece : pieces) {
    if (!piece.empty() && ::pwrite(fd, piece.data(), piece.size(), offset) != static_cast<ssize_t>(piece.size())) {
      ::close(fd);
      return false;
    }
    offset += kStep;
  }
  if (trailing_hole || pieces.back().empty()) static_cast<void>(::ftruncate(fd, offset));
  struct stat info {};
  const bool holes = ::fstat(fd, &info) == 0 && info.st_blocks * 512 < info.st_size;
  ::close(fd);
  return holes;
}

// Holes read as zero bytes, which the reader drops; skipping them gives the
// same lines, also where a hole parts a CR from its LF (a CR, zeros and a
// LF are two line ends' worth: the LF is content) or stands between the
// last line and the end (one more, empty, line).
TEST(LineReader, SkippingHolesGivesTheLinesThatReadingTheirZeroBytesGives) {
  using Lines = std::vector<std::string>;
  const std::string past_buffer(5000, 'y');
  struct Case {
    std::vector<std::string> pieces;
    bool trailing_hole;
    Lines lines;
  } cases[] = {
      {{"A\r", "\nB\r\n"}, false, {"A", "\nB"}},
      {{"", "a\r\n"}, false, {"a"}},
      {{"Hea", "der\r\nx\r\n"}, false, {"Header", "x"}},
      {{"1\r\n2\r\n3\r\n4\r\n5\r\n"}, true, {"1", "2", "3", "4", "5", ""}},
      {{"x\n", "\rb"}, false, {"x\n\rb"}},
      {{"a\r\n", "\x1a" "b\r\n"}, false, {"a", ""}},
      {{past_buffer + "\r", "\n"}, true, {past_buffer, "\n"}},
      {{"", "", ""}, true, {""}},
  };
  for (const Case& c : cases) {
    const std::string label = ::testing::PrintToString(c.pieces) + (c.trailing_hole ? " and a hole" : "");
    TempDirectory dir;
    const std::string path = dir.Path("sparse.txt");
    if (!WriteSparse(path, c.pieces, c.trailing_hole)) GTEST_SKIP() << "the file system here keeps no holes";
    const ReadResult read = ReadAllLinesOf(path, false);
    const ReadResult skipped = ReadAllLinesOf(path, true);
    EXPECT_EQ(read.failure, std::nullopt) << label;
    EXPECT_EQ(read.lines, c.lines) << label;
    EXPECT_EQ(skipped.failure, std::nullopt) << label;
    EXPECT_EQ(skipped.lines, c.lines) << label;
    SCOPED_TRACE(label);
    ExpectOffsetsPartTheLines(path, c.lines);
  }
}

TEST(LineReader, AHugeSparseFileEndsAtOnce) {
  TempDirectory dir;
  const std::string path = dir.Path("sparse.txt");
  WriteFileBytes(path, "first\r\n");
  ASSERT_EQ(::truncate(path.c_str(), std::int64_t{20} << 30), 0);
  const auto start = std::chrono::steady_clock::now();
  const ReadResult result = ReadAllLinesOf(path, true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(result.failure, std::nullopt);
  EXPECT_EQ(result.lines, (std::vector<std::string>{"first", ""}));
}

class ConfigFileTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.Path("QUIPWELL.CFG"); }

  // LoadConfig on the file, giving the failure it ended with, if any.
  std::optional<Failure> Load(ConfigLines& config) const {
    try {
      LoadConfig(config, Path().c_str());
    } catch (const FatalFailure& failure) {
      return failure.failure;
    }
    return std::nullopt;
  }

  static std::string Basename() { return "QUIPWELL.CFG"; }

  // The names in the directory, temporary files included, sorted.
  std::vector<std::string> NamesInDirectory() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDirectory dir_;
};

TEST_F(ConfigFileTest, LoadsTheFirstSixLinesAsTheyAre) {
  WriteFileBytes(Path(), "  Head one  \r\n\r\nbar\x03" "3\r\nfoot\rU\r\nlast\r\nnever read\r\n\x1a");
  ConfigLines config;
  ASSERT_EQ(Load(config), std::nullopt);
  EXPECT_EQ(config.HeaderLine1, "  Head one  ");
  EXPECT_EQ(config.HeaderLine2, "");
  EXPECT_EQ(config.HeaderBar, "bar\x03" "3");
  EXPECT_EQ(config.FooterBar, "foot");
  EXPECT_EQ(config.ThoughtColor, "U");
  EXPECT_EQ(config.TrailerColor, "last");

  WriteFileBytes(Path(), "1\r\n2\r\n3\r\n4\r\n5\r\n6");  // six lines, the last unended
  ASSERT_EQ(Load(config), std::nullopt);
  EXPECT_EQ(config.TrailerColor, "6");
}

TEST_F(ConfigFileTest, EndsTheRunWhenFewerThanSixLinesCanBeRead) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"five lines", "1\r\n2\r\n3\r\n4\r\n5\r\n"},
      {"lines ended by LF alone", "1\n2\n3\n4\n5\n6\n7\n"},
      {"byte 26 inside line 3", "1\r\n2\r\n3\x1a" "3\r\n4\r\n5\r\n6\r\n"},
  };
  for (const Case& c : cases) {
    WriteFileBytes(Path(), c.bytes);
    ConfigLines config;
    EXPECT_EQ(Load(config), Failure::InputPastEndOfFile) << c.what;
  }
}

TEST_F(ConfigFileTest, ReportsAFileThatCannotBeOpenedForReading) {
  ConfigLines config;
  EXPECT_EQ(Load(config), Failure::FileNotFound);
  ASSERT_EQ(mkdir(Path().c_str(), 0755), 0);
  EXPECT_EQ(Load(config), Failure::PathFileAccessError);
}

TEST_F(ConfigFileTest, WritesTheDefaultsUnderItsNotice) {
  WriteFileBytes(Path(), std::string(5000, 'o'));  // older, longer content goes
  console::ScriptedConsole console;
  console.SetColor(4, 1);
  WriteDefaultConfig(console, Path().c_str());

  EXPECT_EQ(ReadFileBytes(Path()), kDefaultFile);
  const console::ScreenModel& screen = console.Screen();
  const std::string notice = "Configuration File Not Found...Initializing the deafult...";
  EXPECT_EQ(screen.RowText(13), notice + std::string(80 - notice.size(), ' '));
  EXPECT_EQ(screen.At(13, 1).foreground, 31);
  EXPECT_EQ(screen.At(13, 1).background, 1);  // background left as it was
  EXPECT_EQ(screen.RowText(12), std::string(80, ' '));
  EXPECT_EQ(screen.CursorRow(), 14);
  EXPECT_EQ(screen.CursorColumn(), 1);
  EXPECT_EQ(screen.Foreground(), 7);
  // Sent to the terminal before the file is written, not only at the end.
  EXPECT_GE(console.Flushes(), 1);

  ConfigLines config;
  ASSERT_EQ(Load(config), std::nullopt);
  EXPECT_EQ(config.HeaderLine1, "\x03" "2And Now...");
  EXPECT_EQ(config.HeaderLine2, "\x03" "2Deep Thoughts - By Tamberlow");
  EXPECT_EQ(config.HeaderBar, kBar);
  EXPECT_EQ(config.FooterBar, kBar);
  EXPECT_EQ(config.ThoughtColor, "U");
  EXPECT_EQ(config.TrailerColor, "2");
}

TEST_F(ConfigFileTest, ReportsADefaultFileThatCannotBeWritten) {
  ASSERT_EQ(mkdir(Path().c_str(), 0755), 0);
  console::ScriptedConsole console;
  EXPECT_EQ(FailureOf([&] { WriteDefaultConfig(console, Path().c_str()); }), Failure::PathFileAccessError)
      << "wrote over a directory";
}

// A file-size limit stands for the full disk; the program ignores SIGXFSZ.
// A new file is written whole under another name first, so a full disk
// leaves neither it nor the temporary file; an empty file that was there is
// written in place and keeps what fitted.
TEST_F(ConfigFileTest, ReportsDiskFullAndLeavesNoPartialNewFile) {
  const std::string path = Path();
  for (const DefaultsInto into : {DefaultsInto::NewFile, DefaultsInto::PresentFile}) {
    const bool in_place = into == DefaultsInto::PresentFile;
    SCOPED_TRACE(in_place ? "present empty file" : "new file");
    std::remove(path.c_str());
    if (in_place) WriteFileBytes(path, "");
    auto outcome = quipwell::testing::RunInChild([&] {
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{100, 100};
      setrlimit(RLIMIT_FSIZE, &limit);
      console::ScriptedConsole console;
      WriteDefaultConfig(console, path.c_str(), into);
    });
    EXPECT_EQ(outcome.failure, Failure::DiskFull);
    if (in_place) {
      EXPECT_EQ(ReadFileBytes(path), kDefaultFile.substr(0, 100));
    } else {
      EXPECT_FALSE(std::filesystem::exists(path));
    }
    EXPECT_EQ(NamesInDirectory(), (std::vector<std::string>(in_place ? 1 : 0, Basename())));
  }
}

// A new file gets its name only whole, and never over a file that another
// program put at the name meanwhile: that one is kept, and no temporary is
// left either way. Its mode is what a plain create gives.
TEST_F(ConfigFileTest, ANewDefaultFileIsNamedWholeAndNeverReplacesAnother) {
  console::ScriptedConsole console;
  const mode_t old_mask = umask(027);
  EXPECT_TRUE(WriteDefaultConfig(console, Path().c_str(), DefaultsInto::NewFile));
  umask(old_mask);
  EXPECT_EQ(ReadFileBytes(Path()), kDefaultFile);
  struct stat info {};
  ASSERT_EQ(stat(Path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(info.st_nlink, 1u);
  EXPECT_EQ(NamesInDirectory(), std::vector<std::string>{Basename()});

  WriteFileBytes(Path(), "theirs");
  EXPECT_FALSE(WriteDefaultConfig(console, Path().c_str(), DefaultsInto::NewFile));
  EXPECT_EQ(ReadFileBytes(Path()), "theirs");
  EXPECT_EQ(NamesInDirectory(), std::vector<std::string>{Basename()});
  EXPECT_GE(console.Flushes(), 2) << "the notice is shown each time";
}

}  // namespace
}  // namespace quipwell::config
