// Concurrency: eight writers appending 200 thoughts each to one collection
// at the same time (seven through `quipdat import` of a one-thought file
// per append, one through the ADD form on a pseudo-terminal), while two
// streams of normal runs read the collection and write the menu all along;
// then the same with
// `quipdat remove` taking records out among them; and normal runs started
// together on a board that has no configuration file yet. Afterwards the collection
// holds exactly what was added and not removed: every thought once, each
// writer's thoughts in the order it wrote them, nothing torn, no run failed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/pty_harness.h"
#include "e2e/reliability_faults.h"

extern char** environ;

namespace quipwell::e2e::reliability {
namespace {

constexpr std::size_t kRecord = 630;
constexpr int kWriters = 8;
constexpr int kAppendsPerWriter = 200;


std::string ThoughtLine(int writer, int n) {
  return "Writer " + std::to_string(writer) + " thought " + std::to_string(n);
}

// Failures seen by the threads, reported by the test thread.
class Failures {
 public:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (messages_.size() < 20) messages_.push_back(what);
    ++count_;
  }
  int count() const { return count_; }
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
  std::atomic<int> count_{0};
};

class Concurrency : public TempDirTest {
 protected:
  // Appends the writer's thoughts one import at a time.
  void ImportWriter(int writer) {
    const std::string inputs = dir_.MakeDirectory("writer" + std::to_string(writer));
    for (int n = 1; n <= kAppendsPerWriter; ++n) {
      const std::string input = inputs + "/" + std::to_string(n) + ".txt";
      dir_.Write("writer" + std::to_string(writer) + "/" + std::to_string(n) + ".txt",
                 ThoughtLine(writer, n) + "\n");
      const ExitStatus status = Wait(Spawn(dir_.path(), {QUIPDAT_BINARY, "import", input}));
      if (status != ExitStatus::Code(0)) failures_.Add("import " + ThoughtLine(writer, n) + ": " + status.ToString());
    }
  }

  // Saves the writer's thoughts through the ADD form, one run each.
  void FormWriter(int writer) {
    for (int n = 1; n <= kAppendsPerWriter; ++n) {
      PtySession run({.binary = QUIPWELL_BINARY, .args = {"ADD"}, .directory = dir_.path()});
      if (!run.WaitForText("Add a Deep Thought For Quipwell!")) {
        failures_.Add("ADD form did not come up:\n" + run.ScreenText());
        continue;
      }
      run.Send(ThoughtLine(writer, n));
      for (int k = 1; k <= 9; ++k) run.Send(keys::kEnter);
      const ExitStatus status = run.WaitExit();
      if (status != ExitStatus::Code(0)) failures_.Add("ADD " + ThoughtLine(writer, n) + ": " + status.ToString());
    }
  }

  // Normal runs, one after another, until `stop`.
  void Reader(const std::atomic<bool>& stop, std::atomic<int>& runs) {
    while (!stop) {
      const CapturedRun run = RunWithoutTerminal({.binary = QUIPWELL_BINARY, .directory = dir_.path()});
      if (run.status != ExitStatus::Code(0) || !run.stdout_text.empty()) {
        failures_.Add("normal run: " + run.status.ToString() + " " + run.stdout_text);
      }
      ++runs;
    }
  }

  // Runs the writers (and `also`, a thread of its own) with two readers
  // making normal runs all along, and returns the number of normal runs
  // made.
  int RunAll(const std::function<void()>& also = nullptr) {
    std::atomic<bool> stop{false};
    std::atomic<int> runs{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) readers.emplace_back([&] { Reader(stop, runs); });
    std::vector<std::thread> writers;
    for (int w = 1; w <= kWriters; ++w) {
      writers.emplace_back([this, w] { w == kWriters ? FormWriter(w) : ImportWriter(w); });
    }
    if (also) writers.emplace_back(also);
    for (std::thread& t : writers) t.join();
    stop = true;
    for (std::thread& t : readers) t.join();
    for (const std::string& message : failures_.messages()) ADD_FAILURE() << message;
    EXPECT_EQ(failures_.count(), 0);
    return runs;
  }

  // Checks the collection: `kept` first, unchanged and in order, then every
  // writer's thoughts once each, in the writer's order. Returns how many
  // records are missing, torn or doubled.
  int CheckCollection(const std::string& kept) {
    const std::string data = dir_.Read("QUIPWELL.DAT").value_or("");
    EXPECT_EQ(data.size() % kRecord, 0u) << "a partial record at the end";
    EXPECT_EQ(data.size(), kept.size() + std::size_t{kWriters} * kAppendsPerWriter * kRecord);
    int damaged = 0;
    if (data.compare(0, kept.size(), kept) != 0) ++damaged;
    std::map<int, int> next;  // per writer, the next thought expected
    for (std::size_t at = kept.size(); at + kRecord <= data.size(); at += kRecord) {
      const std::string record = data.substr(at, kRecord);
      int writer = 0;
      int n = 0;
      if (std::sscanf(record.c_str(), "Writer %d thought %d", &writer, &n) != 2 ||
          record != ThoughtRecordBytes({ThoughtLine(writer, n)}) || n != next[writer] + 1) {
        ++damaged;
        continue;
      }
      next[writer] = n;
    }
    for (int w = 1; w <= kWriters; ++w) {
      EXPECT_EQ(next[w], kAppendsPerWriter) << "writer " << w;
      damaged += kAppendsPerWriter - next[w];
    }
    EXPECT_EQ(damaged, 0) << "records missing, torn, doubled or out of order";
    return damaged;
  }

  Failures failures_;
};

TEST_F(Concurrency, EightWritersAndReadersLoseNoRecord) {
  const std::string initial = Records(10, "Original");
  dir_.Write("QUIPWELL.CFG", kSixLineConfig);
  dir_.Write("QUIPWELL.DAT", initial);
  const int runs = RunAll();
  const int lost = CheckCollection(initial);
  ReportFigure("concurrent_appends", std::int64_t{kWriters} * kAppendsPerWriter);
  ReportFigure("concurrent_records_lost", lost);
  ReportFigure("concurrent_normal_runs", runs);
}

TEST_F(Concurrency, RemovalsAmongTheWritersTakeExactlyTheirRecords) {
  // The first record is always one of these, so fifty removals of record 1
  // take the first fifty of them, whatever the writers do meanwhile.
  constexpr int kRemovals = 50;
  const std::string initial = Records(100, "Original");
  dir_.Write("QUIPWELL.CFG", kSixLineConfig);
  dir_.Write("QUIPWELL.DAT", initial);
  const int runs = RunAll([this] {
    for (int i = 0; i < kRemovals; ++i) {
      const ExitStatus status = Wait(Spawn(dir_.path(), {QUIPDAT_BINARY, "remove", "1"}));
      if (status != ExitStatus::Code(0)) failures_.Add("remove: " + status.ToString());
    }
  });
  const int lost = CheckCollection(initial.substr(kRemovals * kRecord));
  int temporaries = 0;
  DIR* listing = opendir(dir_.path().c_str());
  while (const dirent* entry = readdir(listing)) temporaries += std::string_view(entry->d_name).starts_with(".QUIPWELL");
  closedir(listing);
  EXPECT_EQ(temporaries, 0) << "temporary files left behind";
  ReportFigure("concurrent_appends_with_removals", std::int64_t{kWriters} * kAppendsPerWriter);
  ReportFigure("concurrent_removals", kRemovals);
  ReportFigure("concurrent_records_lost_with_removals", lost);
  ReportFigure("concurrent_normal_runs_with_removals", runs);
}

// Two normal runs started at the same moment, as two nodes of a board may
// do: each must end well and leave one whole menu. The menu is deleted and
// then appended to, so without taking turns one run can find the file gone
// when it deletes it ("File not found") or both can append to the same new
// file (a menu with two thoughts). They take turns on the lock file, and
// still do when it is there but refuses them (root's lock file on a board
// run as nobody, a directory in its place): then on the data file. Where
// they cannot lock the data file either (it is root's, and only readable),
// the menu's own lock keeps them from writing one menu together.
TEST_F(Concurrency, TwoNormalRunsAtOnceLeaveOneMenu) {
  constexpr int kRounds = 300;
  struct Case {
    std::string what;
    std::string lock_file;  // shell commands, as root, that put it in place
    bool as_nobody;
    bool data_read_only = false;
  } cases[] = {
      {"the lock file", "", false},
      {"root's lock file, runs as nobody", "install -m 0660 /dev/null QUIPWELL.LCK", true},
      {"a directory at the lock file", "mkdir QUIPWELL.LCK", false},
      {"root's lock file and root's read-only collection, runs as nobody", "install -m 0660 /dev/null QUIPWELL.LCK",
       true, true},
  };
  int paired = 0;
  int failed_or_doubled = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if ((!c.lock_file.empty() || c.as_nobody) && !IsRoot()) continue;
    if (c.as_nobody && !CanSwitchUser()) continue;
    const TempDir board;
    board.Write("QUIPWELL.CFG", kSixLineConfig);
    board.Write("QUIPWELL.DAT", Records(1));
    if (!c.lock_file.empty()) {
      ASSERT_EQ(std::system(("cd '" + board.path() + "' && " + c.lock_file).c_str()), 0);
    }
    if (c.as_nobody) {
      for (const std::string name : {"", "QUIPWELL.CFG", "QUIPWELL.DAT"}) {
        if (c.data_read_only && name == "QUIPWELL.DAT") continue;
        ASSERT_EQ(::chown(name.empty() ? board.path().c_str() : board.Path(name).c_str(), 65534, 65534), 0);
      }
    }
    RunOptions normal_run{.binary = QUIPWELL_BINARY, .directory = board.path()};
    if (c.as_nobody) normal_run = AsUnprivileged(normal_run);
    ASSERT_EQ(RunWithoutTerminal(normal_run).status, ExitStatus::Code(0));
    const std::string menu = board.Read("QUIPWELL.MNU").value_or("");
    std::atomic<int> failed{0};
    int wrong_menus = 0;
    for (int round = 0; round < kRounds; ++round) {
      std::thread other([&] {
        if (RunWithoutTerminal(normal_run).status != ExitStatus::Code(0)) ++failed;
      });
      if (RunWithoutTerminal(normal_run).status != ExitStatus::Code(0)) ++failed;
      other.join();
      wrong_menus += board.Read("QUIPWELL.MNU") != menu;
    }
    EXPECT_EQ(failed.load(), 0) << "normal runs that failed";
    EXPECT_EQ(wrong_menus, 0) << "rounds that left a menu other than the one menu";
    paired += kRounds;
    failed_or_doubled += failed.load() + wrong_menus;
  }
  ReportFigure("paired_normal_runs", paired);
  ReportFigure("paired_normal_runs_failed_or_doubled", failed_or_doubled);
}

// One collection under two names (a hard link into a second board's
// directory): each directory has a lock file of its own, so writers through
// the two names meet only on the data file itself. Eight writers, each
// alternating between the names, add 100 thoughts each; every one arrives.
TEST_F(Concurrency, WritersThroughTwoNamesLoseNoAdd) {
  constexpr int kPerWriter = 100;
  const std::string first = dir_.MakeDirectory("first");
  const std::string second = dir_.MakeDirectory("second");
  dir_.Write("first/QUIPWELL.DAT", "");
  ASSERT_EQ(::link((first + "/QUIPWELL.DAT").c_str(), (second + "/QUIPWELL.DAT").c_str()), 0);
  std::vector<std::thread> writers;
  for (int w = 1; w <= kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int n = 1; n <= kPerWriter; ++n) {
        const std::string& board = (w + n) % 2 == 0 ? first : second;
        const ExitStatus status = Wait(Spawn(board, {QUIPDAT_BINARY, "add", ThoughtLine(w, n)}));
        if (status != ExitStatus::Code(0)) failures_.Add("add " + ThoughtLine(w, n) + ": " + status.ToString());
      }
    });
  }
  for (std::thread& t : writers) t.join();
  for (const std::string& message : failures_.messages()) ADD_FAILURE() << message;
  EXPECT_EQ(failures_.count(), 0);
  const std::string data = dir_.Read("second/QUIPWELL.DAT").value_or("");
  std::map<int, int> next;
  int lost = kWriters * kPerWriter;
  for (std::size_t at = 0; at + kRecord <= data.size(); at += kRecord) {
    int writer = 0;
    int n = 0;
    if (std::sscanf(data.substr(at, kRecord).c_str(), "Writer %d thought %d", &writer, &n) == 2 &&
        n == next[writer] + 1) {
      next[writer] = n;
      --lost;
    }
  }
  EXPECT_EQ(data.size(), std::size_t{kWriters} * kPerWriter * kRecord);
  EXPECT_EQ(lost, 0) << "adds lost, doubled or out of order";
  ReportFigure("two_names_adds", std::int64_t{kWriters} * kPerWriter);
  ReportFigure("two_names_adds_lost", lost);
}

// Normal runs started together on a new board, where none finds the
// configuration file: each writes the defaults, and none may read a part
// of another's ("Input past end of file"). Every run ends well, the file
// is the whole default file and no temporary file is left.
TEST_F(Concurrency, NormalRunsStartedTogetherOnANewBoardAllReadWholeDefaults) {
  constexpr int kRounds = 100;
  constexpr int kRunsAtOnce = 4;
  dir_.Write("QUIPWELL.DAT", Records(1));
  ASSERT_EQ(RunWithoutTerminal({.binary = QUIPWELL_BINARY, .directory = dir_.path()}).status, ExitStatus::Code(0));
  const std::string defaults = dir_.Read("QUIPWELL.CFG").value_or("");
  const std::string menu = dir_.Read("QUIPWELL.MNU").value_or("");
  ASSERT_FALSE(defaults.empty());
  int wrong_files = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::remove(dir_.Path("QUIPWELL.CFG").c_str());
    std::remove(dir_.Path("QUIPWELL.MNU").c_str());
    std::atomic<int> ready{0};
    std::vector<std::thread> runs;
    for (int i = 0; i < kRunsAtOnce; ++i) {
      runs.emplace_back([&] {
        // The threads start their runs as nearly together as they can.
        ++ready;
        while (ready < kRunsAtOnce) std::this_thread::yield();
        const CapturedRun run = RunWithoutTerminal({.binary = QUIPWELL_BINARY, .directory = dir_.path()});
        if (run.status != ExitStatus::Code(0)) {
          failures_.Add("normal run: " + run.status.ToString() + " " + run.stdout_text + run.stderr_text);
        }
      });
    }
    for (std::thread& t : runs) t.join();
    wrong_files += dir_.Read("QUIPWELL.CFG") != defaults || dir_.Read("QUIPWELL.MNU") != menu;
  }
  for (const std::string& message : failures_.messages()) ADD_FAILURE() << message;
  EXPECT_EQ(failures_.count(), 0) << "normal runs that failed";
  EXPECT_EQ(wrong_files, 0) << "rounds that left other than the default file and one menu";
  std::vector<std::string> others;
  DIR* listing = opendir(dir_.path().c_str());
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name != "QUIPWELL.DAT" && name != "QUIPWELL.CFG" && name != "QUIPWELL.MNU" &&
        name != "QUIPWELL.LCK") {
      others.push_back(name);
    }
  }
  closedir(listing);
  EXPECT_TRUE(others.empty()) << "left behind: " << others.front();
  ReportFigure("concurrent_first_runs", std::int64_t{kRounds} * kRunsAtOnce);
}

}  // namespace
}  // namespace quipwell::e2e::reliability
