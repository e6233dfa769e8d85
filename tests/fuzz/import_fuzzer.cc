// The companion tool's import parser on any text, with and without --wrap
// and --raw, read through its line source in chunks of any size:
// - the line source gives the lines between line ends (LF, CR LF, lone CR),
//   the last one without a line end too, cut and marked at the line limit;
// - every imported record is one the store accepts as a thought (no blank
//   first line, no control byte) and every refusal names a line of the input;
// - exporting an imported record and importing that again gives the same
//   record byte for byte, and the export is clean UTF-8 text;
// - re-flowing keeps every non-blank character in order, in lines of at most
//   the width, without blanks at their ends or empty lines but one between
//   paragraphs.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/cp437.h"
#include "keeper/line_source.h"
#include "keeper/reflow.h"
#include "keeper/text_format.h"
#include "store/thought_store.h"

namespace {

namespace keeper = quipwell::keeper;
namespace store = quipwell::store;

// The lines between line ends (a last line without one still counts), each
// cut to `max_line` bytes and marked when longer.
std::vector<keeper::SourceLine> ModelLines(std::string_view text, std::size_t max_line) {
  std::vector<keeper::SourceLine> lines;
  long number = 0;
  while (!text.empty()) {
    const auto end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    std::size_t used = end == std::string_view::npos ? text.size() : end + 1;
    if (end != std::string_view::npos && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++used;
    text.remove_prefix(used);
    const bool truncated = line.size() > max_line;
    lines.push_back({++number, std::string(line.substr(0, max_line)), truncated});
  }
  return lines;
}

// The lines of `text` as the tool's line source reads them from a file.
std::vector<keeper::SourceLine> SourceLines(std::string_view text, std::size_t chunk, std::size_t max_line) {
  quipwell::fuzz::MemoryFile file(text);
  keeper::LineSource source(file.fd(), chunk, max_line);
  std::vector<keeper::SourceLine> lines;
  for (keeper::LineView line; source.Next(line);) {
    lines.push_back({.number = line.number, .bytes = std::string(line.bytes), .truncated = line.truncated});
  }
  FUZZ_CHECK(source.error() == 0);
  return lines;
}

std::vector<keeper::ThoughtOutcome> Import(std::string_view text, keeper::ImportOptions options, long* lines_fed,
                                            std::size_t chunk = 64 * 1024) {
  std::vector<keeper::ThoughtOutcome> outcomes;
  keeper::ThoughtCollector collector(options, [&](const keeper::ThoughtOutcome& o) { outcomes.push_back(o); });
  const std::vector<keeper::SourceLine> lines = SourceLines(text, chunk, keeper::kMaxLineBytes);
  for (const keeper::SourceLine& line : lines) collector.AddLine(line.number, line.bytes, line.truncated);
  collector.Finish();
  if (lines_fed != nullptr) *lines_fed = lines.empty() ? 0 : lines.back().number;
  return outcomes;
}

std::string NonBlank(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    for (char c : line) {
      if (c != ' ') out += c;
    }
  }
  return out;
}

bool IsBlankLine(std::string_view line) { return line.find_first_not_of(' ') == std::string_view::npos; }

// Re-flowing keeps every word and every blank line, gives no line wider
// than the width, and leaves a thought whose lines all fit as it was.
void CheckReflow(const std::vector<std::string>& lines, int width, bool every_paragraph) {
  std::vector<keeper::FlowLine> flow;
  bool fits = true;
  for (const std::string& line : lines) {
    flow.push_back({line, keeper::IsAttribution(line, false)});
    fits = fits && line.size() <= static_cast<std::size_t>(width);
  }
  const std::vector<std::string> out = keeper::ReflowThought(flow, width, every_paragraph);
  FUZZ_CHECK(NonBlank(out) == NonBlank(lines));
  FUZZ_CHECK(std::count_if(out.begin(), out.end(), IsBlankLine) ==
             std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return IsBlankLine(l); }));
  for (const std::string& line : out) FUZZ_CHECK(line.size() <= static_cast<std::size_t>(width));
  if (fits && !every_paragraph) {
    // A blank line comes out empty.
    std::vector<std::string> kept = lines;
    for (std::string& line : kept) {
      if (IsBlankLine(line)) line.clear();
    }
    FUZZ_CHECK(out == kept);
  }
}

void CheckCleanUtf8(std::string_view text) {
  quipwell::platform::Utf8Decoder decoder;
  for (unsigned char byte : text) {
    const auto result = decoder.Feed(byte);
    FUZZ_CHECK(result.status == quipwell::platform::Utf8Decoder::Status::Pending ||
               result.status == quipwell::platform::Utf8Decoder::Status::Character);
    if (result.status == quipwell::platform::Utf8Decoder::Status::Character) {
      FUZZ_CHECK(result.character == '\n' || result.character >= 0x20);
    }
  }
  FUZZ_CHECK(!decoder.Pending());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const keeper::ImportOptions options{.wrap = input.ConsumeBool(), .raw = input.ConsumeBool()};
  const int width = input.ConsumeIntegralInRange<int>(1, 80);
  const auto chunk = input.ConsumeIntegralInRange<std::size_t>(1, 64);
  const auto max_line = input.ConsumeIntegralInRange<std::size_t>(1, 200);
  const std::string text = input.ConsumeRemainingBytesAsString();

  const std::vector<keeper::SourceLine> got = SourceLines(text, chunk, max_line);
  const std::vector<keeper::SourceLine> want = ModelLines(text, max_line);
  FUZZ_CHECK(got.size() == want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    FUZZ_CHECK(got[i].number == want[i].number);
    FUZZ_CHECK(got[i].bytes == want[i].bytes);
    FUZZ_CHECK(got[i].truncated == want[i].truncated);
  }

  long lines = 0;
  for (const keeper::ThoughtOutcome& outcome : Import(text, options, &lines, chunk)) {
    if (const auto* refusal = std::get_if<keeper::Refusal>(&outcome)) {
      FUZZ_CHECK(refusal->line >= 1 && refusal->line <= lines);
      FUZZ_CHECK(!refusal->reason.empty());
      continue;
    }
    const store::ThoughtRecord& record = std::get<store::ThoughtRecord>(outcome);
    FUZZ_CHECK(keeper::RecordProblems(record).empty());

    const std::string exported = keeper::ExportThought(record);
    CheckCleanUtf8(exported);
    const std::vector<keeper::ThoughtOutcome> again = Import(exported, {}, nullptr);
    FUZZ_CHECK(again.size() == 1);
    const auto* same = std::get_if<store::ThoughtRecord>(&again.front());
    FUZZ_CHECK(same != nullptr);
    FUZZ_CHECK(same->bytes == record.bytes);
  }

  std::vector<std::string> paragraph_lines;
  std::string_view rest = text;
  while (!rest.empty() && paragraph_lines.size() < 64) {
    const auto end = rest.find('\n');
    paragraph_lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  CheckReflow(paragraph_lines, width, options.wrap);
  return 0;
}
