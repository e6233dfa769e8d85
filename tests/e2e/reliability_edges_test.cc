// Files that are not what their names promise: every kind of link and
// special file at each of the three names, met by a normal run, an ADD start
// and the quipdat commands, on the real binaries. For each: the ending, and
// that nothing outside the board's directory was created or written.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/pty_harness.h"
#include "e2e/reliability_faults.h"
#include "platform/writers_lock.h"

namespace quipwell::e2e::reliability {
namespace {

enum class Kind { Empty, OwnLink, LinkToEmpty, Dangling, LinkToNull, Fifo, Device, Socket, Directory, ForeignLink };

struct KindInfo {
  Kind kind;
  const char* what;
  bool needs_root;
};

const KindInfo kKinds[] = {
    {Kind::Empty, "an empty regular file", false},
    {Kind::OwnLink, "a link of ours to a file with content", false},
    {Kind::LinkToEmpty, "a link to an empty file", false},
    {Kind::Dangling, "a dangling link", false},
    {Kind::LinkToNull, "a link to /dev/null", false},
    {Kind::Fifo, "a FIFO", false},
    {Kind::Device, "a character device", true},
    {Kind::Socket, "a socket", false},
    {Kind::Directory, "a directory", false},
    {Kind::ForeignLink, "a link owned by another user", true},
};

const std::string kAbortLine = "QUIPWELL.DAT Not Found! Aborting!\n";
const std::string kOldMenu = "An old menu\r\n";

// A board directory with the usual files, one name replaced by `kind`, and
// the files its links point to in a directory of their own.
class Board {
 public:
  Board(Kind kind, const std::string& name) : name_(name) {
    dir_.Write("QUIPWELL.CFG", kSixLineConfig);
    dir_.Write("QUIPWELL.DAT", Records(3));
    dir_.Write("QUIPWELL.MNU", kOldMenu);
    const std::string content = name == "QUIPWELL.CFG"   ? kSixLineConfig
                                : name == "QUIPWELL.DAT" ? Records(2, "Linked")
                                                         : kOldMenu;
    outside_.Write("target", content);
    outside_.Write("empty-target", "");
    const std::string path = dir_.Path(name);
    ::unlink(path.c_str());
    switch (kind) {
      case Kind::Empty:
        dir_.Write(name, "");
        break;
      case Kind::OwnLink:
        Link(outside_.Path("target"), path);
        break;
      case Kind::LinkToEmpty:
        Link(outside_.Path("empty-target"), path);
        break;
      case Kind::Dangling:
        Link(outside_.Path("missing-target"), path);
        break;
      case Kind::LinkToNull:
        Link("/dev/null", path);
        break;
      case Kind::Fifo:
        EXPECT_EQ(::mkfifo(path.c_str(), 0666), 0);
        break;
      case Kind::Device:
        EXPECT_EQ(::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
        break;
      case Kind::Socket: {
        socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        EXPECT_LT(path.size(), sizeof address.sun_path);
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        break;
      }
      case Kind::Directory:
        dir_.MakeDirectory(name);
        break;
      case Kind::ForeignLink:
        Link(outside_.Path("target"), path);
        EXPECT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
        break;
    }
    outside_before_ = ReadDirectoryState(outside_.path());
    entry_before_ = Entry();
  }
  ~Board() {
    if (socket_ >= 0) ::close(socket_);
  }

  const TempDir& dir() const { return dir_; }
  const TempDir& outside() const { return outside_; }
  DirectoryState OutsideBefore() const { return outside_before_; }
  // The lock file that a writer makes beside a linked data file's target
  // is expected there; nothing else may appear.
  DirectoryState Outside() const { return ReadDirectoryState(outside_.path(), {"QUIPWELL.LCK"}); }
  // What stands at the replaced name now, as ReadDirectoryState shows it.
  std::string Entry() const {
    const DirectoryState state = ReadDirectoryState(dir_.path());
    const auto found = state.find(name_);
    return found == state.end() ? "<missing>" : found->second;
  }
  const std::string& EntryBefore() const { return entry_before_; }

 private:
  static void Link(const std::string& target, const std::string& path) {
    EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  }

  std::string name_;
  TempDir dir_;
  TempDir outside_;
  int socket_ = -1;
  DirectoryState outside_before_;
  std::string entry_before_;
};

// How a quipwell run ends.
struct Ending {
  int status = 0;
  std::string report{};  // the fatal report's message; "abort" for the abort; "" for a normal end
};
const Ending kOk{0, ""};
const Ending kAbort{1, "abort"};
const Ending kAccess{1, "Path/File access error"};

::testing::AssertionResult Ends(const CapturedRun& run, const Ending& ending) {
  if (run.status != ExitStatus::Code(ending.status)) {
    return ::testing::AssertionFailure() << "ended " << run.status << ", stdout " << ::testing::PrintToString(run.stdout_text)
                                         << ", stderr " << ::testing::PrintToString(run.stderr_text);
  }
  if (ending.report == "abort") {
    // Headless: the console message also goes to standard error.
    if (run.stderr_text != kAbortLine) {
      return ::testing::AssertionFailure() << "stderr " << ::testing::PrintToString(run.stderr_text);
    }
    return ::testing::AssertionSuccess();
  }
  if (!ending.report.empty()) return IsQuipwellReport(run.stdout_text, ending.report);
  return ::testing::AssertionSuccess();
}

// What a normal run meets at each name; an ADD start meets the same at the
// configuration and the data file, and ends where it would need a key
// ("Device unavailable", no terminal here) when the normal run would go on.
const std::map<std::string, std::map<Kind, Ending>> kNormalRun = {
    {"QUIPWELL.CFG",
     {{Kind::Empty, kOk},
      {Kind::OwnLink, kOk},
      {Kind::LinkToEmpty, kAccess},
      {Kind::Dangling, kAccess},
      {Kind::LinkToNull, kAccess},
      {Kind::Fifo, kAccess},
      {Kind::Device, kAccess},
      {Kind::Socket, kAccess},
      {Kind::Directory, kAccess},
      {Kind::ForeignLink, kAccess}}},
    {"QUIPWELL.DAT",
     {{Kind::Empty, kAbort},
      {Kind::OwnLink, kOk},
      {Kind::LinkToEmpty, kAbort},
      {Kind::Dangling, kAbort},
      {Kind::LinkToNull, kAccess},
      {Kind::Fifo, kAbort},
      {Kind::Device, kAccess},
      {Kind::Socket, kAccess},
      {Kind::Directory, kAbort},
      {Kind::ForeignLink, kAccess}}},
    {"QUIPWELL.MNU",
     {{Kind::Empty, kOk},
      {Kind::OwnLink, kOk},
      {Kind::LinkToEmpty, kOk},
      {Kind::Dangling, kOk},
      {Kind::LinkToNull, kOk},
      {Kind::Fifo, kAccess},
      {Kind::Device, kAccess},
      {Kind::Socket, kAccess},
      {Kind::Directory, kAccess},
      {Kind::ForeignLink, kOk}}},
};

bool IsLinkKind(Kind kind) {
  return kind == Kind::OwnLink || kind == Kind::LinkToEmpty || kind == Kind::Dangling || kind == Kind::LinkToNull ||
         kind == Kind::ForeignLink;
}

TEST(Edges, EveryKindOfFileAtEachNameMeetsItsEndingAndNothingOutsideIsWritten) {
  int tried = 0;
  int passed = 0;
  for (const auto& [name, endings] : kNormalRun) {
    for (const KindInfo& info : kKinds) {
      if (info.needs_root && !IsRoot()) continue;
      for (const bool add : {false, true}) {
        SCOPED_TRACE(name + ": " + info.what + (add ? ", ADD" : ", normal run"));
        const int failures_before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        ++tried;
        Board board(info.kind, name);
        Ending expected = endings.at(info.kind);
        if (add && (name == "QUIPWELL.MNU" || expected.status == 0)) expected = {1, "Device unavailable"};
        const CapturedRun run = RunWithoutTerminal(
            {.binary = QUIPWELL_BINARY, .args = add ? std::vector<std::string>{"ADD"} : std::vector<std::string>{},
             .directory = board.dir().path()});
        EXPECT_TRUE(Ends(run, expected));
        EXPECT_EQ(board.Outside(), board.OutsideBefore()) << "outside the board: " << Describe(board.Outside());

        const std::string now = board.Entry();
        if (name == "QUIPWELL.MNU" && !add && expected.status == 0) {
          // A new regular menu in the link's or the empty file's place.
          EXPECT_FALSE(now.starts_with("<")) << now;
          EXPECT_GT(now.size(), kOldMenu.size());
        } else if (name == "QUIPWELL.CFG" && info.kind == Kind::Empty) {
          EXPECT_GT(now.size(), 0u) << "the defaults are written into an empty file";
        } else {
          EXPECT_EQ(now, board.EntryBefore()) << "left as it was";
        }
        if (IsLinkKind(info.kind) && now != board.EntryBefore()) {
          EXPECT_FALSE(now.starts_with("<link"));
        }
        if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() == failures_before) {
          ++passed;
        }
      }
    }
  }
  ReportFigure("edge_files_tried", tried);
  ReportFigure("edge_files_passed", passed);
}

#ifdef QUIPDAT_BINARY
// What quipdat commands meet at the name they work on: status 0 or 1, and
// for 0 what became of the outside files (only a link of ours to a regular
// file leads outside, and only appends and rewrites follow it).
struct QuipdatCase {
  std::string name;
  std::vector<std::string> args;
  std::map<Kind, int> status;  // kinds not listed: 1 (3 for import)
};

TEST(Edges, QuipdatCommandsFollowOnlyTrustedLinksToRegularFilesAndNeverCreateThroughOne) {
  TempDir input;
  input.Write("new.txt", "A thought from a file\n%\n");
  const std::vector<QuipdatCase> cases = {
      {"QUIPWELL.DAT", {"import", input.Path("new.txt")}, {{Kind::Empty, 0}, {Kind::OwnLink, 0}, {Kind::LinkToEmpty, 0}}},
      {"QUIPWELL.DAT", {"count"}, {{Kind::Empty, 0}, {Kind::OwnLink, 0}, {Kind::LinkToEmpty, 0}}},
      {"QUIPWELL.DAT", {"export"}, {{Kind::Empty, 0}, {Kind::OwnLink, 0}, {Kind::LinkToEmpty, 0}}},
      {"QUIPWELL.DAT", {"remove", "1"}, {{Kind::OwnLink, 0}}},
      // A link to an empty file is read as it is, but the check that
      // follows says that quipwell would stop there.
      {"QUIPWELL.CFG", {"fix-config"}, {{Kind::Empty, 0}, {Kind::OwnLink, 0}}},
      // Only settings quipwell would read, or the defaults it would write
      // into an empty file, are shown without a problem.
      {"QUIPWELL.CFG", {"config"}, {{Kind::Empty, 0}, {Kind::OwnLink, 0}}},
      {"QUIPWELL.MNU", {"menu"}, {{Kind::Empty, 0}, {Kind::OwnLink, 0}, {Kind::LinkToEmpty, 0}}},
  };
  int tried = 0;
  int passed = 0;
  for (const QuipdatCase& c : cases) {
    for (const KindInfo& info : kKinds) {
      if (info.needs_root && !IsRoot()) continue;
      SCOPED_TRACE(c.name + ": " + info.what + ", quipdat " + c.args.front());
      const int failures_before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
      ++tried;
      Board board(info.kind, c.name);
      const auto listed = c.status.find(info.kind);
      // import says with 3 that it imported nothing.
      const int failed = c.args.front() == "import" ? 3 : 1;
      const int expected = listed == c.status.end() ? failed : listed->second;
      const CapturedRun run = RunWithoutTerminal(
          {.binary = QUIPDAT_BINARY, .args = c.args, .directory = board.dir().path()}, Millis(20000));
      EXPECT_EQ(run.status, ExitStatus::Code(expected)) << run.stderr_text;
      if (expected == failed) {
        EXPECT_NE((run.stdout_text + run.stderr_text).find(c.name), std::string::npos) << run.stderr_text;
      }

      DirectoryState outside = board.OutsideBefore();
      const bool changes = c.args.front() == "import" || c.args.front() == "remove";
      if (changes && expected == 0 && info.kind == Kind::OwnLink) {
        // Through our own link the file it points to changes, in its place.
        outside.erase("target");
        DirectoryState now = board.Outside();
        EXPECT_NE(now["target"], board.OutsideBefore()["target"]);
        now.erase("target");
        EXPECT_EQ(now, outside);
        EXPECT_TRUE(board.Entry().starts_with("<link")) << "the link stays a link";
      } else if (changes && expected == 0 && info.kind == Kind::LinkToEmpty) {
        outside.erase("empty-target");
        DirectoryState now = board.Outside();
        EXPECT_EQ(now["empty-target"].size(), 630u);
        now.erase("empty-target");
        EXPECT_EQ(now, outside);
      } else {
        EXPECT_EQ(board.Outside(), outside) << "outside the board: " << Describe(board.Outside());
      }
      if (expected == 1) {
        EXPECT_EQ(board.Entry(), board.EntryBefore()) << "left as it was";
      }
      if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() == failures_before) {
        ++passed;
      }
    }
  }
  ReportFigure("edge_commands_tried", tried);
  ReportFigure("edge_commands_passed", passed);
}

// A data file that is not a regular file is said in one wording by every
// command, whichever step meets it first (the read, the writers' lock, the
// append), and by check; nothing at the name changes.
TEST(Edges, EveryCommandSaysADataFileOfTheWrongKindInOneWording) {
  TempDir input;
  input.Write("new.txt", "A thought from a file\n%\n");
  const struct {
    Kind kind;
    std::string words;
  } kinds[] = {
      {Kind::Fifo, "a FIFO, not a regular file"},
      {Kind::Socket, "a socket, not a regular file"},
      {Kind::Directory, "a directory, not a regular file"},
      {Kind::LinkToNull, "a symbolic link to a device, not a regular file"},
      {Kind::Device, "a device, not a regular file"},
      {Kind::Dangling, "a symbolic link to nothing"},
  };
  const struct {
    std::vector<std::string> args;
    std::string not_done;
  } commands[] = {
      {{"import", input.Path("new.txt")}, "; nothing imported"},
      {{"import", "--dry-run", input.Path("new.txt")}, "; nothing imported"},
      {{"add", "A thought"}, "; nothing added"},
      {{"add", "--allow-duplicates", "A thought"}, "; nothing added"},
      {{"remove", "1"}, "; nothing removed"},
      {{"dedupe"}, "; nothing removed"},
      {{"replace", "1", input.Path("new.txt")}, "; nothing changed"},
      {{"edit", "1"}, "; nothing changed"},
      {{"export"}, "; nothing exported"},
      {{"list"}, ""},
      {{"show", "1"}, ""},
      {{"find", "x"}, ""},
      {{"count"}, ""},
  };
  for (const auto& k : kinds) {
    if (k.kind == Kind::Device && !IsRoot()) continue;
    for (const auto& c : commands) {
      SCOPED_TRACE(k.words + ": quipdat " + c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
      Board board(k.kind, "QUIPWELL.DAT");
      const CapturedRun run = RunWithoutTerminal({.binary = QUIPDAT_BINARY,
                                                  .args = c.args,
                                                  .directory = board.dir().path(),
                                                  .environment = {"EDITOR=true", "VISUAL=true"}},
                                                 Millis(20000));
      const bool import = c.args.front() == "import";
      EXPECT_EQ(run.status, ExitStatus::Code(import ? 3 : c.args.front() == "find" ? 2 : 1));
      EXPECT_EQ(run.stderr_text, "quipdat: QUIPWELL.DAT: " + k.words + c.not_done + "\n");
      EXPECT_EQ(board.Entry(), board.EntryBefore());
    }
    SCOPED_TRACE(k.words + ": quipdat check");
    Board board(k.kind, "QUIPWELL.DAT");
    const CapturedRun check =
        RunWithoutTerminal({.binary = QUIPDAT_BINARY, .args = {"check"}, .directory = board.dir().path()});
    EXPECT_NE(check.stdout_text.find("QUIPWELL.DAT: problem: " + k.words + ": quipwell stops with"), std::string::npos)
        << check.stdout_text;
  }
}

// Where quipwell shows its notice and stops instead of writing its default
// configuration, config and fix-config say so, in the words of its ending.
TEST(Edges, ConfigAndFixConfigSayWhatQuipwellDoesWhereItWritesNoDefaults) {
  for (const Kind kind : {Kind::Dangling, Kind::LinkToEmpty}) {
    for (const char* command : {"config", "fix-config"}) {
      SCOPED_TRACE(std::string(command) + " at " + (kind == Kind::Dangling ? "a dangling link" : "a link to an empty file"));
      Board board(kind, "QUIPWELL.CFG");
      const CapturedRun shown =
          RunWithoutTerminal({.binary = QUIPDAT_BINARY, .args = {command}, .directory = board.dir().path()});
      const CapturedRun run = RunWithoutTerminal({.binary = QUIPWELL_BINARY, .directory = board.dir().path()});
      ASSERT_TRUE(Ends(run, kAccess));
      const std::string said = shown.stdout_text + shown.stderr_text;
      EXPECT_EQ(shown.status, ExitStatus::Code(1)) << said;
      EXPECT_NE(said.find("stops with \"Path/File access error\""), std::string::npos) << said;
      for (const char* wrong : {"writes these defaults on its next run", "already ends in CR LF", "is missing"}) {
        EXPECT_EQ(said.find(wrong), std::string::npos) << said;
      }
    }
  }
}

// export FILE renames a new file over what FILE refers to, so a link at
// FILE decides which file is replaced: it is followed only when it belongs
// to the running user, to root or to the owner of what it points to, at
// every step of a chain of links. A link another user planted in a shared
// sticky directory (root's export to /tmp/backup.txt), or in a directory of
// that user's own, is refused by name, and nothing anywhere is written.
TEST(Edges, ExportFollowsOnlyTrustedLinksAtItsFile) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to make links of another user";
  TempDir board;
  board.Write("QUIPWELL.DAT", Records(2));
  TempDir shared;  // a directory like /tmp: everyone's, sticky
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  TempDir nobodys;  // a directory of nobody's own
  ASSERT_EQ(::chown(nobodys.path().c_str(), 65534, 65534), 0);
  const auto link = [](const std::string& target, const std::string& at, uid_t owner) {
    EXPECT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
    EXPECT_EQ(::lchown(at.c_str(), owner, owner), 0) << at;
  };
  struct Case {
    std::string what;
    std::string file;     // what export is given
    std::string refused;  // the link named, or "" when the export goes ahead
    std::string hop = "";  // the link further on that is refused
  };
  const std::string victim = shared.Path("victim");
  link(victim, shared.Path("planted"), 65534);
  link(shared.Path("planted"), shared.Path("own-to-planted"), 0);
  link(victim, shared.Path("own"), 0);
  link(victim, nobodys.Path("theirs-at-home"), 65534);
  const Case cases[] = {
      {"another user's link in a shared directory", shared.Path("planted"), shared.Path("planted")},
      {"one's own link to another user's link", shared.Path("own-to-planted"), shared.Path("own-to-planted"),
       "leads to " + shared.Path("planted") + ", "},
      {"one's own link", shared.Path("own"), ""},
      {"a link of the directory's owner to root's file", nobodys.Path("theirs-at-home"),
       nobodys.Path("theirs-at-home")},
  };
  const std::string exported = RunWithoutTerminal({.binary = QUIPDAT_BINARY, .args = {"export"},
                                                   .directory = board.path()}).stdout_text;
  ASSERT_FALSE(exported.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    shared.Write("victim", "root's own file\n");
    const DirectoryState before = ReadDirectoryState(shared.path());
    const CapturedRun run =
        RunWithoutTerminal({.binary = QUIPDAT_BINARY, .args = {"export", c.file}, .directory = board.path()});
    if (c.refused.empty()) {
      EXPECT_EQ(run.status, ExitStatus::Code(0)) << run.stderr_text;
      EXPECT_EQ(shared.Read("victim"), exported);
      continue;
    }
    EXPECT_EQ(run.status, ExitStatus::Code(1));
    EXPECT_EQ(run.stderr_text, "quipdat: " + c.refused + ": " + c.hop +
                                   "a symbolic link of nobody to a file of root; not followed: it belongs neither to "
                                   "you, nor to root, nor to the owner of what it points to; nothing exported\n");
    EXPECT_EQ(ReadDirectoryState(shared.path()), before) << Describe(ReadDirectoryState(shared.path()));
  }
}

TEST(Edges, HostileNamesNeverReachTheTerminalRaw) {
  TempDir dir;
  dir.Write("QUIPWELL.DAT", Records(2));
  const std::string evil = "evil\x1b]0;PWNED\a\x1b[2J.txt";
  dir.Write(evil, "caf\xC3\xA9 line\n%\nbad\xE2\x80\xAE line\n%\nbad\x1b escape\n%\n");
  const std::string board = dir.MakeDirectory("board\x1b[31m");
  dir.Write("good.txt", "A good thought\n%\n");
  struct Case {
    std::vector<std::string> args;
    std::string directory;
    std::string expected_stderr;
  } cases[] = {
      {{"import", evil},
       dir.path(),
       "$'evil\\e]0;PWNED\\a\\e[2J.txt':3: U+202E RIGHT-TO-LEFT OVERRIDE at column 4 has no code page 437 form\n"
       "$'evil\\e]0;PWNED\\a\\e[2J.txt':5: control character U+001B ESCAPE at column 4 cannot be stored\n"},
      {{"import", "missing\x9b" "2J.txt"}, dir.path(),
       "quipdat: $'missing\\x9B2J.txt': No such file or directory; nothing imported\n"},
      {{"-d", board, "count"}, "",
       "quipdat: $'" + dir.path() + "/board\\e[31m/QUIPWELL.DAT': No such file or directory; add thoughts with: "
       "quipdat import FILE\n"},
      {{"-d", board, "import", dir.Path("good.txt")}, "", ""},
      {{"-d", board + "/nowhere", "count"}, "",
       "quipdat: $'" + dir.path() + "/board\\e[31m/nowhere': No such file or directory\n"},
  };
  int tried = 0;
  int passed = 0;
  for (const Case& c : cases) {
    ++tried;
    const CapturedRun run =
        RunWithoutTerminal({.binary = QUIPDAT_BINARY, .args = c.args, .directory = c.directory});
    EXPECT_EQ(run.stderr_text, c.expected_stderr);
    const std::string all = run.stdout_text + run.stderr_text;
    const bool clean = all.find('\x1b') == std::string::npos && all.find('\a') == std::string::npos &&
                       all.find("\xE2\x80\xAE") == std::string::npos && all.find('\x9b') == std::string::npos;
    EXPECT_TRUE(clean) << ::testing::PrintToString(all);
    if (clean && run.stderr_text == c.expected_stderr) ++passed;
  }
  ReportFigure("hostile_names", tried);
  ReportFigure("hostile_names_shown_safely", passed);
}

// The ending a normal run meets, as its own words: the report's message or
// the abort.
std::string EndingText(const CapturedRun& run) {
  if (run.status == ExitStatus::Code(0)) return "";
  if (run.stderr_text == kAbortLine) return "QUIPWELL.DAT Not Found! Aborting!";
  for (const char* message : {"Path/File access error", "Permission denied", "File not found",
                              "Input past end of file", "Device unavailable"}) {
    if (run.stdout_text.find(message) != std::string::npos) return message;
  }
  return run.stdout_text;
}

TEST(Edges, CheckForeseesTheEndingANormalRunMeets) {
  struct Case {
    std::string what;
    std::string prepare;  // shell commands in the board directory
    bool unprivileged = false;
    bool needs_root = false;
    const char* never_said = nullptr;  // advice that would be wrong here
  } cases[] = {
      {"a read-only menu", "printf 'old\\r\\n' > QUIPWELL.MNU; chmod 0444 QUIPWELL.MNU", false, true},
      {"a FIFO configuration", "rm QUIPWELL.CFG; mkfifo QUIPWELL.CFG"},
      {"a configuration linked to /dev/null", "rm QUIPWELL.CFG; ln -s /dev/null QUIPWELL.CFG"},
      {"a configuration linked to nothing", "rm QUIPWELL.CFG; ln -s nowhere QUIPWELL.CFG"},
      {"a data file nobody may read", "chmod 0600 QUIPWELL.DAT; chmod 0777 .", true, true},
      {"a data file that is a device", "rm QUIPWELL.DAT; mknod QUIPWELL.DAT c 1 3", false, true},
      {"a FIFO menu", "mkfifo QUIPWELL.MNU"},
      {"a configuration that links to itself", "rm QUIPWELL.CFG; ln -s QUIPWELL.CFG QUIPWELL.CFG"},
      // The run starts inside a directory it may no longer search: the
      // collection is sound, and nothing may advise removing it.
      {"a board directory the user may not search", "chmod 0776 .", true, true, "Remove it"},
  };
  int tried = 0;
  int foreseen = 0;
  for (const Case& c : cases) {
    if (c.needs_root && !IsRoot()) continue;
    SCOPED_TRACE(c.what);
    ++tried;
    TempDir dir;
    dir.Write("QUIPWELL.CFG", kSixLineConfig);
    dir.Write("QUIPWELL.DAT", Records(2));
    ASSERT_EQ(RunWithoutTerminal({.binary = "/bin/sh", .args = {"-c", c.prepare}, .directory = dir.path()}).status,
              ExitStatus::Code(0));
    const auto as = [&](RunOptions options) { return c.unprivileged ? AsUnprivileged(options) : options; };
    const CapturedRun check = RunWithoutTerminal(as({.binary = QUIPDAT_BINARY, .args = {"check"}, .directory = dir.path()}));
    const CapturedRun run = RunWithoutTerminal(as({.binary = QUIPWELL_BINARY, .directory = dir.path()}));
    const std::string ending = EndingText(run);
    ASSERT_FALSE(ending.empty()) << "the normal run went well";
    EXPECT_EQ(check.status, ExitStatus::Code(1));
    const bool named = check.stdout_text.find("quipwell stops with \"" + ending + "\"") != std::string::npos ||
                       check.stdout_text.find("stops with \"" + ending + "\"") != std::string::npos;
    EXPECT_TRUE(named) << "quipwell: " << ending << "\ncheck: " << check.stdout_text;
    if (c.never_said != nullptr) {
      EXPECT_EQ(check.stdout_text.find(c.never_said), std::string::npos) << check.stdout_text;
    }
    if (named) ++foreseen;
  }
  ReportFigure("check_endings_tried", tried);
  ReportFigure("check_endings_foreseen", foreseen);
}

// Whatever stands at the lock file's name, check says what the writers meet
// there: quipdat's changes and an ADD save, each as its own words, or
// nothing at all where they take the lock as usual.
TEST(Edges, CheckForeseesWhatWritersMeetAtALockFileThatIsNotARegularFile) {
  const struct Case {
    const char* what;
    const char* prepare;
  } cases[] = {
      {"a directory", "mkdir QUIPWELL.LCK"},
      {"a dangling link", "ln -s nowhere QUIPWELL.LCK"},
      {"a FIFO", "mkfifo QUIPWELL.LCK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.Write("QUIPWELL.CFG", kSixLineConfig);
    dir.Write("QUIPWELL.DAT", Records(2));
    ASSERT_EQ(RunWithoutTerminal({.binary = "/bin/sh", .args = {"-c", c.prepare}, .directory = dir.path()}).status,
              ExitStatus::Code(0));
    const CapturedRun check = RunWithoutTerminal({.binary = QUIPDAT_BINARY, .args = {"check"}, .directory = dir.path()});
    const bool lock_problem = check.stdout_text.find("QUIPWELL.LCK: problem: ") != std::string::npos;

    const CapturedRun add =
        RunWithoutTerminal({.binary = QUIPDAT_BINARY, .args = {"add", "A thought past the lock"}, .directory = dir.path()});
    if (add.status == ExitStatus::Code(0)) {
      EXPECT_FALSE(lock_problem) << check.stdout_text;
    } else {
      // "quipdat: NAME: TEXT; nothing added": check quotes NAME: TEXT.
      const std::string line = add.stderr_text.substr(0, add.stderr_text.find("; nothing added"));
      const std::string text = line.substr(line.find(": ") + 2);
      EXPECT_NE(check.stdout_text.find("import, add, remove and the other changes stop with \"" + text + "\""),
                std::string::npos)
          << add.stderr_text << check.stdout_text;
    }

    PtySession save({.binary = QUIPWELL_BINARY, .args = {"ADD"}, .directory = dir.path()});
    ASSERT_TRUE(save.WaitForText("Deep Thought")) << save.ScreenText();
    save.Send("A thought typed past the lock\r");
    for (int k = 2; k <= 9; ++k) save.Send("\r");
    // It ends, or shows its report and waits for a key.
    const bool reported = save.WaitUntil(
        [&] { return save.ScreenText().find(" in module QUIPWELL") != std::string::npos; }, Millis(20000));
    if (!reported) {
      EXPECT_EQ(save.WaitExit(), ExitStatus::Code(0)) << save.ScreenText();
      EXPECT_FALSE(lock_problem) << check.stdout_text;
    } else {
      EXPECT_NE(save.ScreenText().find("Path/File access error"), std::string::npos) << save.ScreenText();
      EXPECT_NE(check.stdout_text.find("an ADD save with \"Path/File access error\""), std::string::npos)
          << check.stdout_text;
      ASSERT_TRUE(save.WaitForText("Hit any key to return to system")) << save.ScreenText();
      // A key typed before the wait begins is thrown away; the wait is idle.
      ASSERT_TRUE(save.WaitQuiet());
      save.Send("\r");
      EXPECT_EQ(save.WaitExit(), ExitStatus::Code(1));
    }
    EXPECT_EQ(check.status, ExitStatus::Code(lock_problem ? 1 : 0)) << check.stdout_text;
  }
}

TEST(Edges, CheckCapsReportsOfAKindAndCallsATemporaryFileAStrayOnlyWhenTheLockIsFree) {
  TempDir dir;
  dir.Write("QUIPWELL.CFG", kSixLineConfig);
  // 25 thoughts with a blank first line.
  std::string data;
  for (int n = 1; n <= 25; ++n) data += ThoughtRecordBytes({"", "second line " + std::to_string(n)});
  dir.Write("QUIPWELL.DAT", data);
  const auto check = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "check");
    return RunWithoutTerminal({.binary = QUIPDAT_BINARY, .args = args, .directory = dir.path()});
  };
  const auto count = [](const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  CapturedRun run = check({});
  EXPECT_EQ(count(run.stdout_text, "QUIPWELL.DAT: problem: thought "), 20);
  EXPECT_NE(run.stdout_text.find("QUIPWELL.DAT: problem: and 5 more (--all shows them)\n"), std::string::npos);
  run = check({"--all"});
  EXPECT_EQ(count(run.stdout_text, "QUIPWELL.DAT: problem: thought "), 25);
  EXPECT_EQ(run.stdout_text.find("more (--all"), std::string::npos);

  // A temporary file of a rewrite, and a lock file others may open.
  dir.Write(".QUIPWELL.DAT.Ab12Cd", data);
  dir.Write("QUIPWELL.LCK", "");
  ASSERT_EQ(::chmod(dir.Path("QUIPWELL.LCK").c_str(), 0664), 0);
  run = check({});
  EXPECT_NE(run.stdout_text.find("./.QUIPWELL.DAT.Ab12Cd: problem: a temporary file (15750 bytes) left by a rewrite"),
            std::string::npos) << run.stdout_text;
  EXPECT_NE(run.stdout_text.find("QUIPWELL.LCK: problem: others may open it"), std::string::npos) << run.stdout_text;
  {
    // While a rewrite holds the lock, its temporary file is its work.
    platform::LockHold hold =
        platform::HoldLockRange(dir.Path("QUIPWELL.DAT"), false, platform::LockRange::Collection, {});
    ASSERT_TRUE(hold.held());
    run = check({});
    EXPECT_EQ(run.stdout_text.find("left by a rewrite"), std::string::npos) << run.stdout_text;
    EXPECT_NE(run.stdout_text.find("a rewrite is under way now"), std::string::npos) << run.stdout_text;

    // A part of a thought at the end is a writer's work while it holds the
    // lock: no advice to cut it off under the writer.
    dir.Write("QUIPWELL.DAT", data + "partial");
    run = check({});
    EXPECT_EQ(run.stdout_text.find("fix-data"), std::string::npos) << run.stdout_text;
    EXPECT_NE(run.stdout_text.find("QUIPWELL.DAT: a writer is adding to it now (the collection is locked); the 7 "
                                   "bytes after thought 25 are its work so far."),
              std::string::npos)
        << run.stdout_text;
  }
  run = check({});
  EXPECT_NE(run.stdout_text.find("To drop them now: quipdat fix-data"), std::string::npos) << run.stdout_text;
  {
    // A reader's lock is no writer at work.
    const int reader = ::open(dir.Path("QUIPWELL.LCK").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    struct flock shared {};
    shared.l_type = F_RDLCK;
    shared.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(reader, F_OFD_SETLK, &shared), 0);
    run = check({});
    ::close(reader);
    EXPECT_NE(run.stdout_text.find("To drop them now: quipdat fix-data"), std::string::npos) << run.stdout_text;
    EXPECT_EQ(run.stdout_text.find("a writer is adding"), std::string::npos) << run.stdout_text;
  }
}
#endif

}  // namespace
}  // namespace quipwell::e2e::reliability
