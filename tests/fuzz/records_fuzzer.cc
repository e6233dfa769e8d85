// The record file on arbitrary contents: the count is the size divided by
// 630; every record up to one past the last reads as the file's bytes with
// zero bytes after the end; record numbers below 1 or beyond any offset are
// "Bad record number"; LineText and SetLine keep their contracts; and an
// append writes exactly one whole record after the whole ones, over any
// partial tail, leaving every earlier byte as it was.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "platform/failure.h"
#include "store/thought_store.h"

namespace {

using quipwell::Failure;
using quipwell::FatalFailure;
namespace store = quipwell::store;

std::string Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

void CheckRecord(const store::ThoughtFile& thoughts, std::string_view bytes, std::int64_t n) {
  store::ThoughtRecord record;
  record.bytes.fill('\x55');
  const bool valid = n >= 1 && n <= std::numeric_limits<std::int64_t>::max() / store::kRecordSize;
  try {
    store::ReadRecord(thoughts, n, record);
  } catch (const FatalFailure& failure) {
    FUZZ_CHECK(failure.failure == Failure::BadRecordNumber);
    FUZZ_CHECK(!valid);
    return;
  }
  FUZZ_CHECK(n >= 1);
  const std::uint64_t offset = static_cast<std::uint64_t>(n - 1) * store::kRecordSize;
  for (std::size_t i = 0; i < record.bytes.size(); ++i) {
    const std::uint64_t at = offset + i;
    const char want = at < bytes.size() ? bytes[at] : '\0';
    FUZZ_CHECK(record.bytes[i] == want);
  }
  for (int k = 1; k <= store::kLinesPerRecord; ++k) {
    const std::string_view line(record.bytes.data() + (k - 1) * store::kLineLength, store::kLineLength);
    FUZZ_CHECK(store::LineText(record, k) == Trimmed(line));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::int64_t extra_number = input.ConsumeIntegral<std::int64_t>();
  const int line = input.ConsumeIntegralInRange<int>(-1, 10);
  const std::string line_text = input.ConsumeRandomLengthString(100);
  const std::string bytes = input.ConsumeRemainingBytesAsString();

  quipwell::fuzz::MemoryFile memory(bytes);
  const store::ThoughtFile thoughts = store::OpenThoughtFile(memory.path());
  const std::int64_t count = store::RecordCount(thoughts);
  FUZZ_CHECK(count == static_cast<std::int64_t>(bytes.size() / store::kRecordSize));
  for (std::int64_t n = 0; n <= count + 1; ++n) CheckRecord(thoughts, bytes, n);
  CheckRecord(thoughts, bytes, extra_number);

  // SetLine keeps the first 70 bytes and fills with blanks; other lines stay.
  store::ThoughtRecord record;
  for (std::size_t i = 0; i < record.bytes.size(); ++i) record.bytes[i] = static_cast<char>('a' + i % 26);
  const store::ThoughtRecord before = record;
  try {
    store::SetLine(record, line, line_text);
    FUZZ_CHECK(line >= 1 && line <= store::kLinesPerRecord);
    std::string stored = line_text.substr(0, store::kLineLength);
    stored.resize(store::kLineLength, ' ');
    FUZZ_CHECK(std::memcmp(record.bytes.data() + (line - 1) * store::kLineLength, stored.data(),
                           store::kLineLength) == 0);
    FUZZ_CHECK(store::LineText(record, line) == Trimmed(stored));
    for (int k = 1; k <= store::kLinesPerRecord; ++k) {
      if (k != line) FUZZ_CHECK(store::LineText(record, k) == store::LineText(before, k));
    }
  } catch (const FatalFailure& failure) {
    FUZZ_CHECK(failure.failure == Failure::IllegalFunctionCall);
    FUZZ_CHECK(line < 1 || line > store::kLinesPerRecord);
    FUZZ_CHECK(record.bytes == before.bytes);
  }

  // The append lands on the record boundary after the whole records. It
  // needs a real directory, where the writers' lock file is kept.
  quipwell::fuzz::BoardFile& board = quipwell::fuzz::BoardFile::Instance();
  board.Reset(bytes);
  store::AppendRecord(record, board.path());
  const std::string after = board.Contents();
  const std::size_t whole = static_cast<std::size_t>(count) * store::kRecordSize;
  FUZZ_CHECK(after.size() == whole + store::kRecordSize);
  FUZZ_CHECK(std::string_view(after).substr(0, whole) == std::string_view(bytes).substr(0, whole));
  FUZZ_CHECK(std::memcmp(after.data() + whole, record.bytes.data(), store::kRecordSize) == 0);
  // The count is taken when the file is opened: opened again, it has grown.
  FUZZ_CHECK(store::RecordCount(store::OpenThoughtFile(board.path())) == count + 1);
  return 0;
}
