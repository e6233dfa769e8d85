#include "keeper/record_scan.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "support/temp_directory.h"

namespace quipwell::keeper {
namespace {

using Writer = char* (*)(char*, const char*, bool&);

// A record's export form and cleanliness as one writer gives them; the
// bytes after the record are noise, which must never show.
std::string Written(Writer writer, const std::string& record, bool& clean, std::mt19937& noise) {
  std::vector<char> source(store::kRecordSize + kReadSlack);
  std::copy(record.begin(), record.end(), source.begin());
  for (std::size_t i = store::kRecordSize; i < source.size(); ++i) source[i] = static_cast<char>(noise());
  std::vector<char> out(kExportFormMax + kReadSlack, '~');
  const char* end = writer(out.data(), source.data(), clean);
  return std::string(out.data(), static_cast<std::size_t>(end - out.data()));
}

// Records of every kind the sweep tells apart: with and without control
// bytes, zero bytes among the trailing blanks, bytes from 7Fh up at any
// place, lines of every length, blank and "%" lines, blank first lines.
std::vector<std::string> Records() {
  std::mt19937 random(20261223);
  std::vector<std::string> records;
  const auto pick = [&](int below) { return static_cast<int>(random() % static_cast<unsigned>(below)); };
  // Every byte value at every place, over the records together.
  for (int shift = 0; shift < store::kRecordSize; shift += 37) {
    std::string record(store::kRecordSize, ' ');
    for (int i = 0; i < store::kRecordSize; ++i) record[i] = static_cast<char>((i + shift) % 256);
    records.push_back(record);
  }
  for (int n = 0; n < 20000; ++n) {
    std::string record(store::kRecordSize, ' ');
    const int kind = pick(4);
    for (int k = 0; k < store::kLinesPerRecord; ++k) {
      char* line = record.data() + k * store::kLineLength;
      const int shape = pick(8);
      if (shape == 0) continue;  // a blank line
      if (shape == 1) {
        line[0] = '%';
        continue;
      }
      const int length = shape == 2 ? store::kLineLength : 1 + pick(store::kLineLength);
      for (int i = 0; i < length; ++i) {
        const int what = pick(10);
        line[i] = what < 6   ? static_cast<char>(0x21 + pick(0x5E))
                  : what < 8 ? static_cast<char>(0x7F + pick(0x81))
                             : ' ';
      }
    }
    if (kind == 1) record[static_cast<std::size_t>(pick(store::kRecordSize))] = static_cast<char>(pick(0x20));
    if (kind == 2) record[static_cast<std::size_t>(pick(store::kRecordSize))] = '\0';
    records.push_back(record);
  }
  return records;
}

// The quick sweeps against the line by line form, byte for byte.
TEST(ExportFormTest, QuickSweepsWriteWhatTheLineByLineFormWrites) {
  std::mt19937 noise(7);
  std::vector<Writer> writers = {WriteExportForm};
#ifdef __SSE2__
  writers.push_back(WriteExportForm16);
#endif
  const std::vector<std::string> records = Records();
  for (std::size_t r = 0; r < records.size(); ++r) {
    bool expected_clean = false;
    const std::string expected = Written(WriteExportFormByLine, records[r], expected_clean, noise);
    for (std::size_t w = 0; w < writers.size(); ++w) {
      bool clean = !expected_clean;
      ASSERT_EQ(Written(writers[w], records[r], clean, noise), expected) << "record " << r << ", writer " << w;
      ASSERT_EQ(clean, expected_clean) << "record " << r << ", writer " << w;
    }
  }
}

// The whole file's export form, as one thread or two make it, against the
// forms of its records one after another; a part record at the end is no
// record.
TEST(ExportFormTest, AFileIsExportedRecordByRecordInOrder) {
  std::mt19937 noise(11);
  const std::vector<std::string> records = Records();
  quipwell::testing::TempDirectory dir;
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{500}, records.size()}) {
    SCOPED_TRACE(count);
    std::string bytes;
    std::string expected;
    std::vector<std::int64_t> expected_unclean;
    for (std::size_t r = 0; r < count; ++r) {
      bytes += records[r];
      bool clean = false;
      expected += Written(WriteExportFormByLine, records[r], clean, noise);
      if (!clean) expected_unclean.push_back(static_cast<std::int64_t>(r) + 1);
    }
    bytes += std::string(100, 'x');
    const std::string path = dir.Path("QUIPWELL.DAT");
    quipwell::testing::WriteFileBytes(path, bytes);
    const platform::File file = platform::Open(path.c_str(), O_RDONLY, platform::FileKind::Record);
    std::string got;
    std::vector<std::int64_t> unclean;
    ExportForms(
        file, path, [&](std::string_view text) { got += text; },
        [&](std::int64_t n, const char* record) {
          EXPECT_EQ(std::string(record, store::kRecordSize), records[static_cast<std::size_t>(n) - 1]);
          unclean.push_back(n);
        });
    EXPECT_TRUE(got == expected) << "the export form differs";
    EXPECT_EQ(unclean, expected_unclean);
  }
}

}  // namespace
}  // namespace quipwell::keeper
