// Passes over every record of an open data file: whole records read in
// large blocks, and the export form of all of them made on two threads
// while the one before is written.
#include "keeper/record_scan.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include <optional>
#include <system_error>

#include "platform/caught.h"
#include "platform/cp437.h"
#include "keeper/collection.h"
#include "keeper/messages.h"

namespace quipwell::keeper {

namespace {

constexpr std::size_t kRecordsPerRead = 416;  // 262,080 bytes

// What a data file that lost records while it was read is: what was
// counted at the start is no longer there, and a result without it would lie.
CollectionRefusal ShrankWhileRead(const platform::File& file, const std::string& name, std::int64_t count) {
  const std::int64_t now = FileBytes(file) / store::kRecordSize;
  return CollectionRefusal{name, "shrank from " + std::to_string(count) + " to " + std::to_string(now) +
                                     " thoughts while it was read"};
}

}  // namespace

RecordScan::RecordScan(const platform::File& file, std::string name)
    : file_(file), name_(std::move(name)), count_(FileBytes(file) / store::kRecordSize),
      buffer_(kRecordsPerRead * store::kRecordSize + kReadSlack) {}

bool RecordScan::Fill() {
  if (read_ == count_) return false;
  const auto records = static_cast<std::size_t>(std::min<std::int64_t>(count_ - read_, kRecordsPerRead));
  const std::size_t want = records * store::kRecordSize;
  const std::size_t got =
      platform::ReadAt(file_, buffer_.data(), want, read_ * store::kRecordSize, platform::FileKind::Record);
  if (got < want) throw ShrankWhileRead(file_, name_, count_);
  read_ += static_cast<std::int64_t>(records);
  at_ = 0;
  end_ = want;
  return true;
}

namespace {

// 196,560 bytes read; the two blocks' buffers stay within a mebibyte and a
// half even where every byte takes three in UTF-8.
constexpr std::int64_t kExportBlockRecords = 312;

// One block of records in its export form. The buffers are not cleared
// first: memory holds only what is used of them.
struct ExportBlock {
  std::int64_t first = 0;  // records before it
  std::int64_t count = 0;
  std::unique_ptr<char[]> in{new char[kExportBlockRecords * store::kRecordSize + kReadSlack]};
  std::unique_ptr<char[]> out{new char[kExportBlockRecords * kExportFormMax + kReadSlack]};
  std::size_t size = 0;                    // of the form in `out`
  std::vector<std::int64_t> unclean;       // positions in the block
  std::exception_ptr failure;
};

// Reads and converts one block; what fails is kept for the caller.
void ConvertBlock(const platform::File& file, const std::string& name, std::int64_t total, ExportBlock& block) {
  block.size = 0;
  block.unclean.clear();
  block.failure = platform::ThrownBy([&] {
    const auto want = static_cast<std::size_t>(block.count) * store::kRecordSize;
    const std::size_t got =
        platform::ReadAt(file, block.in.get(), want, block.first * store::kRecordSize, platform::FileKind::Record);
    if (got < want) throw ShrankWhileRead(file, name, total);
    char* w = block.out.get();
    for (std::int64_t k = 0; k < block.count; ++k) {
      bool clean = false;
      w = WriteExportForm(w, block.in.get() + k * store::kRecordSize, clean);
      if (!clean) block.unclean.push_back(k);
    }
    block.size = static_cast<std::size_t>(w - block.out.get());
  });
}

// A second thread that converts one block at a time when handed one. It
// takes no signal: those go to the thread that writes and may clean up.
// The two threads meet on one atomic word, which a waiting thread watches
// for a moment before it sleeps: blocks take about as long on both.
class BlockWorker {
 public:
  explicit BlockWorker(const std::function<void(ExportBlock&)>& convert) : convert_(convert) {
    // The new thread starts with every signal blocked, and this thread's
    // mask is put back however the start ends.
    struct MaskKept {
      sigset_t before;
      ~MaskKept() { pthread_sigmask(SIG_SETMASK, &before, nullptr); }
    } kept{};
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &kept.before);
    thread_ = std::thread([this] { Work(); });
  }
  ~BlockWorker() {
    Wait();
    state_.store(kStop, std::memory_order_release);
    state_.notify_all();
    thread_.join();
  }
  BlockWorker(const BlockWorker&) = delete;
  BlockWorker& operator=(const BlockWorker&) = delete;

  // Hands `block` over; call Wait before the next.
  void Start(ExportBlock& block) {
    job_ = &block;
    state_.store(kGiven, std::memory_order_release);
    state_.notify_all();
  }
  void Wait() {
    for (int now; (now = state_.load(std::memory_order_acquire)) == kGiven;) state_.wait(now);
  }

 private:
  static constexpr int kIdle = 0;
  static constexpr int kGiven = 1;
  static constexpr int kStop = 2;

  void Work() {
    for (;;) {
      int now;
      while ((now = state_.load(std::memory_order_acquire)) == kIdle) state_.wait(now);
      if (now == kStop) return;
      convert_(*job_);
      state_.store(kIdle, std::memory_order_release);
      state_.notify_all();
    }
  }

  const std::function<void(ExportBlock&)>& convert_;
  ExportBlock* job_ = nullptr;
  std::atomic<int> state_{kIdle};
  std::thread thread_;
};

}  // namespace

void ExportForms(const platform::File& file, const std::string& name,
                 const std::function<void(std::string_view)>& write,
                 const std::function<void(std::int64_t n, const char* record)>& unclean) {
  const std::int64_t total = FileBytes(file) / store::kRecordSize;
  const std::function<void(ExportBlock&)> convert = [&](ExportBlock& block) {
    ConvertBlock(file, name, total, block);
  };
  const auto emit = [&](ExportBlock& block) {
    if (block.failure) std::rethrow_exception(block.failure);
    for (const std::int64_t k : block.unclean) {
      unclean(block.first + k + 1, block.in.get() + k * store::kRecordSize);
    }
    write(std::string_view(block.out.get(), block.size));
  };
  // Blocks in pairs: the first to the worker, the second here.
  ExportBlock blocks[2];
  std::optional<BlockWorker> worker;
  if (total > 2 * kExportBlockRecords) {
    // No thread to be had (a limit on processes): one does all the work.
    platform::Caught<std::system_error>([&] { worker.emplace(convert); });
  }
  for (std::int64_t next = 0; next < total;) {
    int used = 0;
    for (ExportBlock& block : blocks) {
      if (next == total) break;
      block.first = next;
      block.count = std::min(kExportBlockRecords, total - next);
      next += block.count;
      ++used;
    }
    if (worker && used == 2) {
      worker->Start(blocks[0]);
      convert(blocks[1]);
      worker->Wait();
    } else {
      for (int i = 0; i < used; ++i) convert(blocks[i]);
    }
    for (int i = 0; i < used; ++i) emit(blocks[i]);
  }
  if (total == 0) write({});
}

}  // namespace quipwell::keeper
