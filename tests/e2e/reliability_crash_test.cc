// Crash safety: saves, imports and removals killed with SIGKILL at random
// moments, hundreds of times over one collection. After every kill each
// record that was there before is still there, unchanged and in its place;
// the count of whole records never goes down (a removal takes exactly its
// one record or nothing); and what a killed save left is either its whole
// record(s) or a partial tail that no count includes and the next save
// writes over.
//
// The moment of each kill is drawn at random (fixed seed) from a span that
// starts at the time an unkilled run of the same kind takes and follows the
// runs' pace, so most kills land inside a run. That delay is the fault being
// injected, not a wait for a result.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/pty_harness.h"
#include "e2e/reliability_faults.h"

extern char** environ;

namespace quipwell::e2e::reliability {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kRecord = 630;



void Pause(std::chrono::microseconds delay) {
  timespec pause{0, static_cast<long>(delay.count()) * 1000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// The whole records of the data file, as kept between kills.
class Collection {
 public:
  explicit Collection(const TempDir& dir) : dir_(dir) {}

  // Checks the records now on disk against what was there before: the old
  // records are kept as they were, in front, followed by a prefix of
  // `added`. Returns the number of records lost (missing or changed).
  int CheckAfterSave(const std::vector<std::string>& added, const std::string& what) {
    const std::string data = dir_.Read("QUIPWELL.DAT").value_or("");
    const std::size_t whole = data.size() / kRecord;
    const std::size_t known = size();
    int lost = 0;
    for (std::size_t i = 0; i < known; ++i) {
      if (i >= whole || data.compare(i * kRecord, kRecord, records_, i * kRecord, kRecord) != 0) ++lost;
    }
    EXPECT_EQ(lost, 0) << what << ": records written before the kill are damaged or gone";
    EXPECT_GE(whole, known) << what << ": the count of whole records went down";
    const std::size_t new_records = whole > known ? whole - known : 0;
    EXPECT_LE(new_records, added.size()) << what;
    for (std::size_t i = 0; i < new_records && i < added.size(); ++i) {
      EXPECT_EQ(data.compare((known + i) * kRecord, kRecord, added[i]), 0)
          << what << ": new record " << i + 1 << " is not the one saved";
    }
    records_ = data.substr(0, whole * kRecord);
    return lost;
  }

  // After a removal of record n: the file is the old one or the old one
  // without record n, nothing else.
  int CheckAfterRemove(std::size_t n, const std::string& what) {
    const std::string data = dir_.Read("QUIPWELL.DAT").value_or("");
    std::string without = records_;
    without.erase((n - 1) * kRecord, kRecord);
    const bool whole = data == records_ || data == without;
    EXPECT_TRUE(whole) << what << ": the file is neither the old nor the new collection (" << data.size()
                       << " bytes)";
    const int lost = whole ? 0 : static_cast<int>(size());
    records_ = data.substr(0, data.size() / kRecord * kRecord);
    return lost;
  }

  std::size_t size() const { return records_.size() / kRecord; }
  // Takes the file as it is now as the records to keep.
  void Load() {
    const std::string data = dir_.Read("QUIPWELL.DAT").value_or("");
    records_ = data.substr(0, data.size() / kRecord * kRecord);
  }

 private:
  const TempDir& dir_;
  std::string records_;  // the whole records, as last seen
};

int TemporaryFilesIn(const std::string& directory) {
  int found = 0;
  DIR* listing = opendir(directory.c_str());
  while (const dirent* entry = listing != nullptr ? readdir(listing) : nullptr) {
    found += std::string_view(entry->d_name).starts_with(".QUIPWELL.DAT.");
  }
  if (listing != nullptr) closedir(listing);
  return found;
}

class CrashSafety : public TempDirTest {
 protected:
  // A fresh collection of `count` records.
  void StartCollection(int count) {
    dir_.Write("QUIPWELL.CFG", kSixLineConfig);
    dir_.Write("QUIPWELL.DAT", Records(count, "Founding thought"));
    collection_.Load();
  }

  // Runs quipdat `args` and kills it after a random part of `span`;
  // returns whether the kill ended it (rather than its own end). The span
  // follows how long runs take right now, on a machine that may grow busier
  // or quieter: it shrinks after a run that ended before its kill and grows
  // after one that was killed, so about half the kills land.
  bool RunAndKill(const std::vector<std::string>& args, std::chrono::microseconds& span) {
    std::vector<std::string> argv = {QUIPDAT_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = Spawn(dir_.path(), argv);
    EXPECT_GT(pid, 0);
    Pause(std::chrono::microseconds(std::uniform_int_distribution<long>(0, span.count())(random_)));
    kill(pid, SIGKILL);
    const bool killed = Wait(pid) == ExitStatus::Signal(SIGKILL);
    span = killed ? std::min(span * 5 / 4, std::chrono::microseconds(2000000))
                  : std::max(span * 3 / 4, std::chrono::microseconds(100));
    return killed;
  }

  // How long an unkilled run takes, for the range of the kill moments.
  std::chrono::microseconds TimeOf(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QUIPDAT_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto start = Clock::now();
    EXPECT_EQ(Wait(Spawn(dir_.path(), argv)), ExitStatus::Code(0)) << args[0];
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  }
  // The longest of three runs (the first may find cold caches, any may be
  // delayed by a busy machine).
  std::chrono::microseconds LongestOf3(const std::vector<std::string>& args) {
    return std::max({TimeOf(args), TimeOf(args), TimeOf(args)});
  }

  std::mt19937 random_{20240607};
  Collection collection_{dir_};
};

// A batch of thoughts for one import, and the records it makes.
struct Batch {
  std::string text;
  std::vector<std::string> records;
};
Batch MakeBatch(int number, int size) {
  Batch batch;
  for (int i = 1; i <= size; ++i) {
    const std::string first = "Batch " + std::to_string(number) + " thought " + std::to_string(i);
    batch.text += first + "\nsurvives any kill\n%\n";
    batch.records.push_back(ThoughtRecordBytes({first, "survives any kill"}));
  }
  return batch;
}

TEST_F(CrashSafety, KilledImportsRemovalsAndSavesLoseNoRecord) {
  constexpr int kImportKills = 250;
  constexpr int kRemoveKills = 150;
  constexpr int kSaveKills = 100;
  int kills = 0;
  int lost = 0;
  int batch_number = 0;

  // Imports of 40 thoughts (25,200 bytes) at a time.
  StartCollection(40);
  {
    const Batch first = MakeBatch(++batch_number, 40);
    dir_.Write("batch.txt", first.text);
    auto span = LongestOf3({"import", dir_.Path("batch.txt")}) * 3 / 2;
    collection_.Load();
    int import_kills = 0;
    for (int attempt = 0; import_kills < kImportKills && attempt < 4 * kImportKills; ++attempt) {
      const Batch batch = MakeBatch(++batch_number, 40);
      dir_.Write("batch.txt", batch.text);
      // Every other import checks and writes in one pass.
      std::vector<std::string> args = {"import", dir_.Path("batch.txt")};
      if (attempt % 2 == 1) args.insert(args.begin() + 1, "--allow-duplicates");
      import_kills += RunAndKill(args, span);
      lost += collection_.CheckAfterSave(batch.records, "import " + std::to_string(batch_number));
      if (HasFatalFailure()) return;
    }
    EXPECT_EQ(import_kills, kImportKills) << "too few kills landed inside an import";
    kills += import_kills;
  }

  // Removals of a random record, from a collection of 1,000.
  StartCollection(1000);
  {
    auto span = LongestOf3({"remove", "1"}) * 3 / 2;
    collection_.Load();
    int remove_kills = 0;
    for (int attempt = 0; remove_kills < kRemoveKills && attempt < 4 * kRemoveKills; ++attempt) {
      ASSERT_GT(collection_.size(), 0u) << "attempt " << attempt;
      const std::size_t n = std::uniform_int_distribution<std::size_t>(1, collection_.size())(random_);
      remove_kills += RunAndKill({"remove", std::to_string(n)}, span);
      lost += collection_.CheckAfterRemove(n, "remove " + std::to_string(n));
    }
    EXPECT_EQ(remove_kills, kRemoveKills) << "too few kills landed inside a removal";
    kills += remove_kills;
    // A removal that runs to its end clears what killed ones left behind.
    TimeOf({"remove", "1"});
    collection_.CheckAfterRemove(1, "final remove");
    EXPECT_EQ(TemporaryFilesIn(dir_.path()), 0) << "temporary files of killed removals were left";
  }

  // Saves from the ADD form, killed just after the last Enter.
  {
    int save_kills = 0;
    for (int attempt = 0; save_kills < kSaveKills && attempt < 8 * kSaveKills; ++attempt) {
      const std::string line = "Saved thought " + std::to_string(attempt);
      PtySession run({.binary = QUIPWELL_BINARY, .args = {"ADD"}, .directory = dir_.path()});
      ASSERT_TRUE(run.WaitForText("Add a Deep Thought For Quipwell!")) << run.ScreenText();
      run.Send(line);
      for (int k = 1; k <= 8; ++k) run.Send(keys::kEnter);
      ASSERT_TRUE(run.WaitUntil([&] { return run.Cursor().row == 18; })) << run.ScreenText();
      run.Send(keys::kEnter);
      // The key reaches the program within microseconds, and the save and
      // the end of the run take about as long again. Half the kills follow
      // the key at once (most land before the save, some in it), the others
      // after up to 120 microseconds (in the save or after it).
      const long delay = std::uniform_int_distribution<long>(-120, 120)(random_);
      if (delay >= 20) Pause(std::chrono::microseconds(delay));
      run.Signal(SIGKILL);
      save_kills += run.WaitExit() == ExitStatus::Signal(SIGKILL);
      lost += collection_.CheckAfterSave({ThoughtRecordBytes({line})}, line);
    }
    EXPECT_EQ(save_kills, kSaveKills) << "too few kills landed before a save ended";
    kills += save_kills;
  }

  ReportFigure("kills", kills);
  ReportFigure("kill_records_lost", lost);
  ReportFigure("kill_collection_records", static_cast<std::int64_t>(collection_.size()));
}

// The names in `directory` that start with `prefix`.
std::vector<std::string> NamesStartingWith(const std::string& directory, std::string_view prefix) {
  std::vector<std::string> names;
  DIR* listing = opendir(directory.c_str());
  while (const dirent* entry = listing != nullptr ? readdir(listing) : nullptr) {
    if (std::string_view(entry->d_name).starts_with(prefix)) names.emplace_back(entry->d_name);
  }
  if (listing != nullptr) closedir(listing);
  return names;
}

// A run killed (SIGKILL, injected at the system call that would give its
// new file the real name) leaves its temporary file: check names it, the
// next quipdat writer removes it under the writers' lock, and the board's
// files stay as they were. A rewrite's is left alone until it is an hour
// old; one of a process still running is never touched.
TEST_F(CrashSafety, WhatAKilledRunLeavesIsNamedByCheckAndRemovedByTheNextWriter) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  const std::string lf_config = "one\ntwo\nthree\nfour\nU\n2\n";
  const struct {
    const char* what;
    std::string binary;
    std::vector<std::string> args;
    const char* calls;     // where the kill is injected
    bool config;           // a configuration there before (else the first run writes the defaults)
    std::string prefix;    // of the name left behind
    std::string left_by;   // check's words for who left it
    bool aged;             // reported only once an hour old
  } cases[] = {
      {"a first run, killed before it links its defaults", QUIPWELL_BINARY, {}, "link,linkat", false,
       ".QUIPWELL.CFG.", "left by a first run of quipwell (process ", false},
      {"a normal run, killed before it renames its menu", QUIPWELL_BINARY, {}, "rename,renameat,renameat2", true,
       ".QUIPWELL.MNU.", "left by a normal run of quipwell (process ", false},
      {"fix-config, killed before its rename", QUIPDAT_BINARY, {"fix-config"}, "rename,renameat,renameat2", true,
       ".QUIPWELL.CFG.", "left by a rewrite of QUIPWELL.CFG (fix-config or config edit) that was cut off more than "
                         "an hour ago", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.Write("QUIPWELL.DAT", Records(2, "Kept"));
    dir.Write("QUIPWELL.MNU", "An old menu\r\n");
    if (c.config) dir.Write("QUIPWELL.CFG", c.binary == QUIPDAT_BINARY ? lf_config : kSixLineConfig);
    const DirectoryState before = ReadDirectoryState(dir.path());
    std::vector<std::string> args = {"-f", "-o", "/dev/null", std::string("-e") + "trace=" + c.calls,
                                     std::string("-e") + "inject=" + c.calls + ":signal=KILL", c.binary};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunWithoutTerminal({.binary = "/usr/bin/strace", .args = args, .directory = dir.path()});
    const std::vector<std::string> left = NamesStartingWith(dir.path(), c.prefix);
    ASSERT_EQ(left.size(), 1u) << Describe(ReadDirectoryState(dir.path()));
    // Everything else as it was.
    DirectoryState now = ReadDirectoryState(dir.path(), {"QUIPWELL.LCK"});
    now.erase(left[0]);
    EXPECT_EQ(now, before) << Describe(now);

    const auto check = [&] {
      return RunWithoutTerminal({.binary = QUIPDAT_BINARY, .args = {"check"}, .directory = dir.path()}).stdout_text;
    };
    if (c.aged) {
      // Young, it may be a rewrite at work through another lock: left be.
      EXPECT_EQ(check().find(left[0]), std::string::npos);
      ASSERT_EQ(RunWithoutTerminal({.binary = QUIPDAT_BINARY, .args = {"add", "Not yet"}, .directory = dir.path()})
                    .status,
                ExitStatus::Code(0));
      ASSERT_EQ(NamesStartingWith(dir.path(), c.prefix), left);
      const timespec two_hours_ago[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, dir.Path(left[0]).c_str(), two_hours_ago, 0), 0);
    }
    const std::string said = check();
    EXPECT_NE(said.find(left[0] + ": problem: a temporary file ("), std::string::npos) << said;
    EXPECT_NE(said.find(c.left_by), std::string::npos) << said;
    EXPECT_NE(said.find("The next quipdat command that changes the collection removes it; or: rm -- " + left[0]),
              std::string::npos)
        << said;

    // The next writer removes it, and only it.
    const std::string live = c.prefix + std::to_string(::getpid());  // a process that is running
    dir.Write(live, "in use");
    const CapturedRun add =
        RunWithoutTerminal({.binary = QUIPDAT_BINARY, .args = {"add", "A later thought"}, .directory = dir.path()});
    EXPECT_EQ(add.status, ExitStatus::Code(0)) << add.stderr_text;
    EXPECT_EQ(NamesStartingWith(dir.path(), c.prefix), std::vector<std::string>{live});
    EXPECT_EQ(check().find("temporary file"), std::string::npos);
  }
}

}  // namespace
}  // namespace quipwell::e2e::reliability
