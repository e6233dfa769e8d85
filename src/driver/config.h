// QUIPWELL.CFG: six setting lines that shape the menu file, followed by lines
// the program never reads.
#pragma once

#include <string>

#include "console/console.h"
#include "platform/file.h"

namespace quipwell::driver {

inline constexpr const char* kConfigFileName = "QUIPWELL.CFG";

// The six settings, each a line as the line reader delivers it: no trimming,
// no change of case, any bytes. Filled once by LoadConfig, then only read.
struct ConfigLines {
  std::string HeaderLine1;
  std::string HeaderLine2;
  std::string HeaderBar;
  std::string FooterBar;
  std::string ThoughtColor;
  std::string TrailerColor;
};

// The thirteen lines of the default file, each followed by CR LF.
std::string DefaultConfigText();

// Shows the creation notice on row 13 and writes the default file, replacing
// what was there.
void WriteDefaultConfig(console::Console& console, const char* name = kConfigFileName);

// Reads the first six lines of the file into `config`.
void LoadConfig(ConfigLines& config, const char* name = kConfigFileName);

// Reads the first six lines of an open configuration file into `config`.
void ReadConfig(const platform::File& file, ConfigLines& config);

// Reads lines of a text file by the program's rules: CR or CR LF ends a
// line; a line feed is kept as content, and so is a CR right after a kept
// line feed; zero bytes are dropped; byte 26 ends the file; the last line
// needs no line end. Reads through a small buffer, never the whole file.
class LineReader {
 public:
  explicit LineReader(const platform::File& file) : file_(file) {}
  // The next line. At the end of the file ends the run with "Input past
  // end of file"; a line longer than the text memory with "Out of string
  // space".
  std::string ReadLine();
  // True when no byte of a further line is left.
  bool AtEnd();

 private:
  int Peek();   // next byte, or -1 at the end (byte 26 counts as the end)
  void Advance();

  const platform::File& file_;
  char buffer_[4096];
  std::size_t length_ = 0;
  std::size_t next_ = 0;
  bool exhausted_ = false;  // the last read was short: nothing more to read
  bool ended_ = false;
};

}  // namespace quipwell::driver
