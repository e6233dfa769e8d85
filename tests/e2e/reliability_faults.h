// Real faults for the reliability tests: a program run in a directory that
// is prepared, broken in one way and read back afterwards.
//
// A run goes through a small shell script (as root, in a private mount
// namespace whenever a mount is involved):
//   1. the work directory is a fresh tmpfs (with a size and inode limit) or a
//      plain directory;
//   2. the staged files are copied in and `prepare` runs there (fill the
//      disk, make a FIFO, chmod, bind-mount, start a process...);
//   3. the file system is remounted read-only, or the program is started in
//      a directory that has been removed, when asked;
//   4. the program runs, as user nobody when asked, under the given
//      file-size and open-file limits (prlimit);
//   5. `cleanup` runs, and the work directory is copied to `keep` so the
//      test can look at every file the run left.
// The script ends with the program's exit status (128 + n for a signal);
// 125 means the fault could not be set up.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "e2e/pty_harness.h"

namespace quipwell::e2e::reliability {

struct Fault {
  std::int64_t tmpfs_bytes = 0;  // 0: a plain directory, no mount
  std::int64_t tmpfs_inodes = 0; // 0: the tmpfs default
  std::string prepare{};         // shell commands in the work directory
  std::string cleanup{};         // shell commands after the run
  bool read_only = false;        // remount the tmpfs read-only before the run
  bool removed_directory = false;// run in a directory removed before the start
  bool unprivileged = false;     // run as uid/gid 65534
  std::int64_t file_size_limit = -1;  // RLIMIT_FSIZE in bytes
  int open_file_limit = -1;           // RLIMIT_NOFILE
  // The work directory is a faultfs mount (a FUSE file system over a
  // backing directory) that fails operations by these rules, each
  // "NAME:OP:ERROR" (reliability_faultfs/faultfs.cc).
  std::vector<std::string> failing{};
  bool NeedsMounts() const { return tmpfs_bytes > 0 || read_only || !failing.empty(); }
};

// One entry of a directory as the tests compare it: the bytes of a regular
// file, or "<directory>", "<fifo>", "<socket>", "<device M:N>",
// "<link to TARGET>".
using DirectoryState = std::map<std::string, std::string>;
inline const std::string kDirectoryEntry = "<directory>";
inline const std::string kFifoEntry = "<fifo>";
inline const std::string kSocketEntry = "<socket>";
// A device node shows as "<device MAJOR:MINOR>".

// The files and fault of one run, in a TempDir of its own:
//   root/stage  the files to start with (written by Stage())
//   root/work   where the program runs (the tmpfs mount point)
//   root/keep   the work directory's contents after the run
class FaultBench {
 public:
  FaultBench();
  const TempDir& root() const { return root_; }
  std::string WorkDirectory() const { return root_.Path("work"); }
  std::string StagePath(const std::string& name) const { return root_.Path("stage/" + name); }

  // A file for the work directory, with its permission bits.
  void Stage(const std::string& name, const std::string& bytes, unsigned mode = 0644) const;

  // `program` and its arguments wrapped so that they run with `fault`.
  RunOptions Wrap(const RunOptions& program, const Fault& fault) const;

  // What the run left in the work directory (from keep/), without the
  // entries named in `ignored` (such as the file that filled the disk, and
  // the writers' lock file, empty whenever a writer made it, which tests of
  // their own look at).
  DirectoryState Kept(const std::vector<std::string>& ignored = {"fill", "QUIPWELL.LCK"}) const;

  // The staged files, as the kept state of a run that changed nothing.
  DirectoryState Staged() const;

 private:
  TempDir root_;
};

// A directory as DirectoryState.
DirectoryState ReadDirectoryState(const std::string& path, const std::vector<std::string>& ignored = {});

// A readable listing for failure messages: names, sizes and kinds.
std::string Describe(const DirectoryState& state);

// Whether the kernel lets this process make a fault of the kind (checked
// once each): mounts in a private namespace, running as another user, a
// faultfs mount (built when libfuse3 is there, and /dev/fuse usable).
bool CanMount();
bool CanSwitchUser();
bool CanMountFaultfs();

// The exact fatal-error report of quipwell for `message`, with any code
// location.
::testing::AssertionResult IsQuipwellReport(const std::string& text, const std::string& message);

// `count` distinct thought records, each tagged so that none repeats.
std::string Records(int count, const std::string& tag = "Thought");

// A six-line configuration.
inline const std::string kSixLineConfig = "Head one\r\nHead two\r\n=====\r\n-----\r\nU\r\n2\r\n";

// A line "[reliability] name value" on standard output, which
// scripts/reliability collects into its summary.
void ReportFigure(const std::string& name, std::int64_t value);

}  // namespace quipwell::e2e::reliability
