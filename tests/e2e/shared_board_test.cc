// A board shared by two users: `quipdat check`, run as the user who will
// work there, says whether that user could make a normal run or save a new
// thought, and the real programs run as that user bear it out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/pty_harness.h"

#ifdef QUIPDAT_BINARY

namespace quipwell::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The board's group; the other user is 65534, in it or not.
constexpr const char* kGroup = "4242";

RunOptions AsOtherUser(RunOptions options, bool in_group) {
  std::vector<std::string> args = {"--reuid=65534", "--regid=65534"};
  args.push_back(in_group ? std::string("--groups=") + kGroup : "--clear-groups");
  args.push_back("--");
  args.push_back(options.binary);
  args.insert(args.end(), options.args.begin(), options.args.end());
  options.binary = "/usr/bin/setpriv";
  options.args = std::move(args);
  return options;
}

CapturedRun Shell(const std::string& directory, const std::string& script) {
  return RunWithoutTerminal({.binary = "/bin/sh", .args = {"-ec", script}, .directory = directory});
}

constexpr const char* kNormalRun = "could not make a normal run here: ";
constexpr const char* kSave = "could not save a thought with quipwell ADD here: ";

TEST(SharedBoardTest, CheckForeseesWhatTheRunningUserCouldDo) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to give the files away and to run as another user";
  // The board as the README sets it up: group 4242, setgid directory,
  // umask 002 modes, the lock file 0660.
  const std::string shared = std::string("chgrp -R ") + kGroup +
                             " . && chmod 2775 . && chmod 0664 QUIPWELL.CFG QUIPWELL.DAT QUIPWELL.MNU && "
                             "chmod 0660 QUIPWELL.LCK";
  const struct Case {
    const char* what;
    std::string setup;  // run as root in the board after `shared`
    bool in_group;
    std::string normal_run;  // what check says stops a normal run; "" when nothing does
    std::string save;        // the same for an ADD save
    bool import_agrees = true;  // import appends as a save does, but reads no configuration
  } cases[] = {
      {"set up as the README says, a member", "true", true, "", ""},
      {"set up as the README says, not a member", "true", false,
       "the directory . is not writable for you (its group 4242 may, and you are not in that group)",
       "QUIPWELL.DAT is not readable and writable for you (its group 4242 may"},
      {"the collection not group-writable", "chmod 0644 QUIPWELL.DAT", true, "",
       "QUIPWELL.DAT is not readable and writable for you: a save appends"},
      {"the lock file not group-writable", "chmod 0640 QUIPWELL.LCK", true, "",
       "QUIPWELL.LCK is not readable and writable for you"},
      {"the configuration private to root", "chmod 0600 QUIPWELL.CFG", true,
       "QUIPWELL.CFG is not readable for you: quipwell reads its settings",
       "QUIPWELL.CFG is not readable for you", false},
      {"no configuration in a directory only root may write", "rm QUIPWELL.CFG && chmod 2755 .", true,
       "quipwell creates QUIPWELL.CFG there first", "quipwell creates QUIPWELL.CFG there first", false},
      {"a sticky directory and root's menu", "chmod 3777 . && chown root QUIPWELL.MNU", true,
       "the directory has the sticky bit and QUIPWELL.MNU belongs to another user", ""},
      {"an empty menu only root may write", "chmod 0644 QUIPWELL.MNU && : > QUIPWELL.MNU && chmod 2755 .", true,
       "QUIPWELL.MNU is not writable for you: a normal run writes the empty menu in place", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string board = dir.MakeDirectory("board");
    const CapturedRun prepared = Shell(
        board, std::string("'") + QUIPDAT_BINARY + "' import '" + QUIPWELL_SOURCE_DIR + "/data/thoughts.txt' && '" +
                   QUIPWELL_BINARY + "' </dev/null && " + shared + " && " + c.setup);
    ASSERT_EQ(prepared.status, ExitStatus::Code(0)) << c.what << ": " << prepared.stdout_text << prepared.stderr_text;

    const CapturedRun check =
        RunWithoutTerminal(AsOtherUser({.binary = QUIPDAT_BINARY, .args = {"check"}, .directory = board}, c.in_group));
    for (const auto& [job, expected] : {std::pair{kNormalRun, c.normal_run}, std::pair{kSave, c.save}}) {
      if (expected.empty()) {
        EXPECT_THAT(check.stdout_text, Not(HasSubstr(job))) << c.what;
      } else {
        EXPECT_THAT(check.stdout_text, HasSubstr(std::string(job))) << c.what << "\n" << check.stdout_text;
        const std::size_t at = check.stdout_text.find(job);
        const std::string line =
            at == std::string::npos ? "" : check.stdout_text.substr(at, check.stdout_text.find('\n', at) - at);
        EXPECT_THAT(line, HasSubstr(expected)) << c.what;
        EXPECT_EQ(check.status, ExitStatus::Code(1)) << c.what;
      }
    }

    // The programs themselves, as that user: a normal run with no terminal,
    // and an import of one thought standing for the save.
    const CapturedRun normal =
        RunWithoutTerminal(AsOtherUser({.binary = QUIPWELL_BINARY, .directory = board}, c.in_group));
    EXPECT_EQ(normal.status, ExitStatus::Code(c.normal_run.empty() ? 0 : 1)) << c.what << ": " << normal.stdout_text;
    if (c.import_agrees) {
      dir.Write("one.txt", "A thought that only a writer could add.\n");
      const CapturedRun import = RunWithoutTerminal(
          AsOtherUser({.binary = QUIPDAT_BINARY, .args = {"import", "../one.txt"}, .directory = board}, c.in_group));
      EXPECT_EQ(import.status, ExitStatus::Code(c.save.empty() ? 0 : 3)) << c.what << ": " << import.stderr_text;
    }
  }
}

// Where a writer may not create QUIPWELL.LCK, it locks QUIPWELL.DAT itself,
// and every user who may read that file can then hold up its saves. check,
// run as that writer, says so and how to mend it; mended its way, the
// reader's lock holds up nobody.
TEST(SharedBoardTest, CheckWarnsWhereReadersOfTheDataFileCanHoldUpSaves) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to give the files away and to run as another user";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string board = dir.MakeDirectory("board");
  ASSERT_EQ(Shell(board, std::string("'") + QUIPDAT_BINARY + "' import '" + QUIPWELL_SOURCE_DIR +
                             "/data/thoughts.txt' && rm QUIPWELL.LCK && chmod 0755 . && chmod 0666 QUIPWELL.DAT")
                .status,
            ExitStatus::Code(0));
  const auto as_writer = [&](std::vector<std::string> args) {
    return RunWithoutTerminal(AsOtherUser({.binary = QUIPDAT_BINARY, .args = std::move(args), .directory = board}, false));
  };

  // Any reader: here the test itself, with a read lock on the data file.
  const int reader = ::open((board + "/QUIPWELL.DAT").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  struct flock read_lock {};
  read_lock.l_type = F_RDLCK;
  read_lock.l_whence = SEEK_SET;
  read_lock.l_len = 2;
  ASSERT_EQ(::fcntl(reader, F_OFD_SETLK, &read_lock), 0);

  CapturedRun check = as_writer({"check"});
  EXPECT_EQ(check.status, ExitStatus::Code(1));
  EXPECT_THAT(check.stdout_text, HasSubstr("QUIPWELL.DAT: problem: carries the writers' lock itself"));
  EXPECT_THAT(check.stdout_text, HasSubstr("every user who may read it can lock it and hold up every import"));
  const std::string mend = "install -m 0660 -g GROUP /dev/null QUIPWELL.LCK";
  EXPECT_THAT(check.stdout_text, HasSubstr(mend));
  CapturedRun add = as_writer({"--wait", "1", "add", "Held up by a reader"});
  EXPECT_EQ(add.status, ExitStatus::Code(1));
  EXPECT_THAT(add.stderr_text, HasSubstr("still locked by another program after 1 s"));
  // Root may make the lock file, so for root there is nothing to say.
  EXPECT_THAT(RunWithoutTerminal({.binary = QUIPDAT_BINARY, .args = {"check"}, .directory = board}).stdout_text,
              Not(HasSubstr("carries the writers' lock")));

  // Mended as check says, for the writer's group.
  ASSERT_EQ(Shell(board, "install -m 0660 -g 65534 /dev/null QUIPWELL.LCK").status, ExitStatus::Code(0));
  check = as_writer({"check"});
  EXPECT_THAT(check.stdout_text, Not(HasSubstr("carries the writers' lock")));
  add = as_writer({"--wait", "1", "add", "Past the reader"});
  EXPECT_EQ(add.status, ExitStatus::Code(0)) << add.stderr_text;
  ::close(reader);
}

}  // namespace
}  // namespace quipwell::e2e

#endif  // QUIPDAT_BINARY
