// quipdat list, count and menu: the collection and the menu file as they
// stand, read and never changed.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "keeper/record_scan.h"
#include "menu/menu_writer.h"
#include "platform/cp437.h"
#include "quipdat/command_line.h"

namespace quipwell::quipdat {

using platform::File;

ListFormat::ListFormat(std::int64_t count)
    : digits_(static_cast<int>(std::to_string(count).size())), room_(std::max(0, TerminalWidth() - digits_ - 2)) {}

void ListFormat::Append(std::string& out, std::int64_t n, const char* record) const {
  char line[kMaxBytes + kReadSlack];
  const char* end = Write(line, n, record);
  out.append(line, static_cast<std::size_t>(end - line));
}

char* ListFormat::Write(char* w, std::int64_t n, const char* record) const {
  // The number right-aligned in the width of the largest, then two blanks.
  char number[24];
  char* start = number + sizeof number;
  for (std::int64_t rest = n; rest > 0 || start == number + sizeof number; rest /= 10) {
    *--start = static_cast<char>('0' + rest % 10);
  }
  const auto length = static_cast<int>(number + sizeof number - start);
  for (int i = length; i < digits_; ++i) *w++ = ' ';
  std::memcpy(w, start, static_cast<std::size_t>(length));
  w += length;
  // The first line as the menu stores it, without blanks around it, cut
  // to the room left; blanks (and zero bytes, shown as blanks) at the end
  // of what is left are dropped too.
  std::size_t begin = 0;
  while (begin < store::kLineLength && record[begin] == ' ') ++begin;
  std::size_t end = begin + SpacesTrimmedLength(record + begin, store::kLineLength - begin);
  end = std::min(end, begin + static_cast<std::size_t>(room_));
  while (end > begin && (record[end - 1] == ' ' || record[end - 1] == '\0')) --end;
  if (begin != end) {
    *w++ = ' ';
    *w++ = ' ';
    w = WriteCp437AsUtf8(w, record + begin, end - begin);
  }
  *w++ = '\n';
  return w;
}

int List(const Options&, const CollectionPaths& paths, Ending&) {
  const File data = OpenData(paths);
  RecordScan scan(data, paths.data);
  const ListFormat format(scan.count());
  // Written in blocks of 128 KiB or a little more.
  constexpr std::size_t kBlock = 128 * 1024;
  std::vector<char> block(kBlock + ListFormat::kMaxBytes + kReadSlack);
  char* const begin = block.data();
  char* w = begin;
  std::int64_t n = 0;
  while (const char* record = scan.Next(n)) {
    w = format.Write(w, n, record);
    if (static_cast<std::size_t>(w - begin) >= kBlock) {
      Out(std::string_view(begin, static_cast<std::size_t>(w - begin)));
      w = begin;
    }
  }
  Out(std::string_view(begin, static_cast<std::size_t>(w - begin)));
  return kExitOk;
}

int Count(const Options&, const CollectionPaths& paths, Ending&) {
  const File data = OpenData(paths);
  Out(std::to_string(FileBytes(data) / store::kRecordSize) + "\n");
  return kExitOk;
}

// The menu file with every code page 437 byte as its glyph (the heart code
// as ♥) and CR LF as the line end of this system: what the last normal run
// wrote, readable in a UTF-8 terminal.
int Menu(const Options&, const CollectionPaths& paths, Ending&) {
  // Not fopen: a FIFO in the menu's place must not hold the command.
  File opened = OpenCollectionFile(paths.menu, "a normal run of quipwell writes it");
  ::fcntl(opened.fd(), F_SETFL, 0);
  std::FILE* menu = ::fdopen(opened.fd(), "rb");
  if (menu == nullptr) throw CollectionRefusal{paths.menu, ErrorText(errno)};
  static_cast<void>(opened.Release());
  // No more than a normal run writes is read (menu/menu_writer.h): whatever
  // stands at the name beyond that is no menu of quipwell's.
  constexpr int kMenuLines = menu::kMenuLines;
  constexpr std::size_t kMenuLineBytes = menu::kMaxMenuLineBytes;
  std::string line;
  int lines = 0;
  std::string beyond;
  int c = 0;
  for (errno = 0; lines < kMenuLines && (c = std::fgetc(menu)) != EOF;) {
    if (c == '\n' && !line.empty() && line.back() == '\r') {
      line.pop_back();
      Out(platform::Cp437ToUtf8(line) + "\n");
      line.clear();
      ++lines;
    } else if (line.size() == kMenuLineBytes) {
      beyond = "holds a line longer than a menu's longest (" + std::to_string(kMenuLineBytes) + " bytes)";
      line.clear();
      break;
    } else {
      line += static_cast<char>(c);
    }
  }
  if (beyond.empty() && lines == kMenuLines && std::fgetc(menu) != EOF) {
    beyond = "holds more than the " + std::to_string(kMenuLines) + " lines of a menu";
  }
  const int error = errno;
  const bool failed = std::ferror(menu) != 0;
  std::fclose(menu);
  if (!line.empty()) Out(platform::Cp437ToUtf8(line) + "\n");
  if (failed) throw CollectionRefusal{paths.menu, ErrorText(error) + "; the menu is shown only in part"};
  if (!beyond.empty()) throw CollectionRefusal{paths.menu, beyond + "; the menu is shown only in part"};
  return kExitOk;
}

}  // namespace quipwell::quipdat
