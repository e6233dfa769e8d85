// The fault matrix: every place where quipwell or quipdat opens, writes or
// deletes a file, met with each fault that Linux can make there, for real:
// a full tmpfs (at the first, a middle and the last write), an inode limit,
// a file-size limit, a read-only mount, a removed directory, a directory or
// FIFO or a running program in the file's place, an unprivileged user, the
// open-file limit, and a file system that fails reads, writes, syncs or
// opens with EIO or ENXIO (faultfs, over FUSE). For each: the exact report, exit status 1, and every
// file of the directory afterwards, byte for byte.
//
// Cases that the start-up, normal-run and ADD-mode tests already make (a
// directory named like the configuration or menu, a full disk while the
// defaults or the menu are written, a read-only disk for the menu, files an
// unprivileged user cannot read) are not repeated here.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/pty_harness.h"
#include "e2e/reliability_faults.h"

namespace quipwell::e2e::reliability {
namespace {

// Quipwell runs without a terminal, or on one (with the report going to a
// file), where the console holds a descriptor of its own.
enum class Program { Quipwell, QuipwellOnTerminal, QuipwellAdd, Quipdat };

struct StagedFile {
  std::string name{};
  std::string bytes{};
  unsigned mode = 0644;
};

struct Case {
  std::string site{};   // where the program meets the fault
  std::string fault{};  // what the fault is
  Program program = Program::Quipwell;
  std::vector<std::string> args{};  // quipdat's command line; "@input" is the input file
  std::vector<StagedFile> files{};
  Fault setup{};
  // ADD mode: done to the work directory while the form waits for the last
  // Enter, before the thought is saved.
  std::function<void(const std::string& work)> before_save{};
  std::string message{};  // the report's message, or quipdat's error line after "quipdat: "
  // The directory afterwards, from the staged files.
  std::function<DirectoryState(DirectoryState staged)> after = [](DirectoryState staged) { return staged; };
  bool needs_root = false;
};

constexpr int kPage = 4096;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const std::string kOldMenu = "An old menu\r\n";
const std::string kAddedLine = "Saved while the disk misbehaved";
// The record that the ADD form saves: its one line, as typed.
const std::string kAddedRecord = ThoughtRecordBytes({kAddedLine});

// 6 records (3,780 bytes) leave 316 bytes in their last page: an append to a
// full tmpfs writes that much and then fails. 2,048 records fill 315 pages
// exactly, so there an append fails at its first byte.
const std::string kSix = Records(6);
const std::string kPageAligned = Records(2048);
const std::string kTwenty = Records(20);

std::string ImportText(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "Imported thought " + std::to_string(i) + "\nwith a second line\n%\n";
  return text;
}
const std::string kImportText = ImportText(20);  // 20 records, 12,600 bytes

// Files every case of a kind starts with.
std::vector<StagedFile> Collection(const std::string& data, std::vector<StagedFile> more = {}) {
  std::vector<StagedFile> files = {{"QUIPWELL.CFG", kSixLineConfig}, {"QUIPWELL.DAT", data}};
  files.insert(files.end(), more.begin(), more.end());
  return files;
}

// Fills the tmpfs to its last block; what is left of a partly used page
// stays usable by the file that has it.
const std::string kFillDisk = "cat /dev/zero > fill 2>/dev/null; true";

// Fills the tmpfs so that `pages` whole pages stay free, besides what is
// left in the last pages of the files already there.
std::string LeavePages(int pages) {
  return "free=$(df --output=avail -B 4096 . | tail -1); head -c $(( (free - " + std::to_string(pages) +
         ") * 4096 )) /dev/zero > fill";
}

// Starts a copy of sleep(1) under the data file's name, so that the file is
// a running program's text, and waits until it runs from there.
const std::string kRunDataFile =
    "cp /bin/sleep QUIPWELL.DAT && chmod 755 QUIPWELL.DAT && "
    "{ ./QUIPWELL.DAT 120 </dev/null >/dev/null 2>&1 & echo $! > ../busy.pid; } && "
    "while [ \"$(readlink /proc/$(cat ../busy.pid)/exe)\" != \"$PWD/QUIPWELL.DAT\" ]; do sleep 0.01; done";
const std::string kStopDataFile = "kill $(cat ../busy.pid); while kill -0 $(cat ../busy.pid) 2>/dev/null; do sleep 0.01; done";

std::string SleepBinary() {
  TempDir dir;
  RunWithoutTerminal({.binary = "/bin/cp", .args = {"/bin/sleep", dir.Path("copy")}});
  return dir.Read("copy").value_or("");
}

DirectoryState With(DirectoryState state, const std::string& name, const std::string& bytes) {
  state[name] = bytes;
  return state;
}

class FaultMatrix : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The menu that one record and kSixLineConfig give, written by a run
    // that meets no fault: the faults below cut it short.
    TempDir dir;
    dir.Write("QUIPWELL.CFG", kSixLineConfig);
    dir.Write("QUIPWELL.DAT", Records(1));
    const CapturedRun run = RunWithoutTerminal({.binary = QUIPWELL_BINARY, .directory = dir.path()});
    full_menu_ = new std::string(run.status == ExitStatus::Code(0) ? dir.Read("QUIPWELL.MNU").value_or("") : "");
    // The default configuration, as a first run writes it.
    TempDir first;
    first.Write("QUIPWELL.DAT", Records(1));
    const CapturedRun first_run = RunWithoutTerminal({.binary = QUIPWELL_BINARY, .directory = first.path()});
    default_config_ =
        new std::string(first_run.status == ExitStatus::Code(0) ? first.Read("QUIPWELL.CFG").value_or("") : "");
  }
  static void TearDownTestSuite() {
    delete full_menu_;
    full_menu_ = nullptr;
    delete default_config_;
    default_config_ = nullptr;
  }

  static std::vector<Case> Cases();
  static std::string* full_menu_;
  static std::string* default_config_;
};
std::string* FaultMatrix::full_menu_ = nullptr;
std::string* FaultMatrix::default_config_ = nullptr;

std::vector<Case> FaultMatrix::Cases() {
  const std::string& menu = *full_menu_;
  const std::string& defaults = *default_config_;
  const std::string sleep_binary = SleepBinary();
  const Fault tmpfs_full{.tmpfs_bytes = 512 * kPage, .prepare = kFillDisk};
  // What import says where its write would take the file system's reserve
  // of `kib` KiB: 5 % of the tmpfs, 102 KiB of 512 pages, 12 KiB of 64.
  const auto kBelowReserve = [](int kib) {
    return "the file system of . would be left with less than " + std::to_string(kib) +
           " KiB free (5 % of it, at most 64 MiB, stays free for the other programs there); nothing imported";
  };
  const Fault read_only{.tmpfs_bytes = 64 * kPage, .read_only = true};
  const Fault nobody{.unprivileged = true};
  const Fault nobody_closed_directory{.prepare = "chmod 555 .", .unprivileged = true};

  return {
      // ------------------------------------------------ quipwell: the configuration written
      {"configuration write", "read-only file system", Program::Quipwell, {},
       {{"QUIPWELL.DAT", Records(1)}}, read_only, {}, "Permission denied", {}, true},
      {"configuration write", "current directory removed", Program::Quipwell, {},
       {}, {.removed_directory = true}, {}, "Path not found"},
      {"configuration write", "directory not writable by the user", Program::Quipwell, {},
       {{"QUIPWELL.DAT", Records(1)}}, nobody_closed_directory, {}, "Path/File access error", {}, true},
      // The defaults are written whole before the file has its name: a full
      // disk leaves no part of it, and no temporary file.
      {"configuration write", "file-size limit at the last byte", Program::Quipwell, {},
       {{"QUIPWELL.DAT", Records(1)}}, {.file_size_limit = static_cast<std::int64_t>(defaults.size()) - 1}, {},
       "Disk full"},
      {"configuration write", "file-size limit, empty file written in place", Program::Quipwell, {},
       {{"QUIPWELL.DAT", Records(1)}, {"QUIPWELL.CFG", ""}},
       {.file_size_limit = static_cast<std::int64_t>(defaults.size()) - 1}, {}, "Disk full",
       [defaults](DirectoryState s) { return With(s, "QUIPWELL.CFG", defaults.substr(0, defaults.size() - 1)); }},
      {"configuration write", "no inode left for the file", Program::Quipwell, {},
       {{"QUIPWELL.DAT", Records(1)}}, {.tmpfs_bytes = 64 * kPage, .tmpfs_inodes = 2}, {}, "Too many files", {},
       true},
      // With the terminal holding the one descriptor left, the probe cannot
      // open the file either, so it counts as missing; the existing file
      // must survive the failed rewrite untouched.
      {"configuration write", "open-file limit", Program::QuipwellOnTerminal, {},
       Collection(Records(1)), {.open_file_limit = 4}, {}, "Too many files"},

      // ------------------------------------------------ quipwell: the old menu replaced
      {"menu replace", "directory not writable by the user", Program::Quipwell, {},
       Collection(Records(1), {{"QUIPWELL.MNU", kOldMenu}}), nobody_closed_directory, {}, "Path/File access error",
       {}, true},
      {"menu replace", "menu file is a mount point (busy)", Program::Quipwell, {},
       Collection(Records(1), {{"QUIPWELL.MNU", kOldMenu}}),
       {.tmpfs_bytes = 64 * kPage, .prepare = "mount --bind QUIPWELL.MNU QUIPWELL.MNU"}, {}, "Permission denied", {},
       true},

      // ------------------------------------------------ quipwell: the menu opened
      {"menu open", "FIFO in the menu's place", Program::Quipwell, {},
       Collection(Records(1)), {.prepare = "mkfifo QUIPWELL.MNU"}, {}, "Path/File access error",
       [](DirectoryState s) { return With(s, "QUIPWELL.MNU", kFifoEntry); }},
      {"menu open", "empty menu file not writable by the user", Program::Quipwell, {},
       Collection(Records(1), {{"QUIPWELL.MNU", "", 0444}}), nobody, {}, "Path/File access error", {}, true},
      {"menu open", "directory not writable by the user", Program::Quipwell, {},
       Collection(Records(1)), nobody_closed_directory, {}, "Path/File access error", {}, true},
      {"menu open", "no inode left for the file", Program::Quipwell, {},
       Collection(Records(1)), {.tmpfs_bytes = 64 * kPage, .tmpfs_inodes = 3}, {}, "Too many files", {}, true},
      // The data file stays open from its probe on, so the old menu cannot
      // even be probed: it is kept, and the new one cannot be opened.
      {"menu open", "open-file limit", Program::Quipwell, {},
       Collection(Records(1), {{"QUIPWELL.MNU", kOldMenu}}), {.open_file_limit = 4}, {}, "Too many files"},

      // ------------------------------------------------ quipwell: the menu written
      // Under a name of its own, renamed into place once whole: a failed
      // write leaves the old menu (or none) and no name of its own; an empty
      // menu written in place is cut back to empty.
      {"menu write", "file-size limit at the first byte", Program::Quipwell, {},
       Collection(Records(1)), {.file_size_limit = 0}, {}, "Disk full"},
      {"menu write", "file-size limit in the middle", Program::Quipwell, {},
       Collection(Records(1), {{"QUIPWELL.MNU", kOldMenu}}), {.file_size_limit = 500}, {}, "Disk full"},
      {"menu write", "file-size limit at the last byte", Program::Quipwell, {},
       Collection(Records(1), {{"QUIPWELL.MNU", kOldMenu}}),
       {.file_size_limit = static_cast<std::int64_t>(menu.size()) - 1}, {}, "Disk full"},
      {"menu write", "file-size limit in the middle, empty menu written in place", Program::Quipwell, {},
       Collection(Records(1), {{"QUIPWELL.MNU", ""}}), {.file_size_limit = 500}, {}, "Disk full"},
      // A device in the menu's place is never written (a link there is
      // replaced by a file, see the special-file table).
      {"menu open", "a full device in the menu's place", Program::Quipwell, {},
       Collection(Records(1)), {.prepare = "cp -a /dev/full QUIPWELL.MNU"}, {}, "Path/File access error",
       [](DirectoryState s) { return With(s, "QUIPWELL.MNU", "<device 1:7>"); }, true},

      // ------------------------------------------------ quipwell ADD: the thought appended
      {"data append", "disk full at the first write", Program::QuipwellAdd, {},
       Collection(kPageAligned), tmpfs_full, {}, "Disk full", {}, true},
      // A failed append cuts the file back to its whole records.
      {"data append", "disk full in the middle of the record", Program::QuipwellAdd, {},
       Collection(kSix), tmpfs_full, {}, "Disk full", {}, true},
      {"data append", "file-size limit at the first byte", Program::QuipwellAdd, {},
       Collection(kSix), {.file_size_limit = static_cast<std::int64_t>(kSix.size())}, {}, "Disk full"},
      {"data append", "file-size limit at the last byte", Program::QuipwellAdd, {},
       Collection(kSix), {.file_size_limit = static_cast<std::int64_t>(kSix.size()) + 629}, {}, "Disk full"},
      {"data append", "file-size limit in the record, after a partial one", Program::QuipwellAdd, {},
       Collection(kSix + "partial"), {.file_size_limit = static_cast<std::int64_t>(kSix.size()) + 300}, {},
       "Disk full", [](DirectoryState s) { return With(s, "QUIPWELL.DAT", kSix); }},
      {"data append", "read-only file system", Program::QuipwellAdd, {},
       Collection(kSix), read_only, {}, "Permission denied", {}, true},
      {"data append", "data file not writable by the user", Program::QuipwellAdd, {},
       Collection(kSix), nobody, {}, "Path/File access error", {}, true},
      {"data append", "data file is a running program", Program::QuipwellAdd, {},
       Collection(""), {.prepare = kRunDataFile, .cleanup = kStopDataFile}, {}, "Permission denied",
       [sleep_binary](DirectoryState s) { return With(s, "QUIPWELL.DAT", sleep_binary); }},
      {"data append", "directory removed while the form is open", Program::QuipwellAdd, {},
       Collection(kSix), {},
       [](const std::string& work) {
         for (const char* name : {"QUIPWELL.CFG", "QUIPWELL.DAT"}) unlink((work + "/" + name).c_str());
         rmdir(work.c_str());
       },
       "Path not found", [](DirectoryState) { return DirectoryState{}; }},
      {"data append", "directory put in the data file's place while the form is open", Program::QuipwellAdd, {},
       Collection(kSix), {},
       [](const std::string& work) {
         rename((work + "/QUIPWELL.DAT").c_str(), (work + "/KEPT.DAT").c_str());
         mkdir((work + "/QUIPWELL.DAT").c_str(), 0755);
       },
       "Path/File access error",
       [](DirectoryState s) { return With(With(s, "KEPT.DAT", kSix), "QUIPWELL.DAT", kDirectoryEntry); }},
      {"data append", "FIFO put in the data file's place while the form is open", Program::QuipwellAdd, {},
       Collection(kSix), {},
       [](const std::string& work) {
         rename((work + "/QUIPWELL.DAT").c_str(), (work + "/KEPT.DAT").c_str());
         mkfifo((work + "/QUIPWELL.DAT").c_str(), 0644);
       },
       "Path/File access error",
       [](DirectoryState s) { return With(With(s, "KEPT.DAT", kSix), "QUIPWELL.DAT", kFifoEntry); }},

      // ------------------------------------------------ quipdat import: the batch appended
      // A disk that is all but full is below the free space an import leaves.
      {"import append", "disk full at the first write", Program::Quipdat, {"import", "@input"},
       Collection(kPageAligned), tmpfs_full, {}, "@input:60: " + kBelowReserve(102), {}, true},
      {"import append", "disk full in the middle of the batch", Program::Quipdat, {"import", "@input"},
       Collection(kSix), {.tmpfs_bytes = 64 * kPage, .prepare = LeavePages(1)},
       {}, "@input:60: " + kBelowReserve(12), {}, true},
      // A disk that fills meanwhile, after the free space was looked at.
      {"import append", "no space left at the write", Program::Quipdat, {"import", "@input"},
       Collection(kSix), {.failing = {"QUIPWELL.DAT:write:ENOSPC"}}, {},
       "QUIPWELL.DAT: No space left on device; nothing imported", {}, true},
      {"import append", "file-size limit at the last byte", Program::Quipdat, {"import", "@input"},
       Collection(kSix), {.file_size_limit = static_cast<std::int64_t>(kSix.size()) + 20 * 630 - 1}, {},
       "QUIPWELL.DAT: File too large; nothing imported"},
      {"import append", "read-only file system", Program::Quipdat, {"import", "@input"},
       Collection(kSix), read_only, {}, "QUIPWELL.DAT: Read-only file system; nothing imported", {}, true},
      {"import append", "data file not writable by the user", Program::Quipdat, {"import", "@input"},
       Collection(kSix), nobody, {}, "QUIPWELL.DAT: Permission denied; nothing imported", {}, true},
      {"import append", "data file is a running program", Program::Quipdat, {"import", "@input"},
       Collection(""), {.prepare = kRunDataFile, .cleanup = kStopDataFile}, {},
       "QUIPWELL.DAT: Text file busy; nothing imported",
       [sleep_binary](DirectoryState s) { return With(s, "QUIPWELL.DAT", sleep_binary); }},
      {"import append", "directory in the data file's place", Program::Quipdat, {"import", "@input"},
       {}, {.prepare = "mkdir QUIPWELL.DAT"}, {}, "QUIPWELL.DAT: a directory, not a regular file; nothing imported",
       [](DirectoryState s) { return With(s, "QUIPWELL.DAT", kDirectoryEntry); }},
      {"import append", "current directory removed", Program::Quipdat, {"import", "@input"},
       {}, {.removed_directory = true}, {}, "QUIPWELL.DAT: No such file or directory; nothing imported"},
      {"import append", "no inode left for a new data file", Program::Quipdat, {"import", "@input"},
       {}, {.tmpfs_bytes = 64 * kPage, .tmpfs_inodes = 1}, {}, "QUIPWELL.DAT: No space left on device; nothing imported",
       {}, true},
      {"import append", "open-file limit", Program::Quipdat, {"import", "@input"},
       Collection(kSix), {.open_file_limit = 4}, {}, "QUIPWELL.DAT: Too many open files; nothing imported"},

      // ------------------------------------------------ quipdat remove: the collection rewritten
      {"remove rewrite", "disk full at the first write", Program::Quipdat, {"remove", "1"},
       Collection(kTwenty), tmpfs_full, {}, "QUIPWELL.DAT: No space left on device; nothing removed", {}, true},
      {"remove rewrite", "disk full in the middle of the copy", Program::Quipdat, {"remove", "1"},
       Collection(kTwenty), {.tmpfs_bytes = 64 * kPage, .prepare = LeavePages(1)},
       {}, "QUIPWELL.DAT: No space left on device; nothing removed", {}, true},
      {"remove rewrite", "file-size limit at the last byte", Program::Quipdat, {"remove", "1"},
       Collection(kTwenty), {.file_size_limit = 19 * 630 - 1}, {}, "QUIPWELL.DAT: File too large; nothing removed"},
      {"remove rewrite", "read-only file system", Program::Quipdat, {"remove", "1"},
       Collection(kTwenty), read_only, {}, "QUIPWELL.DAT: Read-only file system; nothing removed", {}, true},
      {"remove rewrite", "directory not writable by the user", Program::Quipdat, {"remove", "1"},
       Collection(kTwenty), nobody_closed_directory, {}, "QUIPWELL.DAT: Permission denied; nothing removed", {},
       true},
      {"remove rewrite", "no inode left for the new file", Program::Quipdat, {"remove", "1"},
       Collection(kTwenty), {.tmpfs_bytes = 64 * kPage, .tmpfs_inodes = 3}, {},
       "QUIPWELL.DAT: No space left on device; nothing removed", {}, true},
      {"remove rewrite", "open-file limit", Program::Quipdat, {"remove", "1"},
       Collection(kTwenty), {.open_file_limit = 4}, {}, "QUIPWELL.DAT: Too many open files; nothing removed"},

      // ------------------------------------------------ a disk or device that fails (faultfs)
      {"configuration read", "I/O error", Program::Quipwell, {},
       Collection(Records(1)), {.failing = {"QUIPWELL.CFG:read:EIO"}}, {}, "Device I/O error", {}, true},
      // The defaults go into a temporary file beside the configuration
      // file first, then get its name; read back, they are the file as any
      // run finds it.
      {"configuration write", "device unavailable", Program::Quipwell, {},
       {{"QUIPWELL.DAT", Records(1)}}, {.failing = {".QUIPWELL.CFG.*:open:ENXIO"}}, {}, "Device unavailable", {},
       true},
      {"configuration write", "write I/O error", Program::Quipwell, {},
       {{"QUIPWELL.DAT", Records(1)}}, {.failing = {".QUIPWELL.CFG.*:write:EIO"}}, {}, "Device I/O error", {},
       true},
      {"configuration read back", "device unavailable", Program::Quipwell, {},
       {{"QUIPWELL.DAT", Records(1)}}, {.failing = {"QUIPWELL.CFG:open:ENXIO"}}, {}, "Device unavailable",
       [defaults](DirectoryState s) { return With(s, "QUIPWELL.CFG", defaults); }, true},
      {"data read", "I/O error", Program::Quipwell, {},
       Collection(Records(3), {{"QUIPWELL.MNU", kOldMenu}}), {.failing = {"QUIPWELL.DAT:read:EIO"}}, {},
       "Device I/O error", {}, true},
      {"menu write", "I/O error", Program::Quipwell, {},
       Collection(Records(1), {{"QUIPWELL.MNU", kOldMenu}}), {.failing = {".QUIPWELL.MNU.*:write:EIO"}}, {},
       "Device I/O error", {}, true},
      {"menu write", "I/O error, empty menu written in place", Program::Quipwell, {},
       Collection(Records(1), {{"QUIPWELL.MNU", ""}}), {.failing = {"QUIPWELL.MNU:write:EIO"}}, {},
       "Device I/O error", {}, true},
      {"menu rename", "I/O error", Program::Quipwell, {},
       Collection(Records(1), {{"QUIPWELL.MNU", kOldMenu}}), {.failing = {".QUIPWELL.MNU.*:rename:EIO"}}, {},
       "Device I/O error", {}, true},
      {"data append", "I/O error", Program::QuipwellAdd, {},
       Collection(kSix), {.failing = {"QUIPWELL.DAT:write:EIO"}}, {}, "Device I/O error", {}, true},
      {"import append", "I/O error while writing", Program::Quipdat, {"import", "@input"},
       Collection(kSix), {.failing = {"QUIPWELL.DAT:write:EIO"}}, {},
       "QUIPWELL.DAT: Input/output error; nothing imported", {}, true},
      {"import append", "I/O error while syncing", Program::Quipdat, {"import", "@input"},
       Collection(kSix), {.failing = {"QUIPWELL.DAT:fsync:EIO"}}, {},
       "QUIPWELL.DAT: Input/output error; nothing imported", {}, true},
      {"remove rewrite", "I/O error reading the old file", Program::Quipdat, {"remove", "1"},
       Collection(kTwenty), {.failing = {"QUIPWELL.DAT:read:EIO"}}, {},
       "QUIPWELL.DAT: Input/output error; nothing removed", {}, true},

      // ------------------------------------------------ quipdat fix-config and export
      {"fix-config rewrite", "disk full", Program::Quipdat, {"fix-config"},
       {{"QUIPWELL.CFG", "one\ntwo\nthree\nfour\nU\n2\n"}}, tmpfs_full, {},
       "QUIPWELL.CFG: No space left on device; the file is unchanged", {}, true},
      {"fix-config rewrite", "read-only file system", Program::Quipdat, {"fix-config"},
       {{"QUIPWELL.CFG", "one\ntwo\nthree\nfour\nU\n2\n"}}, read_only, {},
       "QUIPWELL.CFG: Read-only file system; the file is unchanged", {}, true},
      // The export goes to a new file first, so a full disk leaves no
      // half-written FILE and an old backup whole.
      {"export write", "disk full", Program::Quipdat, {"export", "OUT.TXT"},
       Collection(kTwenty), tmpfs_full, {}, "OUT.TXT: No space left on device; nothing exported; OUT.TXT is as it was",
       {}, true},
      {"export write", "disk full over an old backup", Program::Quipdat, {"export", "OUT.TXT"},
       Collection(kTwenty, {{"OUT.TXT", "The old backup\n"}}), tmpfs_full, {},
       "OUT.TXT: No space left on device; nothing exported; OUT.TXT is as it was", {}, true},
  };
}

// quipdat's one error line: "quipdat: FILE: MESSAGE; WHAT WAS NOT DONE" as in
// `expected`.
::testing::AssertionResult IsQuipdatError(const std::string& line, const std::string& expected) {
  if (line == "quipdat: " + expected + "\n") return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not quipdat's error \"" << expected << "\": " << ::testing::PrintToString(line);
}

// Types a thought into the ADD form, doing `before_save` just before the
// last Enter.
void FillTheForm(PtySession& run, const std::function<void(const std::string&)>& before_save,
                 const std::string& work) {
  ASSERT_TRUE(run.WaitForText("Add a Deep Thought For Quipwell!")) << run.ScreenText();
  run.Send(kAddedLine);
  ASSERT_TRUE(run.WaitForText(kAddedLine)) << run.ScreenText();
  for (int line = 1; line <= 8; ++line) run.Send(keys::kEnter);
  // The cursor reaches row 18, the ninth field, once eight lines are done.
  ASSERT_TRUE(run.WaitUntil([&] { return run.Cursor().row == 18; })) << run.ScreenText();
  if (before_save) before_save(work);
  run.Send(keys::kEnter);
}

TEST_F(FaultMatrix, EveryFaultEndsWithItsReportAndLosesNothing) {
  ASSERT_FALSE(full_menu_->empty()) << "the run without a fault did not write its menu";
  ASSERT_FALSE(default_config_->empty()) << "the first run did not write the default configuration";
  int tried = 0;
  int survived = 0;
  std::vector<std::string> skipped;
  for (const Case& c : Cases()) {
    const std::string title = c.site + " / " + c.fault;
    SCOPED_TRACE(title);
    const bool mounts = c.setup.NeedsMounts() || c.setup.prepare.find("mount ") != std::string::npos;
    if (c.setup.open_file_limit >= 0 && kSanitized) {
      // The sanitizer runtime checks memory through a pipe of its own, and
      // with no descriptor left for it reports errors that are not there.
      skipped.push_back(title + ": the sanitizer runtime needs descriptors of its own");
      continue;
    }
    if (!c.setup.failing.empty() && !CanMountFaultfs()) {
      skipped.push_back(title + ": needs root, libfuse3 (faultfs is built with it) and /dev/fuse");
      continue;
    }
    if ((mounts && !CanMount()) || (c.setup.unprivileged && !CanSwitchUser()) || (c.needs_root && !IsRoot())) {
      skipped.push_back(title + (mounts ? ": needs root and private mount namespaces"
                                        : ": needs root to switch to an unprivileged user"));
      continue;
    }
    ++tried;
    const int failures_before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();

    FaultBench bench;
    for (const StagedFile& file : c.files) bench.Stage(file.name, file.bytes, file.mode);
    const std::string input = bench.root().Path("input.txt");
    bench.root().Write("input.txt", kImportText);
    const DirectoryState staged = bench.Staged();
    const std::string report_path = bench.root().Path("report.txt");

    ExitStatus status;
    std::string report;
    std::string out;
    std::string diagnostics;
    if (c.program == Program::QuipwellAdd || c.program == Program::QuipwellOnTerminal) {
      RunOptions on_terminal{.binary = QUIPWELL_BINARY, .stdout_path = report_path};
      if (c.program == Program::QuipwellAdd) on_terminal.args = {"ADD"};
      PtySession run(bench.Wrap(on_terminal, c.setup));
      if (c.program == Program::QuipwellAdd) FillTheForm(run, c.before_save, bench.WorkDirectory());
      status = run.WaitExit();
      diagnostics = run.ScreenText();
      report = bench.root().Read("report.txt").value_or("");
    } else {
      RunOptions program{.binary = c.program == Program::Quipwell ? QUIPWELL_BINARY : QUIPDAT_BINARY};
      for (const std::string& arg : c.args) program.args.push_back(arg == "@input" ? input : arg);
      const CapturedRun run = RunWithoutTerminal(bench.Wrap(program, c.setup));
      status = run.status;
      report = c.program == Program::Quipwell ? run.stdout_text : run.stderr_text;
      out = c.program == Program::Quipwell ? run.stderr_text : run.stdout_text;
      diagnostics = run.stderr_text;
    }

    if (status == ExitStatus::Code(125)) {
      ADD_FAILURE() << "the fault could not be set up:\n" << diagnostics;
      continue;
    }
    // import says with 3 that it imported nothing.
    const bool import = c.program == Program::Quipdat && c.args.front() == "import";
    EXPECT_EQ(status, ExitStatus::Code(import ? 3 : 1));
    if (c.program == Program::Quipdat) {
      std::string message = c.message;
      if (message.starts_with("@input")) message.replace(0, 6, input);
      EXPECT_TRUE(IsQuipdatError(report, message));
    } else {
      EXPECT_TRUE(IsQuipwellReport(report, c.message));
    }
    EXPECT_EQ(out, "") << "nothing else is written";

    const DirectoryState expected = c.after ? c.after(staged) : staged;
    const DirectoryState kept = bench.Kept();
    EXPECT_EQ(Describe(kept), Describe(expected));
    for (const auto& [name, bytes] : expected) {
      auto found = kept.find(name);
      if (found == kept.end()) continue;
      EXPECT_TRUE(found->second == bytes) << name << " is not as expected (" << found->second.size() << " bytes, "
                                          << bytes.size() << " expected)";
    }
    // The collection keeps its count of whole records: a failed write adds
    // none and loses none. (The data file the program met is the staged one,
    // or the one that the preparation put there.)
    if (auto data = kept.find("QUIPWELL.DAT"); data != kept.end() && !data->second.starts_with("<")) {
      auto before = staged.find("QUIPWELL.DAT");
      if (before == staged.end() || before->second.empty()) before = expected.find("QUIPWELL.DAT");
      if (before != expected.end() && !before->second.starts_with("<")) {
        EXPECT_EQ(data->second.size() / 630, before->second.size() / 630) << "whole records before and after";
      }
    }
    const int failures_after = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    if (failures_after == failures_before) ++survived;
  }
  for (const std::string& reason : skipped) std::cout << "skipped: " << reason << std::endl;
  ReportFigure("faults_tried", tried);
  ReportFigure("faults_survived", survived);
  ReportFigure("faults_skipped", static_cast<std::int64_t>(skipped.size()));
}

}  // namespace
}  // namespace quipwell::e2e::reliability
