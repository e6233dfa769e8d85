// Expected bytes of the program's files, written out here from their
// description, independently of the code that builds them, for the unit and
// the end-to-end tests alike.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quipwell::testing {

// The default header and footer bar: heart code 7, then a double rule with a
// single-line stroke at each end (40 bytes).
inline const std::string kDefaultBar = "\x03" "7\xC4" + std::string(36, '\xCD') + "\xC4";

// Lines 1 to 6 of the default configuration, each ended by CR LF.
inline const std::string kDefaultSettings = "\x03" "2And Now...\r\n"
                                            "\x03" "2Deep Thoughts - By Tamberlow\r\n" +
                                            kDefaultBar + "\r\n" + kDefaultBar + "\r\n" + "U\r\n2\r\n";

// The whole default configuration file: the settings, an empty line and the
// six comment lines.
inline const std::string kDefaultConfigFile =
    kDefaultSettings +
    "\r\n"
    ";The First Line is The First Line Of The QUIPWELL.MNU When Created\r\n"
    ";The Second Line is The Second Line Of The QUIPWELL.MNU When Created\r\n"
    ";The Third Line is The Header Bar Before The Thought Generated\r\n"
    ";The Fourth Line is The Footer Bar After The Thought Generated\r\n"
    ";The Fifth Line is The Heart-Code Color of The Thought Itself\r\n"
    ";The Sixth Line is The Heart-Code Color of The Last 2 Lines of QUIPWELL.MNU\r\n";

// A 630-byte thought record: up to nine lines, each cut or blank-filled to
// 70 bytes, blank lines after them.
inline std::string ThoughtRecordBytes(const std::vector<std::string_view>& lines) {
  std::string record;
  for (std::size_t k = 0; k < lines.size() && k < 9; ++k) {
    std::string line(lines[k].substr(0, 70));
    line.resize(70, ' ');
    record += line;
  }
  record.resize(630, ' ');
  return record;
}
inline std::string ThoughtRecordBytes(std::initializer_list<std::string_view> lines) {
  return ThoughtRecordBytes(std::vector<std::string_view>(lines));
}

}  // namespace quipwell::testing
