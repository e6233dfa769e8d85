// A board that belongs to another user: whoever owns the board directory,
// or a name in it, cannot steer root's runs (or a group member's) at files
// that user could not reach, and what the programs make or rewrite stays
// the board's. Each row runs the real programs as root, as nobody (65534)
// or as a third user (1000, in nobody's group), and then a shell check of
// what is left behind, run as root.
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

enum class Who { Root, Nobody, Member };

RunOptions As(Who who, RunOptions options) {
  if (who == Who::Root) return options;
  std::vector<std::string> args;
  if (who == Who::Nobody) {
    args = {"--reuid=65534", "--regid=65534", "--clear-groups"};
  } else {
    args = {"--reuid=1000", "--regid=1000", "--groups=65534"};
  }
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

// Beside the board: secret/ (root's, 0700) holds SECRET, a record's worth
// of a root-only file, SECRET6, six lines, PASSWD and BACKUP, each with a
// copy in orig/ to compare with. The board (nobody:nogroup 0775) holds the
// sample collection, its menu and settings, all nobody's and 0664.
constexpr const char* kBoard = R"(
  mkdir secret orig board && chmod 0700 secret
  { printf 'root:x:0:0:the first line of a secret\r\n'; head -c 600 /dev/zero | tr '\0' s; } > secret/SECRET
  printf 'SECRETLINE%s\r\n' 1 2 3 4 5 6 > secret/SECRET6
  cp /etc/passwd secret/PASSWD
  echo 'an old backup' > secret/BACKUP
  chmod 0600 secret/*
  cp -p secret/* orig/
  printf 'A thought to add.\n' > one.txt
  cd board
  "$QUIPDAT" import "$SAMPLE" >/dev/null
  "$QUIPWELL" </dev/null >/dev/null
  chown -R 65534:65534 . && chmod 0775 . && chmod 0664 QUIPWELL.*
)";

// True afterwards, in every row: the secret files are as they were, and no
// lock file or anything else appeared beside them.
constexpr const char* kSecretsKept =
    "cmp secret/SECRET orig/SECRET && cmp secret/SECRET6 orig/SECRET6 && cmp secret/PASSWD orig/PASSWD && "
    "cmp secret/BACKUP orig/BACKUP && [ \"$(ls secret | wc -l)\" = 4 ]";

TEST(AuthorityTest, NobodyCanSteerAnotherUsersRunsThroughTheBoard) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to own files as other users and to run as them";
  const struct Case {
    const char* what;
    std::string setup;  // run as root in board/ after kBoard
    Who who;
    std::vector<std::string> quipdat;  // empty: a normal run of quipwell
    int status;
    std::string after;  // run as root in board/; must succeed
    std::string says = "";  // in the run's output
  } cases[] = {
      {"root's normal run, nobody's link at the data file to a secret",
       "rm QUIPWELL.DAT && ln -s ../secret/SECRET QUIPWELL.DAT && chown -h 65534:65534 QUIPWELL.DAT", Who::Root, {}, 1,
       "! grep -q root: QUIPWELL.MNU"},
      {"root's normal run, nobody's link at the settings to six secret lines",
       "rm QUIPWELL.CFG && ln -s ../secret/SECRET6 QUIPWELL.CFG && chown -h 65534:65534 QUIPWELL.CFG", Who::Root, {},
       1, "! grep -q SECRETLINE QUIPWELL.MNU"},
      {"root's import, nobody's link at the data file",
       "rm QUIPWELL.DAT && ln -s ../secret/SECRET QUIPWELL.DAT && chown -h 65534:65534 QUIPWELL.DAT", Who::Root,
       {"import", "../one.txt"}, 1, "true"},
      {"root's remove, nobody's link at the data file",
       "rm QUIPWELL.DAT && ln -s ../secret/SECRET QUIPWELL.DAT && chown -h 65534:65534 QUIPWELL.DAT", Who::Root,
       {"remove", "1"}, 1, "true"},
      {"root's fix-config, nobody's link at the settings to a copy of passwd",
       "rm QUIPWELL.CFG && ln -s ../secret/PASSWD QUIPWELL.CFG && chown -h 65534:65534 QUIPWELL.CFG", Who::Root,
       {"fix-config"}, 1, "true"},
      {"root's export, nobody's link at the file to write",
       "ln -s ../secret/BACKUP backup.txt && chown -h 65534:65534 backup.txt", Who::Root, {"export", "backup.txt"}, 1,
       "[ -L backup.txt ]"},
      {"root's export through nobody's link to /dev/null",
       "ln -s /dev/null null && chown -h 65534:65534 null", Who::Root, {"export", "null"}, 1, "true"},
      {"root's export onto a block device", "mknod block b 7 250", Who::Root, {"export", "block"}, 1,
       "[ -b block ]", "block device"},
      {"root's export to /dev/null", "true", Who::Root, {"export", "/dev/null"}, 0, "true"},
      {"root's normal run, root's own link to nobody's link to a secret",
       "rm QUIPWELL.DAT && ln -s ../secret/SECRET HOP && chown -h 65534:65534 HOP && ln -s HOP QUIPWELL.DAT",
       Who::Root, {}, 1, "! grep -q root: QUIPWELL.MNU"},
      {"root's normal run, nobody's link to nobody's collection elsewhere",
       "mkdir ../elsewhere && mv QUIPWELL.DAT ../elsewhere/ && chown 65534 ../elsewhere && "
       "ln -s ../elsewhere/QUIPWELL.DAT QUIPWELL.DAT && chown -h 65534:65534 QUIPWELL.DAT",
       Who::Root, {}, 0, "[ -s QUIPWELL.MNU ] && [ \"$(stat -c %U ../elsewhere/QUIPWELL.LCK)\" = nobody ]"},
      {"nobody's import, a second name of the third user's file in nobody's board",
       "rm QUIPWELL.DAT && cp ../secret/SECRET ../theirs && chown 1000 ../theirs && "
       "ln ../theirs QUIPWELL.DAT",
       Who::Nobody, {"import", "../one.txt"}, 1, "cmp ../theirs ../orig/SECRET"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string env = std::string("QUIPDAT='") + QUIPDAT_BINARY + "' QUIPWELL='" + QUIPWELL_BINARY +
                            "' SAMPLE='" + QUIPWELL_SOURCE_DIR + "/data/thoughts.txt'; ";
    const CapturedRun prepared = Shell(dir.path(), env + kBoard + "\n" + c.setup);
    ASSERT_EQ(prepared.status, ExitStatus::Code(0)) << c.what << ": " << prepared.stderr_text;
    const std::string board = dir.path() + "/board";
    RunOptions options = c.quipdat.empty() ? RunOptions{.binary = QUIPWELL_BINARY, .directory = board}
                                           : RunOptions{.binary = QUIPDAT_BINARY, .args = c.quipdat, .directory = board};
    const CapturedRun run = RunWithoutTerminal(As(c.who, options));
    EXPECT_EQ(run.status, ExitStatus::Code(c.status)) << c.what << ": " << run.stdout_text << run.stderr_text;
    if (!c.says.empty()) {
      EXPECT_THAT(run.stdout_text + run.stderr_text, ::testing::HasSubstr(c.says)) << c.what;
    }
    const CapturedRun after = Shell(board, "cd .. && " + std::string(kSecretsKept) + " && cd board && " + c.after);
    EXPECT_EQ(after.status, ExitStatus::Code(0)) << c.what << ": " << after.stdout_text << after.stderr_text;
  }
}

}  // namespace
}  // namespace quipwell::e2e

#endif  // QUIPDAT_BINARY
