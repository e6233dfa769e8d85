// QUIPWELL.CFG: six setting lines that shape the menu file, followed by lines
// the program never reads.
#pragma once

#include <cstdint>
#include <string>

#include "console/console.h"
#include "platform/file.h"
#include "platform/file_size.h"

namespace quipwell::config {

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

// The settings of the default file, as reading it gives them.
ConfigLines DefaultConfig();

// What the start of a run found about the configuration file.
struct ConfigProbe {
  std::int64_t size = 0;     // the file-size probe's result; above 0: open for reading
  int open_error = 0;        // the errno of the probe's open, when it failed
  bool holds_bytes = false;  // a regular file with content, readable or not; asked only when size <= 0
  platform::Found found = platform::Found::Missing;  // what stands at the name
  bool through_link = false;  // reached through a symbolic link
  bool single_name = true;    // a regular file without a second hard link
};

// What to do about it.
struct ConfigDecision {
  enum class Step : std::uint8_t {
    Read,                   // read the file the probe opened
    WriteDefaultsThenRead,  // write the default file (with its notice), then read it
    NoticeThenEnd,          // show the notice, write nothing, end the run with `failure`
    End,                    // end the run with `failure`
  };
  Step step = Step::Read;
  Failure failure = Failure::FileNotFound;  // for End
};

// The configuration policy, without touching a file. A present file is
// read (through a link too); a file that holds settings the probe could not
// open is never replaced (the sysop's settings would be lost): the run ends
// with the condition of that open. The defaults are written only into a new
// regular file or an empty one that was reached without a link and has no
// other name; anything else where they would be written (a dangling link, a
// link to an empty file, a directory, FIFO, device or socket) gets the
// notice and then "Path/File access error", and a device is never read. A
// link that may not be followed is "Path/File access error" at once.
ConfigDecision DecideConfig(const ConfigProbe& probe);

// Probes the configuration file, carries out DecideConfig and gives the six
// settings. Writes the default file, with its notice on `console`, when
// the decision says so; every other ending is through Fail().
ConfigLines LoadOrCreateConfig(console::Console& console, const char* name = kConfigFileName);

// Shows the creation notice on row 13.
void ShowConfigNotice(console::Console& console);

// Where the default file goes.
enum class DefaultsInto : std::uint8_t {
  // The file that stands at the name, written in place and replacing what
  // was there (never through a link; a second name only as the rule for
  // links allows, so that every name shows the defaults).
  PresentFile,
  // A new file. The defaults are written whole into a temporary file beside
  // it and given the name only then, never over a file: a run that looks
  // meanwhile finds either no file or the whole default file, and a write
  // that fails leaves nothing.
  NewFile,
};

// Shows the creation notice on row 13 and writes the default file. For a
// new file, returns false when another program gave the name a file first
// (another run writing the defaults too): that file is left as it is.
bool WriteDefaultConfig(console::Console& console, const char* name = kConfigFileName,
                        DefaultsInto into = DefaultsInto::PresentFile);

// Reads the first six lines of the file into `config`.
void LoadConfig(ConfigLines& config, const char* name = kConfigFileName);

// Reads the first six lines of an open configuration file into `config`
// (LineReader's `skip_holes`).
void ReadConfig(const platform::File& file, ConfigLines& config, bool skip_holes = false);

// Reads lines of a text file by the program's rules: CR or CR LF ends a
// line; a line feed is kept as content, and so is a CR right after a kept
// line feed; zero bytes are dropped; byte 26 ends the file; the last line
// needs no line end. Reads through a small buffer, never the whole file.
class LineReader {
 public:
  // With `skip_holes` (for a file that may have holes: ProbedFile's
  // may_have_holes) each read starts at the next byte of data the file
  // system keeps: a hole reads as zero bytes, which are dropped anyway, so
  // the lines are the same, and a large sparse file ends at once.
  explicit LineReader(const platform::File& file, bool skip_holes = false) : file_(file), skip_holes_(skip_holes) {}
  // The next line. At the end of the file ends the run with "Input past
  // end of file"; a line longer than the text memory with "Out of string
  // space".
  std::string ReadLine();
  // True when no byte of a further line is left.
  bool AtEnd();
  // The offset in the file of the first byte not yet taken (the end of the
  // file once it is reached), so that what follows the lines read can be
  // found; -1 unless holes are skipped.
  std::int64_t Offset();

 private:
  int Peek();   // next byte, or -1 at the end (byte 26 counts as the end)
  void Advance();
  // What lies at the file position, which moves over a hole to the data
  // after it.
  enum class Ahead : std::uint8_t { Data, HoleThenData, HoleThenEnd, End };
  Ahead SkipHole();

  const platform::File& file_;
  char buffer_[4096];
  std::size_t length_ = 0;
  std::size_t next_ = 0;
  bool exhausted_ = false;  // the last read was short: nothing more to read
  bool ended_ = false;
  bool skip_holes_;
  std::int64_t position_ = -1;  // of the file, when holes are skipped; -1 until asked
  std::size_t start_ = 0;       // where the bytes read begin in the buffer: 1 after a hole's stand-in
  std::int64_t hole_from_ = -1;  // the offset where the hole of that stand-in begins
};

}  // namespace quipwell::config
