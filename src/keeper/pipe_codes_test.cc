#include "keeper/pipe_codes.h"

#include <string>

#include <gtest/gtest.h>

#include "store/thought_store.h"

namespace quipwell::keeper {
namespace {

TEST(PipeCodesTest, FindsTheHostsColourAndMacroCodes) {
  const struct {
    const char* text;
    const char* code;
  } cases[] = {
      {"50|50 chance", "|50"}, {"a |7 b", "|7"},   {"|#3 hash", "|#3"}, {"mail |@", "|@"},
      {"x|{y", "|{"},          {"x|[y", "|["},     {"pipe | alone", ""}, {"|# no digit", ""},
      {"end|", ""},            {"a || b |1", "|1"}, {"plain", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstPipeCode(c.text), c.code) << c.text;
  // In a record each line counts on its own: a "|" that ends one line and
  // a digit that starts the next are no code.
  std::string record(store::kRecordSize, ' ');
  record[69] = '|';
  record[70] = '5';
  EXPECT_EQ(FirstPipeCodeInRecord(record.data()), "");
  record[71] = '|';
  record[72] = '#';
  record[73] = '2';
  EXPECT_EQ(FirstPipeCodeInRecord(record.data()), "|#2");
}

}  // namespace
}  // namespace quipwell::keeper
