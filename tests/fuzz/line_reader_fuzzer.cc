// The configuration file's line reader on arbitrary bytes, checked against a
// plain model of the line rules, and LoadConfig on the same file: it either
// fills all six settings with the model's first six lines or, when the file
// has fewer, ends with "Input past end of file". Inputs larger than the
// reader's 4 KiB buffer reach its refills.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "fuzz/fuzz_support.h"
#include "platform/failure.h"
#include "platform/file.h"

namespace {

using quipwell::Failure;
using quipwell::FatalFailure;

// The line rules, written out byte by byte: CR ends a line (a CR LF pair is
// one line end) unless it follows a stored LF; other LFs are content; zero
// bytes are dropped; byte 26 ends the file; the last line needs no end.
std::vector<std::string> ModelLines(std::string_view bytes) {
  if (auto mark = bytes.find('\x1a'); mark != std::string_view::npos) bytes = bytes.substr(0, mark);
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::string line;
    bool after_lf = false;
    while (at < bytes.size()) {
      const char byte = bytes[at++];
      if (byte == '\0') continue;
      if (byte == '\r' && !after_lf) {
        if (at < bytes.size() && bytes[at] == '\n') ++at;
        break;
      }
      line += byte;
      after_lf = byte == '\n';
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> expected = ModelLines(bytes);
  quipwell::fuzz::MemoryFile memory(bytes);

  {
    quipwell::platform::File file = quipwell::platform::Open(memory.path(), O_RDONLY, quipwell::platform::FileKind::Text);
    quipwell::config::LineReader reader(file);
    std::size_t count = 0;
    while (!reader.AtEnd()) {
      const std::string line = reader.ReadLine();
      FUZZ_CHECK(count < expected.size());
      FUZZ_CHECK(line == expected[count]);
      ++count;
    }
    FUZZ_CHECK(count == expected.size());
    // Past the end, every further read is "Input past end of file".
    try {
      reader.ReadLine();
      FUZZ_CHECK(!"a line read past the end");
    } catch (const FatalFailure& failure) {
      FUZZ_CHECK(failure.failure == Failure::InputPastEndOfFile);
    }
  }

  quipwell::config::ConfigLines config;
  try {
    quipwell::config::LoadConfig(config, memory.path());
    FUZZ_CHECK(expected.size() >= 6);
    const std::string* fields[] = {&config.HeaderLine1, &config.HeaderLine2, &config.HeaderBar,
                                   &config.FooterBar,   &config.ThoughtColor, &config.TrailerColor};
    for (std::size_t i = 0; i < 6; ++i) FUZZ_CHECK(*fields[i] == expected[i]);
  } catch (const FatalFailure& failure) {
    FUZZ_CHECK(failure.failure == Failure::InputPastEndOfFile);
    FUZZ_CHECK(expected.size() < 6);
  }
  return 0;
}
