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

// The ids a row's command runs under. Member reaches the board through its group alone: uid 1000
// owns nothing that kBoard makes, and group 65534 is only a supplementary group. A file Member
// creates in the board, which has no setgid bit, therefore starts out with group 1000, so a
// rewrite that keeps nogroup has to set the group itself.
enum class Who { Root, Nobody, Member };

// Turns a command into the same command under setpriv. For Nobody, `/bin/sh -c script` becomes
// `/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- /bin/sh -c script`. The options
// come by value, so the caller's copy stays as it was, and the directory passes through unchanged.
RunOptions As(Who who, RunOptions options) {
  // The test goes on only when it is root already, so this case needs no wrapper.
  if (who == Who::Root) return options;
  std::vector<std::string> args;
  if (who == Who::Nobody) {
    // A new uid and gid alone would leave root's supplementary groups in force, and the run could
    // then reach files through them. Clearing them leaves group 65534 as the only one.
    args = {"--reuid=65534", "--regid=65534", "--clear-groups"};
  } else {
    // The primary group is the user's own, 1000. The list given to --groups replaces root's
    // supplementary groups with the board's group.
    args = {"--reuid=1000", "--regid=1000", "--groups=65534"};
  }
  // Ends setpriv's own options, so what follows is taken as the command and its arguments, the
  // shell's -c included.
  args.push_back("--");
  // The program has to be copied into the arguments before options.binary is overwritten below,
  // and it goes ahead of its own arguments because setpriv runs the first word after the dashes.
  args.push_back(options.binary);
  args.insert(args.end(), options.args.begin(), options.args.end());
  // setpriv replaces itself with the command, so the exit status that comes back is the command's
  // own and can be compared with the row's status as it is for root.
  options.binary = "/usr/bin/setpriv";
  options.args = std::move(args);
  return options;
}

// Runs a script with the test's own identity, which is root wherever the table is used. It serves
// for the preparation and the final check; the command under test is started separately, because
// it may need another user and must not stop at its first failure.
CapturedRun Shell(const std::string& directory, const std::string& script) {
  // With -e a plain command that fails ends the script with its status. A failure inside an &&
  // chain does not trigger -e unless it is the chain's last command, but as the last chain of a
  // script it still gives the script a non-zero status, and that is how the setups and checks of
  // the table report.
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

// Links at nobody's names, owned by nobody.
std::string NobodysLink(const std::string& target, const std::string& name) {
  // The old name goes first because ln -s fails on one that exists, and chown -h changes the owner
  // of the link itself, where a plain chown would hand its target to nobody. A relative target
  // counts from the directory of the link: `../secret/SECRET` at QUIPWELL.DAT in board/ leads to
  // secret/SECRET beside the board. Neither argument is quoted, so both must be free of blanks and
  // shell characters.
  return "rm -f " + name + " && ln -s " + target + " " + name + " && chown -h 65534:65534 " + name;
}

// As nobody, from the board: the owner can still write after another's run.
constexpr const char* kNobodyAdds =
    "setpriv --reuid=65534 --regid=65534 --clear-groups \"$QUIPDAT\" add 'The owner writes on.' >/dev/null";
// Succeeds when find prints nothing, that is, when neither the current directory nor any entry
// under it belongs to root. find does not follow links here, so a link counts by its own owner and
// not by its target's.
constexpr const char* kNothingOfRoot = "[ -z \"$(find . -user root)\" ]";

// Every row goes through the same steps: build a new board and apply the row's setup as root, run
// the command as the row's user, compare status and output, then check the files as root. In the
// first row QUIPWELL.DAT becomes nobody's link to secret/SECRET; root's normal run must exit with
// 1, the secrets must equal their copies, and QUIPWELL.MNU must not contain `root:`.
TEST(AuthorityTest, NobodyCanSteerAnotherUsersRunsThroughTheBoard) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to own files as other users and to run as them";
  // The program without arguments and with an empty standard input. The variable stays unexpanded
  // in this string and is filled in by the shell that runs it, which in the unshare row is a
  // nested one.
  const std::string normal = "\"$QUIPWELL\" </dev/null";
  // One row of the table. The three scripts are shell text and share the variables set in env, but
  // each runs in a shell of its own, so only what they leave on disk carries over from one to the
  // next.
  const struct Case {
    const char* what;
    // kBoard ends with `cd board`, and the setup continues in that same shell, so its relative
    // paths count from the board.
    std::string setup;  // run as root in board/ after kBoard
    Who who;
    std::string run;    // run as `who` in board/
    // The exact exit code of the whole run script, normally that of its last command. Rows that
    // have to do something after the program, such as clearing an attribute or printing captured
    // output, save $? first and exit with it.
    int status;
    // Joined behind the check of the secrets with &&, so it cannot be empty: a row with nothing
    // more to verify says `true`.
    std::string after;  // run as root in board/; must succeed
    // Left empty, the output is not checked. Newlines count in the comparison: the row that begins
    // its text with one requires the message to start a line.
    std::string says = "";  // in the run's output
  } cases[] = {
      // Links and second names that are not followed.
      {"root's normal run, nobody's link at the data file to a secret", NobodysLink("../secret/SECRET", "QUIPWELL.DAT"),
       Who::Root, normal, 1, "! grep -q root: QUIPWELL.MNU"},
      {"root's normal run, nobody's link at the settings to six secret lines",
       NobodysLink("../secret/SECRET6", "QUIPWELL.CFG"), Who::Root, normal, 1, "! grep -q SECRETLINE QUIPWELL.MNU"},
      {"root's import, nobody's link at the data file", NobodysLink("../secret/SECRET", "QUIPWELL.DAT"), Who::Root,
       "\"$QUIPDAT\" import ../one.txt", 3, "true", "not followed"},
      // A directory's entries are not names the user typed: another user's
      // link among them is skipped and counted, the rest imported.
      {"root's import of a directory of nobody's, with nobody's link to six secret lines",
       "mkdir ../incoming && printf 'A thought.\\n' > ../incoming/a.txt && ln -s ../secret/SECRET6 ../incoming/b.txt && "
       "printf 'Nobody wrote this.\\n' > ../nobodys.txt && ln -s ../nobodys.txt ../incoming/d.txt && "
       "chown -hR 65534 ../incoming ../nobodys.txt && ln -s ../one.txt ../incoming/c.txt",
       Who::Root, "\"$QUIPDAT\" import ../incoming", 1,
       "! grep -q SECRETLINE QUIPWELL.DAT && t=$(\"$QUIPDAT\" export) && case $t in *'A thought.'*'A thought to add.'*"
       "'Nobody wrote this.'*) ;; *) false;; esac",
       "\nSkipped 1 link in a directory that the rule for links of quipwell(5) does not follow (such as "
       "../incoming/b.txt); nothing was read through it.\n"},
      {"a member's import of a directory of nobody's: the member's own link and root's followed, nobody's not",
       "mkdir ../incoming && printf 'A second thought.\\n' > ../two.txt && ln -s ../secret/SECRET6 ../incoming/a.txt && "
       "chown -hR 65534 ../incoming && ln -s ../one.txt ../incoming/b.txt && chown -h 1000 ../incoming/b.txt && "
       "ln -s ../two.txt ../incoming/c.txt",
       Who::Member, "\"$QUIPDAT\" import ../incoming", 1,
       "! grep -q SECRETLINE QUIPWELL.DAT && t=$(\"$QUIPDAT\" export) && case $t in *'A thought to add.'*"
       "'A second thought.'*) ;; *) false;; esac",
       "Skipped 1 link in a directory"},
      {"root's remove, nobody's link at the data file", NobodysLink("../secret/SECRET", "QUIPWELL.DAT"), Who::Root,
       "\"$QUIPDAT\" remove 1", 1, "true"},
      {"root's fix-config, nobody's link at the settings to a copy of passwd",
       NobodysLink("../secret/PASSWD", "QUIPWELL.CFG"), Who::Root, "\"$QUIPDAT\" fix-config", 1, "true"},
      {"root's check, nobody's link at the settings", NobodysLink("../secret/PASSWD", "QUIPWELL.CFG"), Who::Root,
       "\"$QUIPDAT\" check", 1, "true", "a symbolic link of nobody to a file of root; not followed"},
      {"root's export, nobody's link at the file to write", NobodysLink("../secret/BACKUP", "backup.txt"), Who::Root,
       "\"$QUIPDAT\" export backup.txt", 1, "[ -L backup.txt ]"},
      {"root's export through nobody's link to /dev/null", NobodysLink("/dev/null", "null"), Who::Root,
       "\"$QUIPDAT\" export null", 1, "true"},
      {"root's export onto a block device", "mknod block b 7 250", Who::Root, "\"$QUIPDAT\" export block", 1,
       "[ -b block ]", "block device"},
      {"root's export to /dev/null", "true", Who::Root, "\"$QUIPDAT\" export /dev/null", 0, "true"},
      {"nobody's export to /dev/stdout, a pipe", "true", Who::Nobody,
       "\"$QUIPDAT\" export /dev/stdout | cat > exported.txt", 0, "grep -q . exported.txt"},
      {"root's normal run, root's own link to nobody's link to a secret",
       NobodysLink("../secret/SECRET", "HOP") + " && rm QUIPWELL.DAT && ln -s HOP QUIPWELL.DAT", Who::Root, normal, 1,
       "! grep -q root: QUIPWELL.MNU"},
      {"root's normal run, nobody's link to nobody's collection elsewhere",
       "mkdir ../elsewhere && mv QUIPWELL.DAT ../elsewhere/ && chown 65534 ../elsewhere && " +
           NobodysLink("../elsewhere/QUIPWELL.DAT", "QUIPWELL.DAT"),
       Who::Root, "rm -f QUIPWELL.LCK && " + normal + " && \"$QUIPDAT\" add 'Through the link.'", 0,
       "[ -s QUIPWELL.MNU ] && [ \"$(stat -c %U ../elsewhere/QUIPWELL.LCK)\" = nobody ]"},
      {"nobody's import, a second name of the third user's file in nobody's board",
       "rm QUIPWELL.DAT && cp ../secret/SECRET ../theirs && chown 1000 ../theirs && ln ../theirs QUIPWELL.DAT",
       Who::Nobody, "\"$QUIPDAT\" import ../one.txt", 3, "cmp ../theirs ../orig/SECRET", "a second name"},

      {"where anyone may link any file, root's runs refuse a second name of root's secret in nobody's board",
       "rm QUIPWELL.DAT && ln ../secret/SECRET QUIPWELL.DAT && echo 0 > ../zero", Who::Root,
       "unshare -m sh -c 'mount --bind ../zero /proc/sys/fs/protected_hardlinks && " + normal +
           "; s=$?; \"$QUIPDAT\" import ../one.txt; exit $s'",
       1, "! grep -q root: QUIPWELL.MNU", "fs.protected_hardlinks is 0"},

      // What root's runs make is the board's.
      {"root's normal run and add make the lock file, the menu and the settings",
       "rm QUIPWELL.LCK QUIPWELL.MNU QUIPWELL.CFG", Who::Root, normal + " && \"$QUIPDAT\" add 'Root was here.'", 0,
       std::string(kNothingOfRoot) + " && [ -s QUIPWELL.CFG ] && " + kNobodyAdds + " && " +
           "[ \"$(stat -c %G:%a QUIPWELL.LCK)\" = nogroup:660 ]"},
      {"root's import into a board without a collection", "rm QUIPWELL.DAT QUIPWELL.LCK", Who::Root,
       "\"$QUIPDAT\" import ../one.txt", 0, std::string(kNothingOfRoot) + " && " + kNobodyAdds},
      {"root's remove keeps the ACL entry, the group, the mode and the user attribute",
       "setfacl -m u:1000:rw QUIPWELL.DAT && setfattr -n user.note -v kept QUIPWELL.DAT", Who::Root,
       "\"$QUIPDAT\" remove 1", 0,
       std::string(kNothingOfRoot) + " && getfacl -n QUIPWELL.DAT | grep -qx user:1000:rw- && " +
           "getfacl -n QUIPWELL.DAT | grep -qx group::rw- && getfacl -n QUIPWELL.DAT | grep -qx mask::rw- && " +
           "[ \"$(stat -c %U:%G QUIPWELL.DAT)\" = nobody:nogroup ] && " +
           "[ \"$(getfattr --only-values -n user.note QUIPWELL.DAT)\" = kept ] && " + kNobodyAdds},
      {"root's fix-config keeps the settings' ACL entry", "setfacl -m u:1000:r QUIPWELL.CFG && printf 'x\\n' >> QUIPWELL.CFG",
       Who::Root, "\"$QUIPDAT\" fix-config", 0,
       std::string(kNothingOfRoot) + " && getfacl -n QUIPWELL.CFG | grep -qx user:1000:r--"},
      {"a member's rewrite keeps the group, and the owner can still add", "true", Who::Member, "\"$QUIPDAT\" remove 1",
       0, "[ \"$(stat -c %u:%G QUIPWELL.DAT)\" = 1000:nogroup ] && " + std::string(kNobodyAdds)},
      {"a member's rewrite that would lock the owner out is refused", "chmod 0646 QUIPWELL.DAT", Who::Member,
       "\"$QUIPDAT\" remove 1", 1, "[ \"$(stat -c %U QUIPWELL.DAT)\" = nobody ]", "would lose write access"},
      {"a normal run under umask 0222 leaves a menu the next run replaces", "true", Who::Root,
       "umask 0222 && " + normal + " && " + normal, 0,
       "[ \"$(stat -c %a QUIPWELL.MNU)\" = 644 ] && " + std::string(kNothingOfRoot)},
      {"under umask 0777 the owner's new board can be read and written by its next runs",
       "rm QUIPWELL.DAT QUIPWELL.MNU QUIPWELL.CFG", Who::Nobody,
       "umask 0777 && \"$QUIPDAT\" import ../one.txt && " + normal + " && " + normal +
           " && \"$QUIPDAT\" add 'Still mine.' && rm QUIPWELL.DAT && \"$QUIPDAT\" add 'A new one.'",
       0, "[ \"$(stat -c %a QUIPWELL.DAT):$(stat -c %a QUIPWELL.CFG):$(stat -c %a QUIPWELL.MNU)\" = 600:600:600 ]"},

      // Second names.
      {"a rewrite of a collection with a second name is refused", "mkdir ../b && ln QUIPWELL.DAT ../b/QUIPWELL.DAT",
       Who::Root, "\"$QUIPDAT\" remove 1", 1, "[ \"$(stat -c %h QUIPWELL.DAT)\" = 2 ]",
       "has another name; a rewrite would split them; use a symbolic link instead"},
      {"an add through the second name shows through the first",
       "mkdir ../b && ln QUIPWELL.DAT ../b/QUIPWELL.DAT && chown 65534 ../b", Who::Nobody,
       "cd ../b && \"$QUIPDAT\" add 'Seen from both.'", 0, "\"$QUIPDAT\" list | grep -q 'Seen from both'"},
      // check foresees each of these, with a mend that works.
      {"check names the second name, and its mend works", "mkdir ../b && ln QUIPWELL.DAT ../b/QUIPWELL.DAT", Who::Root,
       "out=$(\"$QUIPDAT\" check); echo \"$out\"; kept=$(echo \"$out\" | sed -n 's/.*ln -sfn \\([^ ]*\\) NAME$/\\1/p'); "
       "(cd ../b && ln -sfn \"$kept\" QUIPWELL.DAT && \"$QUIPDAT\" add 'After the mend.') && ! \"$QUIPDAT\" check | grep -q 'hard links'",
       0, "[ -L ../b/QUIPWELL.DAT ] && \"$QUIPDAT\" list | grep -q 'After the mend'", "has 2 names (hard links)"},
      {"check names an append-only collection", "chattr +a QUIPWELL.DAT", Who::Root,
       "\"$QUIPDAT\" check; s=$?; chattr -a QUIPWELL.DAT; exit $s", 1, "true",
       "carries the append-only attribute (lsattr -d QUIPWELL.DAT shows an a): every add"},
      {"check names an immutable menu, and only that", "chattr +i QUIPWELL.MNU", Who::Nobody,
       "out=$(\"$QUIPDAT\" check); s=$?; echo \"$out\"; ! echo \"$out\" | grep -q 'umask 002' && exit $s", 1,
       "chattr -i QUIPWELL.MNU", "as root: chattr -i QUIPWELL.MNU"},
      {"check names a lock file the board's owner cannot open", "chown root:root QUIPWELL.LCK", Who::Root,
       "\"$QUIPDAT\" check", 1, "chown nobody:nogroup QUIPWELL.LCK && chmod 0660 QUIPWELL.LCK && " + std::string(kNobodyAdds),
       "QUIPWELL.LCK: problem: belongs to root:root with mode 0664, while the collection is nobody:nogroup's"},
      {"check names the ACL entry that refuses, not the mode", "chmod 0666 QUIPWELL.DAT && setfacl -m u:1000:r QUIPWELL.DAT",
       Who::Member, "\"$QUIPDAT\" check", 1, "true", "QUIPWELL.DAT is not readable and writable for you: its ACL entries decide"},
      {"empty settings with a second name get the defaults in place",
       ": > QUIPWELL.CFG && ln QUIPWELL.CFG ../settings", Who::Root, normal, 0,
       "[ -s ../settings ] && cmp QUIPWELL.CFG ../settings"},
  };
  // The checks on the run and its results let the loop continue, so one failing row does not hide
  // the others; each message carries c.what to tell them apart.
  for (const Case& c : cases) {
    // A new directory for each row keeps links, owners and modes of one row out of the next. The
    // rows that set an append-only or immutable attribute clear it again themselves, because not
    // even root can delete a file that carries one.
    TempDir dir;
    // Nobody and the third user have to pass through this directory to reach board/ and
    // ../one.txt. Mode 0755 lets them in without letting them create names beside the board, while
    // secret/ stays closed by its own 0700.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // Put in front of every script, since each starts a new shell. QUIPDAT and QUIPWELL are
    // exported because nested shells expand them too; SAMPLE is used only by kBoard, in the shell
    // that sets it. The single quotes allow blanks in the paths, but not a single quote.
    const std::string env = std::string("QUIPDAT='") + QUIPDAT_BINARY + "' QUIPWELL='" + QUIPWELL_BINARY +
                            "' SAMPLE='" + QUIPWELL_SOURCE_DIR + "/data/thoughts.txt'; export QUIPDAT QUIPWELL; ";
    const CapturedRun prepared = Shell(dir.path(), env + kBoard + "\n" + c.setup);
    // A board that was not built as described would make the row's result meaningless, so this
    // failure ends the whole test.
    ASSERT_EQ(prepared.status, ExitStatus::Code(0)) << c.what << ": " << prepared.stderr_text;
    const std::string board = dir.path() + "/board";
    // Plain -c, without the -e that Shell uses: many rows expect the program to fail, and some go
    // on afterwards. Under -e, `check; s=$?; chattr -a QUIPWELL.DAT; exit $s` would stop at the
    // failing check and leave the attribute set.
    const CapturedRun run =
        RunWithoutTerminal(As(c.who, {.binary = "/bin/sh", .args = {"-c", env + c.run}, .directory = board}));
    EXPECT_EQ(run.status, ExitStatus::Code(c.status)) << c.what << ": " << run.stdout_text << run.stderr_text;
    if (!c.says.empty()) {
      // Both streams are searched as one text, standard output first, so a row need not say where
      // its message is printed.
      EXPECT_THAT(run.stdout_text + run.stderr_text, ::testing::HasSubstr(c.says)) << c.what;
    }
    // The secrets are compared in every row, also where the run was meant to succeed. The
    // parentheses make a subshell, so its `cd ..` does not last and c.after still starts in
    // board/.
    const CapturedRun after =
        Shell(board, env + "(cd .. && " + std::string(kSecretsKept) + ") && " + c.after);
    EXPECT_EQ(after.status, ExitStatus::Code(0)) << c.what << ": " << after.stdout_text << after.stderr_text;
  }
}

}  // namespace
}  // namespace quipwell::e2e

#endif  // QUIPDAT_BINARY
