// The collection keeper's commands as a sysop runs them: duplicates, find,
// removal and display of several thoughts, and import's two passes over
// its inputs, on the real quipdat binary and real files.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/pty_harness.h"
#include "support/child_process.h"
#include "platform/ending_signals.h"
#include "store/thought_store.h"

#ifdef QUIPDAT_BINARY

namespace quipwell::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs quipdat with the given directory as its working directory, so relative names resolve there
// and messages say plain QUIPWELL.DAT. There is no terminal, so a command that would ask a
// question has to settle the matter itself; tests of prompts use PtySession instead.
CapturedRun Keeper(const std::string& directory, std::vector<std::string> args, std::string stdin_path = "",
                std::vector<std::string> environment = {}) {
  return RunWithoutTerminal({.binary = QUIPDAT_BINARY,
                             .args = std::move(args),
                             .directory = directory,
                             .environment = std::move(environment),
                             .stdin_path = std::move(stdin_path)});
}

// Builds the exact bytes of a data file that holds one-line thoughts, one 630-byte record after
// another. The strings are stored bytes, not UTF-8: an é is written \x82, its code page 437 form.
std::string Quips(std::initializer_list<std::string> first_lines) {
  std::string bytes;
  for (const std::string& line : first_lines) bytes += ThoughtRecordBytes({line});
  return bytes;
}

// The names in a directory but the writers' lock file.
std::vector<std::string> Entries(const std::string& dir) {
  // Tests use this to show that a command left no temporary or spool file behind. The lock file
  // stays after a writer is done, so it is left out here.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename() != "QUIPWELL.LCK") names.push_back(entry.path().filename());
  }
  // The directory iterator gives names in no fixed order, and ElementsAre compares in order.
  std::sort(names.begin(), names.end());
  return names;
}

// Adds nothing to TempDirTest; it gives these tests their suite name and the dir_ they work in.
class QuipdatKeeperTest : public TempDirTest {};

// An editor made of a shell script: each run takes the next of the given
// texts and writes it over the file it is given.
std::string ScriptedEditor(const TempDir& dir, const std::vector<std::string>& texts) {
  // The texts are numbered from 1 to match the count in "runs", which the script raises at each
  // start. For run n it keeps what it was given as "seen" and the file's permissions as "mode",
  // and then copies in "text". All of it lies beside the script, so dir must outlive the runs, and
  // a second editor needs a directory of its own.
  for (std::size_t i = 0; i < texts.size(); ++i) dir.Write("text" + std::to_string(i + 1), texts[i]);
  dir.Write("editor.sh",
            "#!/bin/sh\n"
            "dir=$(dirname \"$0\")\n"
            "n=$(($(cat \"$dir/runs\" 2>/dev/null || echo 0) + 1))\n"
            "echo $n > \"$dir/runs\"\n"
            "cp \"$1\" \"$dir/seen$n\"\n"
            "stat -c %a \"$1\" > \"$dir/mode$n\"\n"
            "cat \"$dir/text$n\" > \"$1\"\n");
  ::chmod(dir.Path("editor.sh").c_str(), 0755);
  // The path can go straight into VISUAL or EDITOR.
  return dir.Path("editor.sh");
}

TEST_F(QuipdatKeeperTest, ImportSkipsDuplicatesUnlessAskedAndADryRunWritesNothing) {
  // a.txt repeats its own first thought, which tests copies within one input. b.txt begins with a
  // thought that the collection will hold after a.txt is imported, which tests copies against the
  // data file.
  dir_.Write("a.txt", "Socks vanish in pairs\n%\nThe kettle knows\n%\nSocks vanish in pairs\n%\n");
  dir_.Write("b.txt", "The kettle knows\n%\nA new one\n%\n");

  const CapturedRun first = Keeper(dir_.path(), {"import", "a.txt"});
  EXPECT_EQ(first.status, ExitStatus::Code(0)) << first.stderr_text;
  EXPECT_THAT(Lines(first.stdout_text),
              ElementsAre("Imported 2 thoughts, refused 0; QUIPWELL.DAT holds 2 thoughts.",
                          "Skipped 1 thought the collection holds already or the input held before "
                          "(--allow-duplicates keeps them)."));
  // Kept as the reference: the dry run and the repeated import below must leave exactly these
  // bytes.
  const std::string two = *dir_.Read("QUIPWELL.DAT");
  EXPECT_EQ(two, Quips({"Socks vanish in pairs", "The kettle knows"}));

  // A dry run says what the import would say, and changes nothing.
  const CapturedRun dry = Keeper(dir_.path(), {"import", "--dry-run", "a.txt", "b.txt"});
  EXPECT_EQ(dry.status, ExitStatus::Code(0));
  // All three thoughts of a.txt and the first of b.txt are copies, which makes 4 skipped. "A new
  // one" is left, so 2 held and 1 new give 3.
  EXPECT_THAT(Lines(dry.stdout_text),
              ElementsAre("Would import 1 thought, refused 0; QUIPWELL.DAT would hold 3 thoughts.",
                          "Skipped 4 thoughts the collection holds already or the input held before "
                          "(--allow-duplicates keeps them).",
                          "Nothing was written (--dry-run)."));
  EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"), two);

  const CapturedRun again = Keeper(dir_.path(), {"import", "a.txt"});
  EXPECT_EQ(again.status, ExitStatus::Code(0));
  // With nothing new the message says "unchanged" in place of a count, and the file must be byte
  // for byte the same.
  EXPECT_THAT(again.stdout_text, StartsWith("Imported 0 thoughts, refused 0; QUIPWELL.DAT is unchanged.\n"));
  EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"), two);

  // Only what is new is written, after what the collection held.
  const CapturedRun added = Keeper(dir_.path(), {"import", "b.txt", "a.txt"});
  EXPECT_THAT(added.stdout_text, StartsWith("Imported 1 thought, refused 0; QUIPWELL.DAT holds 3 thoughts.\n"));
  // b.txt comes first on the command line, but its kettle thought is a copy, so a single record is
  // appended to the two already there.
  const std::string three = two + Quips({"A new one"});
  EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"), three);

  const CapturedRun kept = Keeper(dir_.path(), {"import", "--allow-duplicates", "b.txt"});
  // Both thoughts of b.txt go in, copies or not: 3 held and 2 added give 5. The whole output is
  // compared, so a line about skipped thoughts would fail here.
  EXPECT_EQ(kept.stdout_text, "Imported 2 thoughts, refused 0; QUIPWELL.DAT holds 5 thoughts.\n");
  EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"), three + Quips({"The kettle knows", "A new one"}));
  EXPECT_THAT(Entries(dir_.path()), ElementsAre("QUIPWELL.DAT", "a.txt", "b.txt"));
}

// Standard input that is a file is read from where it stands, as a pipe
// would be: what the caller read of it already is not imported.
TEST_F(QuipdatKeeperTest, StandardInputIsReadFromWhereItStands) {
  // After the shell has read the header, the rest starts with a "%" line. That separator has no
  // text before it and must not count as a thought, so one record is expected.
  dir_.Write("in.txt", "A header line\n%\nThe first thought\n%\n");
  // The data file is removed at the start of each round; otherwise the second mode would meet the
  // record that the first one stored.
  for (const std::string mode : {"--allow-duplicates", "--wrap"}) {
    SCOPED_TRACE(mode);
    ::unlink(dir_.Path("QUIPWELL.DAT").c_str());
    // The braces share one open file between read and quipdat, and with it the file position. The
    // shell's read leaves that position just after the header line, and exec hands the descriptor
    // on. The binary's path arrives as $0, so it needs no escaping within the script.
    const CapturedRun run = RunWithoutTerminal(
        {.binary = "/bin/sh",
         .args = {"-c", "{ read -r header; exec \"$0\" import " + mode + " -; } < in.txt", QUIPDAT_BINARY},
         .directory = dir_.path()});
    EXPECT_EQ(run.status, ExitStatus::Code(0)) << run.stderr_text;
    EXPECT_TRUE(dir_.Read("QUIPWELL.DAT") == Quips({"The first thought"})) << run.stdout_text;
  }
}

// The import that checks for copies reads its inputs twice. Text that
// moves from one input to the next in between gives other thoughts from the
// same bytes: the import refuses it.
//
// The importer is held between its passes by its own standard error: the
// first pass names the refused thought at the end of b.txt as soon as it
// has read it, into a pipe the test has filled, so the write waits until
// the test reads from the pipe, and the text moves meanwhile.
TEST_F(QuipdatKeeperTest, TextMovedBetweenInputsBetweenThePassesIsRefused) {
  std::string collection;
  for (int n = 0; n < 20000; ++n) collection += ThoughtRecordBytes({"Held thought " + std::to_string(n)});
  collection += ThoughtRecordBytes({"Zed"});
  dir_.Write("QUIPWELL.DAT", collection);
  dir_.Write("a.txt", "Alpha\n%\nBeta");
  dir_.Write("b.txt", "Zed\n%\nRing\a\n");

  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  // Full to the last byte: any write waits.
  ASSERT_EQ(::fcntl(pipe[1], F_SETFL, O_NONBLOCK), 0);
  std::size_t filled = 0;
  for (std::size_t step = 4096; step > 0;) {
    if (::write(pipe[1], std::string(step, '.').data(), step) == static_cast<ssize_t>(step)) {
      filled += step;
    } else {
      ASSERT_EQ(errno, EAGAIN);
      step /= 2;
    }
  }
  ASSERT_EQ(::fcntl(pipe[1], F_SETFL, 0), 0);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir_.path().c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
  std::vector<std::string> argv = {QUIPDAT_BINARY, "import", "a.txt", "b.txt"};
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);

  // Waiting in write(2) on standard error, as the kernel says.
  const std::string syscall = "/proc/" + std::to_string(pid) + "/syscall";
  const auto writing = [&] {
    const std::string now = ReadFile(syscall).value_or("");
    return now.starts_with(std::to_string(SYS_write) + " 0x2 ") ||
           now.starts_with(std::to_string(SYS_writev) + " 0x2 ");
  };
  for (int polls = 0; !writing(); ++polls) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "quipdat ended before it named the refusal";
    ASSERT_LT(polls, 60000) << "quipdat never wrote its refusal: " << ReadFile(syscall).value_or("");
    ::usleep(1000);
  }
  // The same bytes run together, but "Zed" is no longer a thought.
  dir_.Write("a.txt", "Alpha\n%\nBetaZ");
  dir_.Write("b.txt", "ed\n%\nRing\a\n");

  std::string said;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    ASSERT_GT(got, 0);
    said.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe[0]);
  EXPECT_EQ(Wait(pid), ExitStatus::Code(3));
  EXPECT_EQ(said.substr(filled), "b.txt:3: control character U+0007 BELL at column 5 cannot be stored\n"
                                 "quipdat: a.txt: changed while it was imported; nothing imported\n");
  EXPECT_TRUE(dir_.Read("QUIPWELL.DAT") == collection) << "the collection changed";
}

TEST_F(QuipdatKeeperTest, ImportReadsThousandsOfFilesOneAtATime) {
  const std::string inputs = dir_.MakeDirectory("in");
  std::vector<std::string> args = {"--nofile=256", QUIPDAT_BINARY, "-d", dir_.path(), "import"};
  for (int i = 1; i <= 5000; ++i) {
    const std::string name = inputs + "/" + std::to_string(i) + ".txt";
    std::ofstream(name) << "Quip number " << i << "\n%\n";
    args.push_back(name);
  }
  const RunOptions limited{.binary = "/usr/bin/prlimit", .args = args, .directory = dir_.path()};
  const CapturedRun run = RunWithoutTerminal(limited);
  ASSERT_EQ(run.status, ExitStatus::Code(0)) << run.stderr_text;
  EXPECT_EQ(run.stdout_text, "Imported 5000 thoughts, refused 0; " + dir_.path() + "/QUIPWELL.DAT holds 5000 thoughts.\n");
  const std::string records = *dir_.Read("QUIPWELL.DAT");
  ASSERT_EQ(records.size(), 5000u * store::kRecordSize);
  EXPECT_EQ(records.substr(4999 * store::kRecordSize), ThoughtRecordBytes({"Quip number 5000"}));

  // One name that is wrong among them: nothing at all is imported.
  std::filesystem::remove(dir_.Path("QUIPWELL.DAT"));
  RunOptions broken = limited;
  broken.args[2500] = inputs + "/missing.txt";
  const CapturedRun refused = RunWithoutTerminal(broken);
  EXPECT_EQ(refused.status, ExitStatus::Code(3));
  EXPECT_EQ(refused.stderr_text, "quipdat: " + inputs + "/missing.txt: No such file or directory; nothing imported\n");
  EXPECT_FALSE(dir_.Exists("QUIPWELL.DAT"));
}

TEST_F(QuipdatKeeperTest, StandardInputIsKeptBesideTheDataFileNotInTmpdir) {
  dir_.Write("in.txt", "From a pipe\n%\nAnd another\n");
  const std::string board = dir_.MakeDirectory("board");
  // Through a pipe, as `cat in.txt | quipdat import -`, with TMPDIR useless.
  const RunOptions piped{.binary = "/bin/sh",
                         .args = {"-c", "cat in.txt | \"$0\" -d board import -", QUIPDAT_BINARY},
                         .directory = dir_.path(),
                         .environment = {"TMPDIR=/nonexistent"}};
  const CapturedRun run = RunWithoutTerminal(piped);
  EXPECT_EQ(run.status, ExitStatus::Code(0)) << run.stderr_text;
  EXPECT_EQ(ReadFile(board + "/QUIPWELL.DAT"), Quips({"From a pipe", "And another"}));
  EXPECT_THAT(Entries(board), ElementsAre("QUIPWELL.DAT"));

  if (!IsRoot()) GTEST_SKIP() << "needs root to run as another user";
  // Where the spool cannot be made, the import says so and adds nothing.
  ::chmod(board.c_str(), 0755);
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod((board + "/QUIPWELL.DAT").c_str(), 0666);
  const CapturedRun refused = RunWithoutTerminal(AsUnprivileged(piped));
  EXPECT_EQ(refused.status, ExitStatus::Code(3));
  EXPECT_THAT(refused.stderr_text, HasSubstr(": Permission denied; standard input is kept there while it is "
                                             "imported, beside board/QUIPWELL.DAT; nothing imported\n"));
  EXPECT_EQ(ReadFile(board + "/QUIPWELL.DAT"), Quips({"From a pipe", "And another"}));
}

// A pipe or FIFO given by name cannot be read twice either: it is read once
// into the spool, whenever its writer comes, and a dry run says what the
// import then does.
TEST_F(QuipdatKeeperTest, PipesAndFifosGivenByNameAreReadOnce) {
  dir_.Write("in.txt", "Through a pipe\n%\nAnd a second\n");
  struct Case {
    std::string what;
    std::string script;  // run by bash in a fresh board directory, $0 the binary
  };
  // Bash is needed for <(...), which hands quipdat a pipe under a file name. The FIFO cases differ
  // in who waits: in one the writer is started first, in the other quipdat opens the FIFO 0.3
  // seconds before a writer comes. Both save the status in s, because rm would replace $? with its
  // own.
  const Case cases[] = {
      {"process substitution", "\"$0\" import <(cat ../in.txt)"},
      {"/dev/stdin as a name", "cat ../in.txt | \"$0\" import /dev/stdin"},
      {"a FIFO whose writer waits", "mkfifo p; (cat ../in.txt > p &); \"$0\" import p; s=$?; rm p; exit $s"},
      {"a FIFO whose writer comes later",
       "mkfifo p; (sleep 0.3; cat ../in.txt > p) & \"$0\" import p; s=$?; wait; rm p; exit $s"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string board = dir_.MakeDirectory("board" + std::to_string(++n));
    const auto run_script = [&](const std::string& script) {
      // An import that opened a FIFO a second time would wait for a writer that never comes. After
      // 20 seconds timeout ends it with status 124, so the test fails and doesn't hang.
      return RunWithoutTerminal({.binary = "/usr/bin/timeout",
                                 .args = {"20", "/bin/bash", "-c", script, QUIPDAT_BINARY},
                                 .directory = board});
    };
    std::string dry = c.script;
    // The 8 characters are " import " with both its spaces. Every script holds that text once, and
    // a script without it would make replace throw.
    dry.replace(dry.find(" import "), 8, " import --dry-run ");
    const CapturedRun promised = run_script(dry);
    EXPECT_EQ(promised.status, ExitStatus::Code(0)) << promised.stderr_text;
    EXPECT_THAT(promised.stdout_text, StartsWith("Would import 2 thoughts, refused 0; QUIPWELL.DAT would hold 2"));
    // The dry run has to leave the board empty, because the real import runs in the same directory
    // next and must report 2 thoughts, not copies.
    EXPECT_THAT(Entries(board), ElementsAre());

    const CapturedRun run = run_script(c.script);
    EXPECT_EQ(run.status, ExitStatus::Code(0)) << run.stderr_text;
    // The real run must keep what the dry run promised: 2 thoughts taken, 2 held.
    EXPECT_EQ(run.stdout_text, "Imported 2 thoughts, refused 0; QUIPWELL.DAT holds 2 thoughts.\n");
    EXPECT_EQ(ReadFile(board + "/QUIPWELL.DAT"), Quips({"Through a pipe", "And a second"}));
    EXPECT_THAT(Entries(board), ElementsAre("QUIPWELL.DAT"));
  }
}

// import, replace and edit alike: text read with --raw that holds UTF-8 is
// stored byte for byte, with a warning at its first such line; code page
// 437 bytes, which are not UTF-8, are not warned about.
TEST_F(QuipdatKeeperTest, RawInputThatIsUtf8IsWarnedAbout) {
  const std::string warning =
      ": warning: this is UTF-8 text, but --raw stores each of its bytes as a code page 437 character "
      "(leave out --raw for UTF-8)\n";
  dir_.Write("u.txt", "plain\n%\nna\xC3\xAFve\n%\n");
  dir_.Write("one.txt", "first\nna\xC3\xAFve\n");
  dir_.Write("cp437.txt", "caf\x82\n");
  const TempDir editor_dir;
  const std::string editor = ScriptedEditor(editor_dir, {"first\nna\xC3\xAFve\n"});
  struct Case {
    std::vector<std::string> args;
    std::string stdin_path;
    std::string said;  // on standard error
    std::string stored;  // the last thought's second line, "" for none
  };
  const Case cases[] = {
      {{"import", "--raw", "u.txt"}, "", "u.txt:3" + warning, ""},
      {{"replace", "--raw", "1", "one.txt"}, "", "one.txt:2" + warning, "na\xC3\xAFve"},
      {{"replace", "--raw", "1", "-"}, dir_.Path("one.txt"), "<stdin>:2" + warning, "na\xC3\xAFve"},
      {{"edit", "--raw", "1"}, "", "thought 1, line 2" + warning, "na\xC3\xAFve"},
      {{"replace", "--raw", "1", "cp437.txt"}, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    dir_.Write("QUIPWELL.DAT", Quips({"Before"}));
    std::filesystem::remove(editor_dir.Path("runs"));
    const CapturedRun run = Keeper(dir_.path(), c.args, c.stdin_path, {"VISUAL=" + editor});
    EXPECT_EQ(run.status, ExitStatus::Code(0)) << run.stderr_text;
    EXPECT_EQ(run.stderr_text, c.said);
    if (!c.stored.empty()) {
      EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"), ThoughtRecordBytes({"first", c.stored}));
    }
  }
  EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"), ThoughtRecordBytes({"caf\x82"}));
}

TEST_F(QuipdatKeeperTest, FindMatchesLinesAsExportWritesThem) {
  // Each record serves some of the cases: 1 has two lines, 2 has a capital É (90h) and a "%" line,
  // 3 has a small é (82h), 4 has trailing blanks and inner empty lines, 5 has a capital C, and 6
  // fills a line to its last column.
  dir_.Write("QUIPWELL.DAT",
             ThoughtRecordBytes({"The cat naps", "until noon"}) + ThoughtRecordBytes({"A CAF\x90 SIGN", "%"}) +
                 ThoughtRecordBytes({"caf\x82 au lait"}) + ThoughtRecordBytes({"dog  ", "", "", "tail line"}) +
                 ThoughtRecordBytes({"Cats and dogs"}) + ThoughtRecordBytes({std::string(70, '\xC4')}));
  // 70 characters of 3 bytes make 210 bytes, so a limit on line length that counted bytes as
  // columns would fail here.
  std::string bar;  // the sixth thought's line in UTF-8: 70 characters of 3 bytes
  for (int i = 0; i < 70; ++i) bar += "─";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // Status 0 means a match and 1 means none, as grep has it. "cat" finds thought 1 alone, since
  // thought 5 has "Cats"; -i adds it. Trailing blanks can't be told from the record's padding, so
  // "g  " does not match "dog  ". "^% $" matches because export writes a "%" line with a blank
  // after it, or it would read as a separator.
  const Case cases[] = {
      {{"find", "-n", "cat"}, 0, "1\n"},
      {{"find", "-n", "-i", "cat"}, 0, "1\n5\n"},
      {{"find", "-n", "-F", "-i", "CAFÉ"}, 0, "2\n3\n"},  // É and é fold as Unicode says
      {{"find", "-n", "café"}, 0, "3\n"},
      {{"find", "-n", "^until"}, 0, "1\n"},                // each line on its own
      {{"find", "-n", "naps until"}, 1, ""},              // never across lines
      {{"find", "-n", "-F", "g  "}, 1, ""},               // trailing blanks are not there
      {{"find", "-n", "^% $"}, 0, "2\n"},                 // a "%" line as export writes it
      {{"find", "-n", "^$"}, 0, "4\n"},                   // inner empty lines, not trailing ones
      {{"find", "-n", "-F", "a.c"}, 1, ""},
      {{"find", "-n", "d.gs?$"}, 0, "4\n5\n"},
      {{"find", "noon"}, 0, "1  The cat naps\n"},        // as list shows it
      {{"find", "-n", "--", "-x"}, 1, ""},
      {{"find", "zebra"}, 1, ""},
      {{"find", "-n", "(*NO_JIT)c.t"}, 0, "1\n"},           // a pattern that refuses the JIT
      {{"find", "-n", "-F", bar}, 0, "6\n"},                 // the longest line there can be
      {{"find", "-n", "-F", bar + "─"}, 1, ""},              // longer than any line
      {{"find", "-n", "-F", "-i", std::string(108000, 'x')}, 1, ""},  // past the engine's limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CapturedRun run = Keeper(dir_.path(), c.args);
    EXPECT_EQ(run.status, ExitStatus::Code(c.status)) << run.stderr_text;
    EXPECT_EQ(run.stdout_text, c.out);
    // Finding nothing is a result and not an error, so it is silent on both streams.
    EXPECT_EQ(run.stderr_text, "");
  }
  // The pattern has 9 characters, and the missing parenthesis is noticed after the last one, at
  // character 10 when counting from 1.
  const CapturedRun bad = Keeper(dir_.path(), {"find", "(unclosed"});
  EXPECT_EQ(bad.status, ExitStatus::Code(2));
  EXPECT_EQ(bad.stderr_text, "quipdat: find: the pattern is not valid at character 10: missing closing parenthesis\n");
  const CapturedRun none = Keeper(dir_.MakeDirectory("empty"), {"find", "x"});
  // A directory without a data file gives 2, not 1, so a script can tell "no match" from "could
  // not look".
  EXPECT_EQ(none.status, ExitStatus::Code(2));
}

TEST_F(QuipdatKeeperTest, RemoveAndShowTakeListsOfNumbersAndRanges) {
  const std::string ten = Quips({"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"});
  dir_.Write("QUIPWELL.DAT", ten);

  // The list is out of order and names 5 twice, alone and within 4-6. It is sorted and merged
  // before use: 2, 4, 5, 6, 9 and 10 are six thoughts, which leaves 4 of 10.
  const CapturedRun dry = Keeper(dir_.path(), {"remove", "--dry-run", "9", "2", "4-6", "5", "10"});
  EXPECT_EQ(dry.status, ExitStatus::Code(0));
  EXPECT_EQ(dry.stdout_text, "Would remove thoughts 2, 4-6, 9, 10; QUIPWELL.DAT would hold 4 thoughts. "
                             "Nothing was changed (--dry-run).\n");
  EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"), ten);

  // Out of range: the whole command is refused.
  const CapturedRun beyond = Keeper(dir_.path(), {"remove", "2", "8-11"});
  EXPECT_EQ(beyond.status, ExitStatus::Code(1));
  // Thoughts 2 and 8 to 10 exist, but 11 does not, and that is enough to refuse the list before
  // anything is removed.
  EXPECT_EQ(beyond.stderr_text, "quipdat: there is no thought 11; QUIPWELL.DAT holds 10 thoughts\n");
  EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"), ten);
  // 23 digits are more than a 64-bit integer can hold. The number must not wrap round to a thought
  // that exists, and the message repeats it digit for digit.
  const CapturedRun show_beyond = Keeper(dir_.path(), {"show", "99999999999999999999999"});
  EXPECT_EQ(show_beyond.status, ExitStatus::Code(1));
  EXPECT_EQ(show_beyond.stderr_text,
            "quipdat: there is no thought 99999999999999999999999; QUIPWELL.DAT holds 10 thoughts\n");

  // show treats its list as remove does: ascending order, with thought 2 shown once though it is
  // named twice.
  const CapturedRun shown = Keeper(dir_.path(), {"show", "3", "1-2", "2"});
  EXPECT_EQ(shown.status, ExitStatus::Code(0));
  // The text is centred: "three" is two characters longer than "one" and so starts one column
  // further left. The heart and U before it are the colour code, shown as characters. A blank line
  // separates thoughts, but none follows the last.
  EXPECT_THAT(Lines(shown.stdout_text), ElementsAre("[1]", std::string(36, ' ') + "♥Uone", "", "[2]",
                                                    std::string(36, ' ') + "♥Utwo", "", "[3]",
                                                    std::string(35, ' ') + "♥Uthree"));

  const CapturedRun removed = Keeper(dir_.path(), {"remove", "9", "2", "4-6", "5", "10"});
  EXPECT_EQ(removed.status, ExitStatus::Code(0)) << removed.stderr_text;
  EXPECT_EQ(removed.stdout_text, "Removed thoughts 2, 4-6, 9, 10; QUIPWELL.DAT holds 4 thoughts.\n");
  // All numbers refer to the collection as it was before the command. Removing 2 first and then
  // counting again would take other thoughts than these.
  EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"), Quips({"one", "three", "seven", "eight"}));
  EXPECT_THAT(Entries(dir_.path()), ElementsAre("QUIPWELL.DAT"));

  // "export 5" is refused; "./5" is a file.
  const CapturedRun number = Keeper(dir_.path(), {"export", "5"});
  // Status 2 marks a wrong command line, where 1 above marks a thought that is not there.
  EXPECT_EQ(number.status, ExitStatus::Code(2));
  EXPECT_THAT(number.stderr_text, StartsWith("quipdat: '5' looks like a thought number, but export writes every "
                                             "thought; write ./5 for a file of that name\n"));
  EXPECT_EQ(Keeper(dir_.path(), {"export", "./5"}).status, ExitStatus::Code(0));
  // The "./" turns the same digit into a file name. The export shows the four thoughts left by the
  // removal, each followed by its "%" line.
  EXPECT_EQ(dir_.Read("5"), "one\n%\nthree\n%\nseven\n%\neight\n%\n");
}

TEST_F(QuipdatKeeperTest, DedupeRemovesLaterCopiesAndSaysWhich) {
  // "Mugs chip" stands at 1, 3 and 6, and "Plants judge" at 2 and 5, so there are copies both of
  // different thoughts and of the same one.
  const std::string collection = Quips({"Mugs chip", "Plants judge", "Mugs chip", "Keys hide", "Plants judge",
                                        "Mugs chip"});
  dir_.Write("QUIPWELL.DAT", collection);
  const CapturedRun dry = Keeper(dir_.path(), {"dedupe", "--dry-run"});
  EXPECT_EQ(dry.status, ExitStatus::Code(0));
  // Each copy is reported against the first thought with that text, so 6 names 1 and not 3. The
  // numbers are those from before the removal, in the dry run and in the real one alike.
  EXPECT_THAT(Lines(dry.stdout_text),
              ElementsAre("thought 3 is a copy of thought 1", "thought 5 is a copy of thought 2",
                          "thought 6 is a copy of thought 1",
                          "Would remove 3 thoughts; QUIPWELL.DAT would hold 3 thoughts. Nothing was changed "
                          "(--dry-run)."));
  EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"), collection);

  const CapturedRun run = Keeper(dir_.path(), {"dedupe"});
  EXPECT_EQ(run.status, ExitStatus::Code(0)) << run.stderr_text;
  EXPECT_THAT(Lines(run.stdout_text),
              ElementsAre("thought 3 is a copy of thought 1", "thought 5 is a copy of thought 2",
                          "thought 6 is a copy of thought 1", "Removed 3 thoughts; QUIPWELL.DAT holds 3 thoughts."));
  // The first of each stays where it was, and the order of the rest is kept.
  EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"), Quips({"Mugs chip", "Plants judge", "Keys hide"}));
  // A second run finds nothing to do, which also shows that the first one left no copy.
  EXPECT_EQ(Keeper(dir_.path(), {"dedupe"}).stdout_text, "No thought is there twice; QUIPWELL.DAT is unchanged.\n");
  EXPECT_THAT(Entries(dir_.path()), ElementsAre("QUIPWELL.DAT"));
}

TEST_F(QuipdatKeeperTest, AddAndReplaceCheckTheTextAsImportDoes) {
  const CapturedRun added = Keeper(dir_.path(), {"add", "Clouds file", "  no reports"});
  EXPECT_EQ(added.status, ExitStatus::Code(0)) << added.stderr_text;
  EXPECT_EQ(added.stdout_text, "Added thought 1; QUIPWELL.DAT holds 1 thought.\n");
  EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"), ThoughtRecordBytes({"Clouds file", "  no reports"}));

  struct Case {
    std::vector<std::string> args;
    std::string stderr_text;
  };
  const Case refused[] = {
      {{"add", "Clouds file", "  no reports"},
       "quipdat: add: thought 1 is this thought already; nothing added (--allow-duplicates adds it again)\n"},
      {{"add", std::string(71, 'z')},
       "quipdat: add:1: line is 71 characters long; a record line holds 70 (--wrap re-flows the thought to 70 "
       "columns); nothing added\n"},
      {{"add", "\xE2\x82\xAC"}, "quipdat: add:1: '\xE2\x82\xAC' (U+20AC) at column 1 has no code page 437 form; "
                                "nothing added\n"},
      {{"replace", "2", "new.txt"}, "quipdat: there is no thought 2; QUIPWELL.DAT holds 1 thought\n"},
      {{"replace", "1", "two.txt"},
       "two.txt: the text holds 2 thoughts (a line of only \"%\" separates them); give one\nquipdat: nothing changed\n"},
      {{"replace", "1", "bad.txt"}, "bad.txt:2: invalid UTF-8 at column 1 (byte FFh); use --raw for text in code "
                                    "page 437\nquipdat: nothing changed\n"},
  };
  dir_.Write("two.txt", "one\n%\ntwo\n");
  dir_.Write("bad.txt", "fine\n\xFF\n");
  for (const Case& c : refused) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CapturedRun run = Keeper(dir_.path(), c.args);
    EXPECT_EQ(run.status, ExitStatus::Code(1));
    EXPECT_EQ(run.stderr_text, c.stderr_text);
    EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"), ThoughtRecordBytes({"Clouds file", "  no reports"}));
  }

  const CapturedRun wrapped =
      Keeper(dir_.path(), {"add", "--wrap=20", "A long line that the wrap option folds, and it goes on past seventy characters",
                          "for the record"});
  EXPECT_EQ(wrapped.status, ExitStatus::Code(0)) << wrapped.stderr_text;
  dir_.Write("new.txt", "\xE2\x80\x9CWhy?\xE2\x80\x9D asked the spoon\r\n");
  const CapturedRun replaced = Keeper(dir_.path(), {"replace", "1", "new.txt"});
  EXPECT_EQ(replaced.status, ExitStatus::Code(0)) << replaced.stderr_text;
  EXPECT_EQ(replaced.stdout_text, "Replaced thought 1; QUIPWELL.DAT holds 2 thoughts.\n");
  EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"),
            ThoughtRecordBytes({"\"Why?\" asked the spoon"}) +
                ThoughtRecordBytes({"A long line that the", "wrap option folds,", "and it goes on past", "seventy characters",
                                    "for the record"}));
  EXPECT_EQ(Keeper(dir_.path(), {"replace", "1", "-"}, dir_.Path("new.txt")).stdout_text,
            "Thought 1 is unchanged; nothing was written.\n");
  EXPECT_THAT(Entries(dir_.path()), ElementsAre("QUIPWELL.DAT", "bad.txt", "new.txt", "two.txt"));
}

TEST_F(QuipdatKeeperTest, EditOpensTheThoughtInTheUsersEditorAndStoresItWhenItIsGood) {
  dir_.Write("QUIPWELL.DAT", Quips({"First", "Caf\x82 closes"}) );
  const TempDir editor_dir;
  const std::string editor = ScriptedEditor(editor_dir, {"Caf\xC3\xA9 opens late\n\n"});
  const CapturedRun run = Keeper(dir_.path(), {"edit", "2"}, "", {"VISUAL=" + editor, "EDITOR=false"});
  EXPECT_EQ(run.status, ExitStatus::Code(0)) << run.stderr_text;
  EXPECT_EQ(run.stdout_text, "Replaced thought 2; QUIPWELL.DAT holds 2 thoughts.\n");
  EXPECT_EQ(editor_dir.Read("seen1"), "Caf\xC3\xA9 closes\n%\n");  // as export writes it
  EXPECT_EQ(editor_dir.Read("mode1"), "600\n");                   // a private file
  EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"), Quips({"First", "Caf\x82 opens late"}));

  // A refused text, without a terminal: the reason, status 1, nothing changed.
  const TempDir second;
  const CapturedRun refused = Keeper(dir_.path(), {"edit", "1"}, "",
                                     {"VISUAL=", "EDITOR=" + ScriptedEditor(second, {"ok\n%\ntwo thoughts\n"})});
  EXPECT_EQ(refused.status, ExitStatus::Code(1));
  EXPECT_EQ(refused.stderr_text,
            "thought 1: the text holds 2 thoughts (a line of only \"%\" separates them); give one\n"
            "quipdat: nothing changed\n");
  EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"), Quips({"First", "Caf\x82 opens late"}));

  // An editor that fails changes nothing.
  const CapturedRun failed = Keeper(dir_.path(), {"edit", "1"}, "", {"VISUAL=exit 3"});
  EXPECT_EQ(failed.status, ExitStatus::Code(1));
  EXPECT_EQ(failed.stderr_text, "quipdat: thought 1: the editor (exit 3) ended with status 3; nothing changed\n");
}

// edit's words name the thought, and config edit's QUIPWELL.CFG, wherever
// the edit stops: never the private file, which is gone by then.
TEST_F(QuipdatKeeperTest, AnEditsRefusalsNameTheThoughtOrTheSettingsNeverThePrivateFile) {
  dir_.Write("QUIPWELL.DAT", Quips({"Kept", "Kept too"}));
  const std::string tmp = dir_.MakeDirectory("tmp");
  const std::string none = dir_.Path("none");
  struct Case {
    std::vector<std::string> args;
    std::string editor;  // $VISUAL; the file's name is "$1"
    std::string tmpdir;
    std::string said;    // on standard error
  };
  const std::string private_copy = "its private copy for the editor cannot be made in " + none +
                                   " (No such file or directory); nothing changed\n";
  const Case cases[] = {
      {{"edit", "2"}, "true", none, "quipdat: thought 2: " + private_copy},
      {{"edit", "2"}, "printf '%080d\\n' 0 >", tmp,
       "thought 2, line 1: line is 80 characters long; a record line holds 70 (--wrap re-flows the thought to 70 columns)\n"
       "quipdat: nothing changed\n"},
      {{"config", "edit"}, "true", none, "quipdat: QUIPWELL.CFG: " + private_copy},
      {{"config", "edit"}, "exit 4", tmp, "quipdat: QUIPWELL.CFG: the editor (exit 4) ended with status 4; nothing changed\n"},
      {{"config", "edit"}, "rm -f \"$1\"; mkfifo", tmp,
       "quipdat: QUIPWELL.CFG: the editor left something other than a regular file in place of the text; nothing "
       "changed\n"},
      {{"config", "edit"}, "head -c 1100000 /dev/zero | tr '\\0' x >", tmp,
       "quipdat: QUIPWELL.CFG: the edited text is more than 1 MiB; nothing changed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " with " + c.editor);
    const CapturedRun run = Keeper(dir_.path(), c.args, "", {"VISUAL=" + c.editor, "TMPDIR=" + c.tmpdir});
    EXPECT_EQ(run.status, ExitStatus::Code(1));
    EXPECT_EQ(run.stderr_text, c.said);
    EXPECT_THAT(Entries(tmp), ElementsAre());
  }
  EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"), Quips({"Kept", "Kept too"}));
}

// What an editor leaves at the file's name is read only when it is a
// regular file, never waited on and never followed; and nothing is left in
// $TMPDIR however the run ends.
TEST_F(QuipdatKeeperTest, EditReadsBackOnlyARegularFileAndLeavesNothingBehind) {
  dir_.Write("QUIPWELL.DAT", Quips({"Kept as it is"}));
  dir_.Write("secret", "Not for the editor's user\n");
  const std::string tmp = dir_.MakeDirectory("tmp");
  struct Case {
    std::string editor;  // $VISUAL; the file's name is "$1"
    std::string reason;  // after "quipdat: thought 1: "
  };
  const std::string not_regular = "the editor left something other than a regular file in place of the text";
  const Case cases[] = {
      {"rm -f \"$1\"; mkfifo", not_regular},
      {"rm -f \"$1\"; mkdir", not_regular},
      {"rm -f \"$1\"; ln -s " + dir_.Path("secret"), "the editor left a symbolic link in place of the text; not followed"},
      {"rm -f \"$1\"; true", "the edited text cannot be opened (No such file or directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.editor);
    // ln -s TARGET "$1" and mkfifo "$1": the name comes last.
    const CapturedRun run = RunWithoutTerminal({.binary = "/usr/bin/timeout",
                                                .args = {"20", QUIPDAT_BINARY, "edit", "1"},
                                                .directory = dir_.path(),
                                                .environment = {"VISUAL=" + c.editor, "TMPDIR=" + tmp}});
    EXPECT_EQ(run.status, ExitStatus::Code(1));
    EXPECT_EQ(run.stderr_text, "quipdat: thought 1: " + c.reason + "; nothing changed\n");
    EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"), Quips({"Kept as it is"}));
    EXPECT_THAT(Entries(tmp), ElementsAre());
  }

  // Ended by a signal while the editor runs: the copy goes, and the run
  // ends by that signal.
  for (const int signal_number : {SIGHUP, SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    const CapturedRun run = Keeper(dir_.path(), {"edit", "1"}, "",
                                   {"VISUAL=kill -" + std::to_string(signal_number) + " $PPID; :",
                                    "TMPDIR=" + tmp});
    EXPECT_EQ(run.status, ExitStatus::Signal(signal_number));
    EXPECT_THAT(Entries(tmp), ElementsAre());
  }

  // And at the prompt to edit a refused text again, by every signal whose
  // default ends a process (quipdat ignores SIGXFSZ).
  for (const int signal_number : platform::kEndingSignals) {
    if (signal_number == SIGXFSZ) continue;
    SCOPED_TRACE(strsignal(signal_number));
    const TempDir editor_dir;
    const std::string editor = ScriptedEditor(editor_dir, {std::string(80, 'x') + "\n"});
    PtySession prompt({.binary = QUIPDAT_BINARY, .args = {"edit", "1"}, .directory = dir_.path(),
                       .environment = {"VISUAL=" + editor, "TMPDIR=" + tmp}});
    ASSERT_TRUE(prompt.WaitForText("Edit it again? [Y/n]")) << prompt.ScreenText();
    EXPECT_THAT(Entries(tmp), ::testing::SizeIs(1));
    prompt.Signal(signal_number);
    EXPECT_EQ(prompt.WaitExit(), ExitStatus::Signal(signal_number));
    EXPECT_THAT(Entries(tmp), ElementsAre());
  }
  EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"), Quips({"Kept as it is"}));
}

// `quipdat edit N | head -2` with no editor set: vi, whose screen goes into
// the pipe until its reader leaves. Then quipdat's own report meets the
// broken pipe: its summary once the private file is gone, or, when the
// reader has its errors too, the refusal of the text while the file is
// still there. Either way the run ends by SIGPIPE and leaves nothing.
TEST_F(QuipdatKeeperTest, EditIntoAPipeWhoseReaderLeavesLeavesNothingBehind) {
  dir_.Write("QUIPWELL.DAT", Quips({"Kept as it is"}));
  const std::string tmp = dir_.MakeDirectory("tmp");
  struct Case {
    std::string pipeline;  // $0 is quipdat
    std::string saved;     // what vi leaves in the file; "" nothing new
  };
  const Case cases[] = {
      {"\"$0\" edit 1", ""},
      {"\"$0\" edit 1 2>&1", "two\n%\nthoughts\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pipeline);
    const TempDir bin;
    bin.Write("saved", c.saved);
    bin.Write("vi",
              "#!/bin/sh\n"
              "trap '' PIPE\n"
              "while echo '~' 2>/dev/null; do :; done\n"
              "[ -s \"$(dirname \"$0\")/saved\" ] && cat \"$(dirname \"$0\")/saved\" > \"$1\"\n"
              "exit 0\n");
    ::chmod(bin.Path("vi").c_str(), 0755);
    const std::string status = bin.Path("status");
    const CapturedRun run = RunWithoutTerminal(
        {.binary = "/bin/sh",
         .args = {"-c", "{ " + c.pipeline + "; echo $? > \"$1\"; } | head -2 >/dev/null", QUIPDAT_BINARY, status},
         .directory = dir_.path(),
         .environment = {"VISUAL", "EDITOR", "PATH=" + bin.path() + ":/usr/bin:/bin", "TMPDIR=" + tmp}});
    EXPECT_EQ(run.status, ExitStatus::Code(0)) << run.stderr_text;
    EXPECT_EQ(bin.Read("status"), std::to_string(128 + SIGPIPE) + "\n") << run.stderr_text;
    EXPECT_THAT(Entries(tmp), ElementsAre());
    EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"), Quips({"Kept as it is"}));
  }
}

// An editor that notes each signal it is sent (those in `trapped`; the
// others act as they would) in the file "got" and on the terminal, says on
// the terminal that it is ready, and saves its text once the test lets it
// go on.
std::string SignalledEditor(const TempDir& dir, const std::vector<int>& trapped) {
  std::string script = "#!/bin/sh\ndir=$(dirname \"$0\")\n";
  for (const int signal_number : trapped) {
    const std::string n = std::to_string(signal_number);
    script += "trap 'echo " + n + " >> \"$dir/got\"; echo editor got " + n + "' " + n + "\n";
  }
  script +=
      "echo editor ready\n"
      "i=0\n"  // at most ten seconds, so that a failed test leaves no editor behind
      "while [ ! -e \"$dir/go\" ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i + 1)); done\n"
      "echo 'Saved after the signal' > \"$1\"\n";
  dir.Write("editor.sh", script);
  ::chmod(dir.Path("editor.sh").c_str(), 0755);
  return dir.Path("editor.sh");
}

// An ending signal sent to edit while the editor runs is passed on to the
// editor; edit waits for it and then ends by that signal, its private file
// gone and nothing changed, whatever the editor saved meanwhile. What the
// terminal's keys send reaches the editor from the terminal itself: the
// interrupt key is the editor's (a line editor lives through it) unless it
// ends the editor, and a signal the caller ignores ends nothing.
TEST_F(QuipdatKeeperTest, ASignalWhileTheEditorRunsIsPassedOnAndEndsEditOnceTheEditorHasEnded) {
  const std::string tmp = dir_.MakeDirectory("tmp");
  std::vector<int> signals;
  for (const int signal_number : platform::kEndingSignals) {
    if (signal_number != SIGXFSZ) signals.push_back(signal_number);  // quipdat ignores it
  }
  struct Case {
    std::string what;
    int signal_number;
    bool typed = false;          // Ctrl+C on the terminal, not kill(2)
    bool editor_traps = true;    // the editor lives through it
    bool caller_ignores = false; // as nohup leaves SIGHUP
  };
  std::vector<Case> cases;
  for (const int signal_number : signals) cases.push_back({strsignal(signal_number), signal_number});
  cases.push_back({"Ctrl+C, which the editor lives through", SIGINT, true});
  cases.push_back({"Ctrl+C, which ends the editor", SIGINT, true, false});
  cases.push_back({"SIGHUP, which the caller ignores", SIGHUP, false, true, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.Write("QUIPWELL.DAT", Quips({"Before"}));
    const TempDir editor_dir;
    std::vector<int> trapped = signals;
    if (!c.editor_traps) std::erase(trapped, c.signal_number);
    const std::string editor = SignalledEditor(editor_dir, trapped);
    RunOptions options{.binary = QUIPDAT_BINARY, .args = {"edit", "1"}, .directory = dir_.path(),
                       .environment = {"VISUAL=" + editor, "TMPDIR=" + tmp}};
    if (c.caller_ignores) {
      options.args = {"-c", "trap '' HUP; exec \"$0\" edit 1", QUIPDAT_BINARY};
      options.binary = "/bin/sh";
    }
    PtySession run(options);
    ASSERT_TRUE(run.WaitForText("editor ready")) << run.ScreenText();
    if (c.typed) {
      run.Send("\x03");
    } else {
      run.Signal(c.signal_number);
    }
    const bool passed_on = !c.typed && !c.caller_ignores;
    if (passed_on || (c.typed && c.editor_traps)) {
      ASSERT_TRUE(run.WaitForText("editor got " + std::to_string(c.signal_number))) << run.ScreenText();
    }
    if (c.editor_traps) {
      EXPECT_FALSE(run.WaitUntil([&] { return run.Ended(); }, Millis(100))) << "edit waits for its editor";
    }
    editor_dir.Write("go", "");
    const bool ends_edit = passed_on || (c.typed && !c.editor_traps);
    EXPECT_EQ(run.WaitExit(), ends_edit ? ExitStatus::Signal(c.signal_number) : ExitStatus::Code(0)) << run.ScreenText();
    // Sent once: passed on by edit, or by the terminal to the editor alone.
    EXPECT_EQ(editor_dir.Read("got").value_or(""),
              passed_on || (c.typed && c.editor_traps) ? std::to_string(c.signal_number) + "\n" : "");
    EXPECT_THAT(Entries(tmp), ElementsAre());
    EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"), ends_edit ? Quips({"Before"}) : Quips({"Saved after the signal"}));
  }
}

TEST_F(QuipdatKeeperTest, EditOnATerminalOffersToEditARefusedTextAgain) {
  dir_.Write("QUIPWELL.DAT", Quips({"Old words"}));
  const TempDir editor_dir;
  // The first text is refused for its length and the second is good, so the command must start the
  // editor twice to succeed.
  const std::string editor = ScriptedEditor(editor_dir, {std::string(80, 'x') + "\n", "New words\n"});
  PtySession run({.binary = QUIPDAT_BINARY, .args = {"edit", "1"}, .directory = dir_.path(),
                  .environment = {"VISUAL=" + editor}});
  ASSERT_TRUE(run.WaitForText("Edit it again? [Y/n]")) << run.ScreenText();
  EXPECT_THAT(run.ScreenText(), HasSubstr("line is 80 characters long"));
  // The refused text has changed nothing so far; this answer starts the second run of the editor.
  run.Send("y\r");
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
  EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"), Quips({"New words"}));
  // A count of 2 rules out both a third start and a success after the first.
  EXPECT_EQ(editor_dir.Read("runs"), "2\n");
}

TEST_F(QuipdatKeeperTest, ConfigShowsTheSettingsAndConfigEditWritesThemBackAsCodePage437) {
  const std::string tail = "Lines after the sixth\r\nare the sysop's own \xB0\r\nno end";
  dir_.Write("QUIPWELL.CFG", "\x03" "2Good day\r\n\x03" "3Two\r\n\xC4\xC4\r\n\xCD\xCD\r\nU\r\n2\r\n" + tail);
  const CapturedRun shown = Keeper(dir_.path(), {"config"});
  EXPECT_EQ(shown.status, ExitStatus::Code(0));
  EXPECT_THAT(Lines(shown.stdout_text),
              ElementsAre(HasSubstr("QUIPWELL.CFG"), "Header line 1:  ♥2Good day", "Header line 2:  ♥3Two",
                          "Header bar:     ──", "Footer bar:     ══", "Thought colour: U", "Trailer colour: 2"));

  const TempDir editor_dir;
  const std::string editor =
      ScriptedEditor(editor_dir, {"♥2Good day\n♥3Two\n──\n══\nU\n2\nseventh\n", "♥4Bonne journée\n♥3Two\n──\n══\nY\n2\n"});
  // Seven lines: refused, and without a terminal that ends it.
  const CapturedRun seven = Keeper(dir_.path(), {"config", "edit"}, "", {"VISUAL=" + editor});
  EXPECT_EQ(seven.status, ExitStatus::Code(1));
  EXPECT_EQ(seven.stderr_text, "QUIPWELL.CFG: the text has 7 lines; the settings are six\nquipdat: nothing changed\n");
  EXPECT_EQ(editor_dir.Read("seen1"), "♥2Good day\n♥3Two\n──\n══\nU\n2\n");

  const CapturedRun edited = Keeper(dir_.path(), {"config", "edit"}, "", {"VISUAL=" + editor});
  EXPECT_EQ(edited.status, ExitStatus::Code(0)) << edited.stderr_text;
  EXPECT_EQ(*dir_.Read("QUIPWELL.CFG"),
            "\x03" "4Bonne journ\x82" "e\r\n\x03" "3Two\r\n\xC4\xC4\r\n\xCD\xCD\r\nY\r\n2\r\n" + tail);
  EXPECT_THAT(Entries(dir_.path()), ElementsAre("QUIPWELL.CFG"));

  // What would be a control code in the menu file is refused as import
  // refuses it, and check names it in a file written by other means.
  const std::string written = *dir_.Read("QUIPWELL.CFG");
  struct Refused {
    std::string first_line;
    std::string reason;
  };
  const Refused refused[] = {
      {"\x1b]0;title\x07\x1b[2Jred", "line 1: control character U+001B ESCAPE at column 1 cannot be stored"},
      {"bell\x07", "line 1: control character U+0007 BELL at column 5 cannot be stored"},
      {"tab\there", "line 1: control character U+0009 CHARACTER TABULATION at column 4 cannot be stored"},
      {"☺ hello", "line 1: '☺' (U+263A) at column 1 would be stored as byte 01h, a control code in the menu file"},
      {"Good day ♥", "line 1: a heart code (byte 03h) without its colour character at column 10"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.first_line);
    const TempDir bad_dir;
    const std::string bad = ScriptedEditor(bad_dir, {r.first_line + "\n♥3Two\n──\n══\nY\n2\n"});
    const CapturedRun run = Keeper(dir_.path(), {"config", "edit"}, "", {"VISUAL=" + bad});
    EXPECT_EQ(run.status, ExitStatus::Code(1));
    EXPECT_EQ(run.stderr_text, "QUIPWELL.CFG: " + r.reason + "\nquipdat: nothing changed\n");
    EXPECT_EQ(*dir_.Read("QUIPWELL.CFG"), written);
  }
  dir_.Write("QUIPWELL.CFG", "\x03" "2Hi\x1b[2J\r\n\x03" "3Two\r\n\xC4\r\n\xCD\r\nY\r\n2\x03\r\n");
  const CapturedRun check = Keeper(dir_.path(), {"check"});
  EXPECT_THAT(Lines(check.stdout_text),
              ::testing::IsSupersetOf(
                  {"QUIPWELL.CFG: problem: setting 1 holds control byte 1Bh at column 5: quipwell copies it into the "
                   "menu file, where it is a control code that reaches the callers' terminals. To fix: quipdat config "
                   "edit.",
                   "QUIPWELL.CFG: problem: setting 6 holds a heart code (byte 03h) without its colour character at "
                   "column 2: quipwell copies it into the menu file, where it is a control code that reaches the "
                   "callers' terminals. To fix: quipdat config edit."}));
}

// Holds the collection's writers' lock, as another quipdat would, until
// destroyed.
class CollectionLockHolder {
 public:
  // Opened without O_CREAT, so the lock file must exist already. A write lock needs a descriptor
  // open for writing. O_CLOEXEC keeps the descriptor from programs started later, which would
  // otherwise hold the lock on after this object is gone.
  explicit CollectionLockHolder(const std::string& lock_path) : fd_(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC)) {
    // The braces set the remaining fields to zero; an F_OFD lock is refused if l_pid is not 0.
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    // F_OFD_SETLK does not wait: when another holds the first byte, held_ stays false. The lock
    // belongs to the open file and not to the process.
    held_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &range) == 0;
  }
  ~CollectionLockHolder() {
    // Closing the one descriptor of this open file also releases the lock.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice and release the lock too early.
  CollectionLockHolder(const CollectionLockHolder&) = delete;
  CollectionLockHolder& operator=(const CollectionLockHolder&) = delete;
  // False when the open or the lock failed. The constructor reports neither, so callers must ask.
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

TEST_F(QuipdatKeeperTest, ARemovalWhoseNumbersNoLongerHoldRemovesNothing) {
  // The first writer makes the lock file.
  dir_.Write("in.txt", "alpha\n%\nbeta\n%\ngamma\n%\n");
  ASSERT_EQ(Keeper(dir_.path(), {"import", "in.txt"}).status, ExitStatus::Code(0));
  const std::string rewritten = Quips({"beta", "gamma"});
  struct Case {
    std::string what;
    // An empty string stands for the append case, in which the test adds a record to the file and
    // doesn't replace it.
    std::string meanwhile;  // the data file another program leaves
    int status;
  };
  // After the rewrite, thought 2 is "gamma" and no longer the "beta" that the user meant, so the
  // removal is refused. After the append, 2 is still "beta", so the removal goes ahead and must
  // keep the new "delta".
  for (const Case& c : {Case{"a rewrite", rewritten, 1}, Case{"an append", "", 0}}) {
    SCOPED_TRACE(c.what);
    dir_.Write("QUIPWELL.DAT", Quips({"alpha", "beta", "gamma"}));
    // The optional lets the test release the lock at a chosen moment; the holder is built in place
    // because it can't be copied.
    std::optional<CollectionLockHolder> holder(std::in_place, dir_.Path("QUIPWELL.LCK"));
    ASSERT_TRUE(holder->held());
    const pid_t remove = Spawn(dir_.path(), {QUIPDAT_BINARY, "remove", "2"});
    // The order matters here: the command has to be waiting for the lock before the file changes.
    // Otherwise it might first read the collection afterwards and see nothing unusual.
    ASSERT_TRUE(quipwell::testing::BecomesBlockedInLock(remove));
    if (c.meanwhile.empty()) {
      std::ofstream(dir_.Path("QUIPWELL.DAT"), std::ios::app) << ThoughtRecordBytes({"delta"});
    } else {
      dir_.Write("new.tmp", c.meanwhile);
      // The rename puts a new file under the name, so a command that has the old one open must
      // notice that it is no longer the collection.
      ASSERT_EQ(::rename(dir_.Path("new.tmp").c_str(), dir_.Path("QUIPWELL.DAT").c_str()), 0);
    }
    // Releasing the lock lets the waiting removal go on, now with the changed file in place.
    holder.reset();
    EXPECT_EQ(Wait(remove), ExitStatus::Code(c.status));
    EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"),
              c.meanwhile.empty() ? Quips({"alpha", "gamma", "delta"}) : rewritten);
  }
}

// fix-data cuts what follows the last whole thought, and only that; check
// advises it, with a board name that could read as an option given so that
// it cannot.
TEST_F(QuipdatKeeperTest, FixDataCutsAPartialThoughtOffAsCheckAdvises) {
  const std::string two = Quips({"alpha", "beta"});
  const struct {
    const char* what;
    std::optional<std::string> data;  // nullopt: no data file
    int status;
    std::string said;  // on standard output, or on standard error for status 1
    std::optional<std::string> after;
  } cases[] = {
      {"a partial thought", two + "partial", 0,
       "QUIPWELL.DAT: cut off the 7 bytes after thought 2, which were not a whole thought; it holds 2 thoughts.\n",
       two},
      {"whole thoughts only", two, 0, "QUIPWELL.DAT: holds 2 thoughts and nothing after them; nothing to do.\n", two},
      {"nothing but a part", std::string("abc"), 0,
       "QUIPWELL.DAT: cut off the 3 bytes, which were not a whole thought; it holds 0 thoughts.\n", std::string()},
      {"no data file", std::nullopt, 1,
       "quipdat: QUIPWELL.DAT: No such file or directory; the file is unchanged; add thoughts with: quipdat import "
       "FILE\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string board = dir_.MakeDirectory(std::string("b") + std::to_string(&c - cases));
    if (c.data) dir_.Write(std::string("b") + std::to_string(&c - cases) + "/QUIPWELL.DAT", *c.data);
    const CapturedRun run = Keeper(board, {"fix-data"});
    EXPECT_EQ(run.status, ExitStatus::Code(c.status));
    EXPECT_EQ(c.status == 0 ? run.stdout_text : run.stderr_text, c.said);
    EXPECT_EQ(ReadFile(board + "/QUIPWELL.DAT"), c.after);
  }

  // The advice for a board named "-x", run as check gives it.
  dir_.MakeDirectory("-x");
  dir_.Write("-x/QUIPWELL.DAT", two + "partial");
  const CapturedRun check = Keeper(dir_.path(), {"-d", "-x", "check"});
  const std::string advice = "To drop them now: quipdat -d ./-x fix-data";
  ASSERT_THAT(check.stdout_text, HasSubstr(advice));
  EXPECT_EQ(check.stdout_text.find("truncate"), std::string::npos) << check.stdout_text;
  const std::string command = advice.substr(std::string_view("To drop them now: ").size());
  const CapturedRun advised = RunWithoutTerminal(
      {.binary = "/bin/sh",
       .args = {"-c", "PATH=\"$(dirname \"$0\")\":$PATH; " + command, QUIPDAT_BINARY},
       .directory = dir_.path()});
  EXPECT_EQ(advised.status, ExitStatus::Code(0)) << advised.stderr_text;
  EXPECT_EQ(*dir_.Read("-x/QUIPWELL.DAT"), two);

  // A writer at work when fix-data starts: fix-data waits for the lock, and
  // the thought the writer completes meanwhile stays whole.
  dir_.Write("QUIPWELL.DAT", two + ThoughtRecordBytes({"gamma"}).substr(0, 100));
  dir_.Write("QUIPWELL.LCK", "");
  std::optional<CollectionLockHolder> holder(std::in_place, dir_.Path("QUIPWELL.LCK"));
  ASSERT_TRUE(holder->held());
  const pid_t fix = Spawn(dir_.path(), {QUIPDAT_BINARY, "fix-data"});
  ASSERT_TRUE(quipwell::testing::BecomesBlockedInLock(fix));
  dir_.Write("QUIPWELL.DAT", two + ThoughtRecordBytes({"gamma"}));
  holder.reset();
  EXPECT_EQ(Wait(fix), ExitStatus::Code(0));
  EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"), Quips({"alpha", "beta", "gamma"}));
}

TEST_F(QuipdatKeeperTest, AnEditIsRefusedWhenTheThoughtChangedMeanwhile) {
  dir_.Write("QUIPWELL.DAT", Quips({"Before", "Other"}));
  dir_.Write("other.txt", "Changed by someone else\n");
  // The replacement runs inside the editor script, so it falls between the reading of the thought
  // and the storing of the edit. It has to finish before the script does, which works because edit
  // does not hold the writers' lock while the editor runs.
  const TempDir editor_dir;
  // The editor saves its text, but another quipdat changes thought 1 first.
  editor_dir.Write("editor.sh", "#!/bin/sh\n\"" + std::string(QUIPDAT_BINARY) + "\" -d \"" + dir_.path() +
                                    "\" replace 1 \"" + dir_.Path("other.txt") + "\" >/dev/null\n"
                                    "echo 'My edit' > \"$1\"\n");
  ::chmod(editor_dir.Path("editor.sh").c_str(), 0755);
  const CapturedRun run = Keeper(dir_.path(), {"edit", "1"}, "", {"VISUAL=" + editor_dir.Path("editor.sh")});
  EXPECT_EQ(run.status, ExitStatus::Code(1));
  EXPECT_EQ(run.stderr_text, "quipdat: thought 1 of QUIPWELL.DAT changed after the command read it (another program "
                             "changed the collection); nothing changed\n");
  // The other program's text stays, and "My edit" is not stored over it.
  EXPECT_EQ(*dir_.Read("QUIPWELL.DAT"), Quips({"Changed by someone else", "Other"}));
}

TEST_F(QuipdatKeeperTest, AThoughtWithABlankFirstLineExportsWithAWordOnWhatImportWillDo) {
  dir_.Write("QUIPWELL.DAT", ThoughtRecordBytes({"", "Text on line two"}) + Quips({"Plain"}));
  const CapturedRun exported = Keeper(dir_.path(), {"export", "out.txt"});
  EXPECT_EQ(exported.status, ExitStatus::Code(0));
  // A note and not a failure: the file is written and the status is 0. It tells of the loss at
  // export, before the collection is built anew from the file.
  EXPECT_EQ(exported.stderr_text, "quipdat: thought 1: its first line is blank; importing it again drops the blank "
                                  "lines before its text\n");
  // The import goes to a directory of its own, so the original records can't count as copies.
  const std::string again = dir_.MakeDirectory("again");
  const CapturedRun imported = Keeper(again, {"import", dir_.Path("out.txt")});
  EXPECT_EQ(imported.status, ExitStatus::Code(0));
  EXPECT_THAT(Lines(imported.stdout_text),
              ElementsAre("Imported 2 thoughts, refused 0; QUIPWELL.DAT holds 2 thoughts.",
                          "Dropped 1 blank line before the text of a thought."));
  // The round trip is not exact: the text moves up to the first line of its record, as the note
  // said it would.
  EXPECT_EQ(ReadFile(again + "/QUIPWELL.DAT"), Quips({"Text on line two", "Plain"}));
}

}  // namespace
}  // namespace quipwell::e2e

#endif  // QUIPDAT_BINARY
