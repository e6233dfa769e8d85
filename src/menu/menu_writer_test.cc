/*
 * Checks the menu writer at two levels: the text helpers CenterPad, CenterMenuLine and NumText on
 * their own, and MakeMenu as a whole. A MakeMenu test first puts a data file in the current
 * directory, then opens it and hands it over with a configuration and a scripted console. Results
 * are read back from the menu file, compared with golden files where the exact bytes matter, and
 * taken from the console's screen model. Cases that change process-wide state, such as limits,
 * umask, user or mounts, run in a child process, and the parent judges its outcome. Several of
 * these need root and are skipped without it.
 */
#include "menu/menu_writer.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "store/thought_store.h"
#include "support/child_process.h"
#include "support/failure_of.h"
#include "support/scripted_console.h"
#include "support/temp_directory.h"

namespace quipwell::menu {
namespace {

using console::ScreenModel;
using console::ScriptedConsole;
using config::ConfigLines;
using config::DefaultConfig;
using store::ThoughtRecord;
using testing::ChildOutcome;
using testing::EnterTempDirectory;
using testing::ReadFileBytes;
using testing::RunInChild;
using testing::WriteFileBytes;

// Resolved from this source's own path, because the tests read and write their working files under
// relative names in the current directory.
std::string GoldenFile(const std::string& name) {
  const auto here = std::filesystem::path(__FILE__).parent_path();
  return ReadFileBytes((here / "../../tests/menu/golden" / name).string());
}

ThoughtRecord Record(const std::vector<std::string>& lines) {
  ThoughtRecord record;
  for (int k = 1; k <= store::kLinesPerRecord; ++k) {
    // Record lines count from 1 and the vector from 0, hence k - 1. The size test comes first, so
    // the vector is not indexed past its end.
    store::SetLine(record, k, static_cast<std::size_t>(k) <= lines.size() ? lines[static_cast<std::size_t>(k - 1)] : "");
  }
  return record;
}

// Emptying the file first makes each call start a new collection; AppendRecord alone would add to
// what an earlier call left. File order is list order, so the first element becomes record 1.
void WriteThoughts(const std::vector<ThoughtRecord>& records) {
  WriteFileBytes(store::kThoughtFileName, "");
  for (const ThoughtRecord& record : records) store::AppendRecord(record);
}

// The numbered record that says which it is, for runs whose pick is not known.
ThoughtRecord Numbered(int n) { return Record({"Thought number " + std::to_string(n), "ends here"}); }

using quipwell::testing::FailureOf;

// Names of their own that a menu was written under and not renamed.
std::vector<std::string> NamesOfTheirOwn() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    const std::string name = entry.path().filename().string();
    // The final dot is part of the prefix: what follows it is a process id, as the test of a
    // killed run shows. The menu's real name does not match.
    if (name.starts_with(".QUIPWELL.MNU.")) names.push_back(name);
  }
  return names;
}

// Uses lstat, so a symbolic link would be described itself and not its target. The call's result
// is not reported, so the name has to exist for the fields to mean anything.
struct stat StatOf(const char* name) {
  struct stat info {};
  ::lstat(name, &info);
  return info;
}

// GoogleTest builds a new fixture for each test, so no data file, menu or screen content carries
// over from one to the next.
class MenuWriterTest : public ::testing::Test {
 protected:
  // Needs WriteThoughts to have run, since the data file is opened here. Returns the menu's bytes
  // as they are on disk, with line ends unconverted.
  std::string RunMakeMenu(const ConfigLines& config) {
    MakeMenu(console_, config, store::OpenThoughtFile());
    return ReadFileBytes(kMenuFileName);
  }

  EnterTempDirectory directory_;
  ScriptedConsole console_;
};

TEST(CenterPadTest, LeavesTheTextOneColumnLeftOfCentre) {
  // The table follows (78 - length) / 2, rounded down and not below 0. A length of 49 gives 29 / 2
  // = 14; 77 gives 1 / 2 = 0; from 78 on there is nothing left to share out.
  const std::pair<std::size_t, int> cases[] = {{0, 39},  {1, 38}, {2, 38}, {12, 33}, {40, 19}, {49, 14}, {72, 3},
                                               {76, 1},  {77, 0}, {78, 0}, {79, 0},  {80, 0},  {100, 0}};
  for (const auto& [length, pad] : cases) EXPECT_EQ(CenterPad(length), pad) << length;
}

TEST(CenterPadTest, MenuLinesAreNeverCutAndEndInCrLf) {
  std::string out;
  CenterMenuLine(out, "");
  // The literal is split because a hex escape swallows every hex digit after it. U is not one, but
  // the colour digits 5, 7 and 1 in the headers further down are, and "\x035" would become a
  // single character.
  CenterMenuLine(out, "\x03" "UHello");
  CenterMenuLine(out, std::string(100, 'w'));
  // The heart byte and its colour count towards the length although they are codes: "\x03UHello"
  // is 7 bytes, so (78 - 7) / 2 = 35 blanks. Empty text still gets its 39, and 100 bytes get none
  // and stay whole.
  EXPECT_EQ(out, std::string(39, ' ') + "\r\n" + std::string(35, ' ') + "\x03" "UHello\r\n" + std::string(100, 'w') + "\r\n");
}

TEST(NumTextTest, GivesTheDigitsAlone) {
  // Values beyond 16 bits must not wrap, and a sign is dropped: -56 gives "56".
  const std::pair<std::int64_t, std::string> cases[] = {
      {1, "1"}, {7, "7"}, {1234, "1234"}, {32'767, "32767"}, {40'000, "40000"}, {1'000'000, "1000000"}, {-56, "56"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(NumText(n), text) << n;
}

// Fixtures chosen to break centring, trimming and heart codes; the expected
// files were worked out by hand from the layout rules.
TEST_F(MenuWriterTest, DefaultConfigurationGivesTheGoldenMenu) {
  // With a single record on file the pick cannot vary, so the output can be compared byte for byte
  // at whatever time the test runs.
  WriteThoughts({Record({"I told my modem a joke.", "It just hung up on me."})});
  EXPECT_EQ(RunMakeMenu(DefaultConfig()), GoldenFile("default.mnu"));
}

TEST_F(MenuWriterTest, RaggedConfigurationAndThoughtGiveTheGoldenMenu) {
  // Headers with blanks around them, a blank-only header, a bar wider than
  // the screen, a colour with a blank in front, a trailer colour with a
  // byte above 7Fh; thought lines with gaps, blanks around them, the full
  // width of 70 bytes and a tab.
  const ConfigLines config{"   \x03" "5Welcome, caller!   ", "     ", "\x03" "7" + std::string(98, '='), "  -*-  ", " u",
                           "b\x82"};
  WriteThoughts({Record({"", "  Hello  ", "", "A line of the full seventy bytes, as records from outside may hold it.",
                         "", "a\tb Odd!"})});
  EXPECT_EQ(RunMakeMenu(config), GoldenFile("ragged.mnu"));
}

// The two header lengths lie on either side of the last padding step: CenterPad gives 0 for 77
// bytes and 1 for 76.
TEST_F(MenuWriterTest, BlankThoughtGivesTheTenFixedLines) {
  // Header lines of 77 and 76 bytes, empty bars, an empty trailer colour.
  const ConfigLines config{"\x03" "1" + std::string(75, 'L'), "\x03" "1" + std::string(74, 'M'), "", "", "x", ""};
  WriteThoughts({Record({})});
  const std::string menu = RunMakeMenu(config);
  EXPECT_EQ(menu, GoldenFile("blank_thought.mnu"));
  std::size_t lines = 0;
  // Resumes two bytes on, past the pair just found; starting again at the same place would find it
  // for ever.
  for (std::size_t at = menu.find("\r\n"); at != std::string::npos; at = menu.find("\r\n", at + 2)) ++lines;
  EXPECT_EQ(lines, 10u);
}

TEST_F(MenuWriterTest, SummaryShowsCountAndPickInTheirColours) {
  std::vector<ThoughtRecord> records;
  for (int n = 1; n <= 1234; ++n) records.push_back(Numbered(n));
  WriteThoughts(records);
  const std::string menu = RunMakeMenu(DefaultConfig());

  const ScreenModel& screen = console_.Screen();
  // Drops the blanks at the right. On a blank row find_last_not_of returns npos, and npos + 1
  // wraps to 0, which gives an empty string.
  const auto row = [&](int r) {
    std::string text = screen.RowText(r);
    return text.substr(0, text.find_last_not_of(' ') + 1);
  };
  // 49 bytes of text give (78 - 49) / 2 = 14 blanks; the 42 bytes of the next row give 18.
  EXPECT_EQ(row(10), std::string(14, ' ') + "Quipwell - Deep Thoughts By Tamberlow for Zolvana");
  EXPECT_EQ(row(11), std::string(18, ' ') + "Linux Edition - A Thought For Every Caller");
  EXPECT_EQ(row(12), "");
  // "Number of Thoughts Found: 1234" is 30 bytes: 24 spaces.
  EXPECT_EQ(row(13), std::string(24, ' ') + "Number of Thoughts Found: 1234");
  const std::string pick_line = row(14);
  const std::string label = "Thought Picked:           ";
  const std::size_t at = pick_line.find(label);
  // Must stop the test here: with npos, the offset computed for the digits below would wrap round
  // and point at unrelated text.
  ASSERT_NE(at, std::string::npos) << pick_line;
  const std::string digits = pick_line.substr(at + label.size());
  // The label's index equals the number of blanks before it. The pick changes from run to run and
  // its digits count in the centring, so the expected pad is computed from the digits found.
  EXPECT_EQ(static_cast<int>(at), CenterPad(label.size() + digits.size()));
  const int pick = std::stoi(digits);
  EXPECT_GE(pick, 1);
  EXPECT_LE(pick, 1234);
  // The menu shows the record that the summary names.
  EXPECT_NE(menu.find("\x03" "UThought number " + digits + "\r\n"), std::string::npos) << menu;

  // Each line is printed, centring blanks included, in its colour; the
  // rest of the screen is cleared and blank.
  const int colours[] = {12, 15, 15, 9, 9};
  for (int r = 1; r <= 25; ++r) {
    const bool summary = r >= 10 && r <= 14;
    if (!summary) {
      EXPECT_EQ(row(r), "") << "row " << r;
    }
    // Row 12 is an empty line, yet its 39 centring blanks were printed in colour. row() trims them
    // away, so their number is given here. Row 13 needs no such help: 24 blanks and 30 bytes make
    // 54 coloured cells.
    const std::size_t printed = !summary ? 0 : r == 12 ? 39 : row(r).size();
    for (int c = 1; c <= 80; ++c) {
      // colours is indexed only when the column lies in the printed part, which is empty outside
      // rows 10 to 14, so r - 10 stays within 0 to 4.
      const int expected = static_cast<std::size_t>(c) <= printed ? colours[r - 10] : 7;
      EXPECT_EQ(screen.At(r, c).foreground, expected) << r << "," << c;
      EXPECT_EQ(screen.At(r, c).background, 0) << r << "," << c;
    }
  }
  // The line end after the pick leaves the cursor at the start of the next row, with the last
  // colour still set.
  EXPECT_EQ(screen.CursorRow(), 15);
  EXPECT_EQ(screen.CursorColumn(), 1);
  EXPECT_EQ(screen.Foreground(), 9);
  EXPECT_EQ(screen.Background(), 0);
}

TEST_F(MenuWriterTest, LessThanOneRecordLeavesAnEmptyMenuAndTheConsoleUntouched) {
  for (std::size_t size : {1u, 629u}) {
    WriteFileBytes(store::kThoughtFileName, std::string(size, 'q'));
    // An old menu is put there so that an empty result proves it was emptied; without one, a run
    // that did nothing could look much the same.
    WriteFileBytes(kMenuFileName, "an old menu\r\n");
    ScriptedConsole console;
    // The cursor is moved before the copy is taken, so the comparison is with a state that differs
    // from a new console's.
    console.Locate(3, 7);
    const ScreenModel before = console.Screen();
    MakeMenu(console, DefaultConfig(), store::OpenThoughtFile());
    EXPECT_EQ(ReadFileBytes(kMenuFileName), "") << size;
    EXPECT_TRUE(console.Screen() == before) << size;
  }
}

TEST_F(MenuWriterTest, AHeartCodedLineBeyondTheTextMemoryIsOutOfStringSpace) {
  WriteThoughts({Record({"x"})});
  const ConfigLines config = DefaultConfig();
  // Heart byte, colour and the thought "x" fill the text memory exactly.
  ConfigLines fits = config;
  fits.ThoughtColor = std::string(platform::kMaxTextBytes - 2, 'c');
  MakeMenu(console_, fits, store::OpenThoughtFile());
  // The colour comes out in upper case, so 'c' is expected as 'C'. The line is far too long for
  // any padding, and its CR LF comes on top of the kMaxTextBytes.
  const std::string line = "\x03" + std::string(platform::kMaxTextBytes - 2, 'C') + "x\r\n";
  const std::string whole = ReadFileBytes(kMenuFileName);
  EXPECT_NE(whole.find(line), std::string::npos);

  // A colour that fits by itself but not with the heart byte and the text.
  for (std::string ConfigLines::*color : {&ConfigLines::ThoughtColor, &ConfigLines::TrailerColor}) {
    ConfigLines wide = config;
    // wide is a fresh copy in each pass, so just one of the two colours is oversized at a time.
    wide.*color = std::string(platform::kMaxTextBytes, 'c');
    ScriptedConsole console;
    EXPECT_EQ(FailureOf([&] { MakeMenu(console, wide, store::OpenThoughtFile()); }), Failure::OutOfStringSpace);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two very long texts.
    EXPECT_TRUE(ReadFileBytes(kMenuFileName) == whole) << "the old menu stays";
    EXPECT_EQ(NamesOfTheirOwn(), std::vector<std::string>());
  }
}

TEST_F(MenuWriterTest, ADataFileRemovedAfterItWasOpenedIsStillRead) {
  WriteThoughts({Record({"I told my modem a joke.", "It just hung up on me."})});
  store::ThoughtFile thoughts = store::OpenThoughtFile();
  // On POSIX, removing a name leaves an already open file readable until its last descriptor is
  // closed. The access check at the end shows that the name was not created again.
  ASSERT_EQ(::unlink(store::kThoughtFileName), 0);
  MakeMenu(console_, DefaultConfig(), std::move(thoughts));
  EXPECT_EQ(ReadFileBytes(kMenuFileName), GoldenFile("default.mnu"));
  EXPECT_EQ(::access(store::kThoughtFileName, F_OK), -1) << "the data file was made anew";
}

TEST_F(MenuWriterTest, AnOldMenuIsReplacedWhole) {
  WriteThoughts({Record({"Short."})});
  // A long run of one letter that the new menu does not contain: if the new text were written over
  // the old without cutting it, the tail would show.
  WriteFileBytes(kMenuFileName, std::string(5000, 'z'));
  const std::string menu = RunMakeMenu(DefaultConfig());
  EXPECT_EQ(menu.find('z'), std::string::npos);
  EXPECT_EQ(menu.substr(menu.size() - 2), "\r\n");
}

TEST_F(MenuWriterTest, AnEmptyMenuIsKeptAndWrittenFromItsStart) {
  WriteThoughts({Record({"I told my modem a joke.", "It just hung up on me."})});
  WriteFileBytes(kMenuFileName, "");
  struct stat before {};
  ASSERT_EQ(::stat(kMenuFileName, &before), 0);
  const std::string menu = RunMakeMenu(DefaultConfig());
  struct stat after {};
  ASSERT_EQ(::stat(kMenuFileName, &after), 0);
  // The same inode means that the file itself was filled, not replaced by another one renamed over
  // it.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(menu, GoldenFile("default.mnu"));
}

TEST_F(MenuWriterTest, AFailedWriteLeavesTheOldMenuOrAnEmptyOne) {
  const ConfigLines config = DefaultConfig();
  WriteThoughts({Record({"x"})});
  struct Case {
    const char* what;
    bool old_menu;       // a whole old menu is there (else an empty one)
  };
  for (const Case& c : {Case{"an old menu stays whole, under both its names", true},
                        Case{"an empty menu written in place is cut back to empty", false}}) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(kMenuFileName, c.old_menu ? "the old menu\r\n" : "");
    ::unlink("HOST.MNU");
    // link fails if the second name exists, so the one from an earlier pass is removed above. That
    // also keeps the empty menu of the second pass from sharing its file with it.
    if (c.old_menu) {
      ASSERT_EQ(::link(kMenuFileName, "HOST.MNU"), 0);
    }
    const ino_t inode = StatOf(kMenuFileName).st_ino;
    // The limit and the signal setting belong to the process, so they are confined to a child.
    // With SIGXFSZ ignored, a write past the limit returns an error instead of killing the
    // process.
    const ChildOutcome outcome = RunInChild([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      // 100 bytes is less than a menu needs, so writing fails part way. The data file is written
      // before, in the parent, where the limit does not apply.
      const rlimit limit{100, 100};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw 0;
      ScriptedConsole console;
      MakeMenu(console, config, store::OpenThoughtFile());
    });
    EXPECT_EQ(outcome.failure, Failure::DiskFull);
    EXPECT_EQ(ReadFileBytes(kMenuFileName), c.old_menu ? "the old menu\r\n" : "");
    // Holds for both cases: the old menu was not replaced by a partial one, and the empty menu was
    // cut back in place.
    EXPECT_EQ(StatOf(kMenuFileName).st_ino, inode);
    if (c.old_menu) {
      EXPECT_EQ(ReadFileBytes("HOST.MNU"), "the old menu\r\n");
    }
    EXPECT_EQ(NamesOfTheirOwn(), std::vector<std::string>());
  }
  // Written whole, the new menu takes the name; the second name keeps the
  // old one, as it did when the old menu was deleted.
  WriteFileBytes(kMenuFileName, "the old menu\r\n");
  ::unlink("HOST.MNU");
  ASSERT_EQ(::link(kMenuFileName, "HOST.MNU"), 0);
  EXPECT_EQ(RunMakeMenu(config).find("the old menu"), std::string::npos);
  EXPECT_EQ(ReadFileBytes("HOST.MNU"), "the old menu\r\n");
}

TEST_F(MenuWriterTest, TheNewMenuKeepsTheOldOnesOwnerAndGroupAndItsOwnersWriteBit) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root to give the old menu another owner and group";
  WriteThoughts({Record({"x"})});
  const ConfigLines config = DefaultConfig();
  struct Case {
    const char* what;
    bool old_menu;
    mode_t umask;
    mode_t mode;  // of the new menu
  };
  // New modes come from 0666 less the umask, with the owner's write bit added: 002 gives 0664, 077
  // gives 0600, 027 gives 0640. 0222 alone would leave 0444, and the added 0200 makes it 0644.
  const Case cases[] = {
      {"the board's menu, under the board's umask", true, 002, 0664},
      {"the board's menu, under a strict umask", true, 077, 0600},
      {"no old menu: what the umask leaves", false, 027, 0640},
      {"no old menu: the owner's write bit whatever the umask", false, 0222, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(kMenuFileName);
    if (c.old_menu) {
      WriteFileBytes(kMenuFileName, "old\r\n");
      // Ids other than root's, so a new menu that merely took the ids of the running process would
      // fail the checks below.
      ASSERT_EQ(::chown(kMenuFileName, 65534, 65534), 0);
    }
    const ChildOutcome outcome = RunInChild([&] {
      ::umask(c.umask);
      ScriptedConsole console;
      MakeMenu(console, config, store::OpenThoughtFile());
    });
    EXPECT_TRUE(outcome.returned);
    const struct stat made = StatOf(kMenuFileName);
    // The mask removes the file type from st_mode and keeps the permission, set-id and sticky
    // bits.
    EXPECT_EQ(made.st_mode & 07777, c.mode);
    if (c.old_menu) {
      EXPECT_EQ(made.st_uid, 65534u);
      EXPECT_EQ(made.st_gid, 65534u);
    }
    EXPECT_NE(ReadFileBytes(kMenuFileName), "old\r\n");
  }
}

TEST_F(MenuWriterTest, ANameOfItsOwnLeftByAKilledRunOfTheSameIdIsTakenOver) {
  WriteThoughts({Record({"I told my modem a joke.", "It just hung up on me."})});
  WriteFileBytes(kMenuFileName, "old\r\n");
  const ConfigLines config = DefaultConfig();
  // The leftover has to be made inside the child: its name ends in the process id, and MakeMenu
  // must run under that same id to meet it.
  const ChildOutcome outcome = RunInChild([&] {
    const std::string own = ".QUIPWELL.MNU." + std::to_string(::getpid());
    WriteFileBytes(own, "a half menu");
    ScriptedConsole console;
    MakeMenu(console, config, store::OpenThoughtFile());
  });
  EXPECT_TRUE(outcome.returned);
  EXPECT_EQ(ReadFileBytes(kMenuFileName), GoldenFile("default.mnu"));
  EXPECT_EQ(NamesOfTheirOwn(), std::vector<std::string>());
}

TEST_F(MenuWriterTest, ADirectoryNamedLikeTheMenuIsRefused) {
  WriteThoughts({Record({"x"})});
  ASSERT_EQ(::mkdir(kMenuFileName, 0755), 0);
  EXPECT_EQ(FailureOf([&] { MakeMenu(console_, DefaultConfig(), store::OpenThoughtFile()); }),
            Failure::PathFileAccessError);
}

TEST_F(MenuWriterTest, AMenuThatCannotBeDeletedIsRefused) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  WriteThoughts({Record({"x"})});
  const ConfigLines config = DefaultConfig();
  WriteFileBytes(kMenuFileName, "old\r\n");
  // The directory belongs to root and is not writable for nobody.
  ASSERT_EQ(::chmod(".", 0755), 0);
  const ChildOutcome outcome = RunInChild([&] {
    // Done in the child because a process that has given up root cannot be relied on to get it
    // back, and the later checks and cleanup run in the parent.
    if (!testing::DropToNobody()) throw 0;
    ScriptedConsole console;
    MakeMenu(console, config, store::OpenThoughtFile());
  });
  EXPECT_EQ(outcome.failure, Failure::PathFileAccessError);
  EXPECT_EQ(ReadFileBytes(kMenuFileName), "old\r\n");
}

TEST_F(MenuWriterTest, AReadOnlyMenuIsNotDeleted) {
  WriteThoughts({Record({"x"})});
  WriteFileBytes(kMenuFileName, "frozen\r\n");
  // Root passes ordinary permission checks, so the refusal has to come from looking at the mode
  // bits themselves.
  ASSERT_EQ(::chmod(kMenuFileName, 0444), 0);
  // Even for root, who may delete anything in a writable directory.
  EXPECT_EQ(FailureOf([&] { MakeMenu(console_, DefaultConfig(), store::OpenThoughtFile()); }),
            Failure::PathFileAccessError);
  EXPECT_EQ(ReadFileBytes(kMenuFileName), "frozen\r\n");
  EXPECT_EQ(console_.Screen(), ScriptedConsole().Screen()) << "nothing is shown before the refusal";
}

TEST_F(MenuWriterTest, AReadOnlyFileSystemIsPermissionDenied) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root for a private mount namespace";
  const ConfigLines config = DefaultConfig();
  const std::string here = directory_.path();
  for (bool old_menu : {false, true}) {
    const ChildOutcome outcome = RunInChild([&] {
      // The chdir after mounting is needed: the working directory still refers to the directory
      // underneath the mount until the path is entered again.
      if (!testing::MountTmpfs(here.c_str(), 1 << 20) || ::chdir(here.c_str()) != 0) throw 0;
      // The new file system starts empty, so the data file, and the old menu if wanted, are
      // written here, before it turns read-only.
      WriteThoughts({Record({"x"})});
      if (old_menu) WriteFileBytes(kMenuFileName, "old\r\n");
      if (!testing::RemountReadOnly(here.c_str())) throw 0;
      ScriptedConsole console;
      MakeMenu(console, config, store::OpenThoughtFile());
    });
    EXPECT_EQ(outcome.failure, Failure::PermissionDenied) << (old_menu ? "with" : "without") << " an old menu";
  }
}

TEST_F(MenuWriterTest, AFullDiskWhileWritingIsDiskFull) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root for a private mount namespace";
  const ConfigLines config = DefaultConfig();
  const std::string here = directory_.path();
  const ChildOutcome outcome = RunInChild([&] {
    // Two pages: the data file takes the first, the menu gets the second,
    // which a menu of over 4 KiB overflows.
    if (!testing::MountTmpfs(here.c_str(), 8192) || ::chdir(here.c_str()) != 0) throw 0;
    WriteThoughts({Record({"x"})});
    ConfigLines wide = config;
    // CenterPad(5000) is 0 and lines are not cut, so this header alone takes 5002 bytes with its
    // line end, more than the 4096 of one page.
    wide.HeaderLine1 = std::string(5000, 'w');
    ScriptedConsole console;
    MakeMenu(console, wide, store::OpenThoughtFile());
  });
  EXPECT_EQ(outcome.failure, Failure::DiskFull);
}

}  // namespace
}  // namespace quipwell::menu
