#include "console/terminal_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// unibilium's header declares its C functions without C linkage.
extern "C" {
#include <unibilium.h>
}

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace quipwell::console {

namespace {

// Compiled entries are a few kilobytes; anything much larger is not one.
constexpr off_t kMaxEntrySize = 64 * 1024;

struct EntryDeleter {
  void operator()(unibi_term* entry) const { unibi_destroy(entry); }
};
using EntryPointer = std::unique_ptr<unibi_term, EntryDeleter>;

std::string Scan(int scan) { return ExtendedKey(scan); }

// The keys of the standard capabilities.
struct StandardKey {
  unibi_string capability;
  std::string key;
};

std::vector<StandardKey> StandardKeys() {
  return {
      {unibi_key_ic, Scan(82)},     {unibi_key_dc, Scan(83)},     {unibi_key_home, Scan(71)},
      {unibi_key_end, Scan(79)},    {unibi_key_ppage, Scan(73)},  {unibi_key_npage, Scan(81)},
      {unibi_key_up, Scan(72)},     {unibi_key_down, Scan(80)},   {unibi_key_left, Scan(75)},
      {unibi_key_right, Scan(77)},  {unibi_key_sleft, Scan(75)},  {unibi_key_sright, Scan(77)},
      {unibi_key_f1, Scan(59)},     {unibi_key_f2, Scan(60)},     {unibi_key_f3, Scan(61)},
      {unibi_key_f4, Scan(62)},     {unibi_key_f5, Scan(63)},     {unibi_key_f6, Scan(64)},
      {unibi_key_f7, Scan(65)},     {unibi_key_f8, Scan(66)},     {unibi_key_f9, Scan(67)},
      {unibi_key_f10, Scan(68)},    {unibi_key_f11, Scan(133)},   {unibi_key_f12, Scan(134)},
      {unibi_key_enter, "\r"},      {unibi_key_btab, Scan(15)},
      // The keypad's corners and centre: Home, Page Up, 5, End, Page Down.
      {unibi_key_a1, Scan(71)},     {unibi_key_a3, Scan(73)},     {unibi_key_b2, ""},
      {unibi_key_c1, Scan(79)},     {unibi_key_c3, Scan(81)},
      // A VT220's Find and Select: no key of the form.
      {unibi_key_find, ""},         {unibi_key_select, ""},
  };
}

// The modified arrows of the extended capabilities: kUP, kDN (Shift), and
// kUP3 ... kRIT7, the digit being xterm's modifier parameter.
std::optional<std::string> ModifiedArrow(std::string_view name) {
  struct Arrow {
    std::string_view name;
    int plain, ctrl, alt;
  };
  static constexpr Arrow kArrows[] = {
      {"kUP", 72, 141, 152}, {"kDN", 80, 145, 160}, {"kLFT", 75, 115, 155}, {"kRIT", 77, 116, 157}};
  for (const Arrow& arrow : kArrows) {
    if (name.substr(0, arrow.name.size()) != arrow.name) continue;
    const std::string_view suffix = name.substr(arrow.name.size());
    if (suffix.empty()) return Scan(arrow.plain);  // Shift: as plain, as on the PC
    if (suffix.size() != 1 || suffix[0] < '2' || suffix[0] > '8') return std::nullopt;
    const int modifiers = suffix[0] - '1';  // 1 Shift, 2 Alt, 4 Ctrl
    if (modifiers & 4) return Scan(arrow.ctrl);
    if (modifiers & 2) return Scan(arrow.alt);
    return Scan(arrow.plain);
  }
  return std::nullopt;
}

// The string a parameterless capability sends, delays dropped.
std::string Output(const char* capability) {
  if (capability == nullptr) return {};
  unibi_var_t parameters[9] = {};
  char out[128];
  const std::size_t length = unibi_run(capability, parameters, out, sizeof out);
  if (length > sizeof out) return {};  // too long to be a mode string
  return std::string(out, length);
}

// `mode` without the cursor keys' mode ESC [ ? 1 `final` (or its 8-bit form
// CSI ? 1 `final`) where it holds it.
std::string WithoutCursorKeyMode(std::string mode, char final) {
  for (std::string sequence : {std::string("\x1b[?1"), std::string("\x9b?1")}) {
    sequence += final;
    for (auto at = mode.find(sequence); at != std::string::npos; at = mode.find(sequence, at)) {
      mode.erase(at, sequence.size());
    }
  }
  return mode;
}

bool AnsiCursor(const char* cup) {
  if (cup == nullptr) return false;
  // The addressing of two cells, rows and columns 0-based, must be ours.
  const auto address = [&](int row, int column) {
    unibi_var_t parameters[9] = {unibi_var_from_num(row), unibi_var_from_num(column)};
    char out[64];
    const std::size_t length = unibi_run(cup, parameters, out, sizeof out);
    return length <= sizeof out ? std::string(out, length) : std::string();
  };
  return address(2, 9) == "\x1b[3;10H" && address(24, 79) == "\x1b[25;80H";
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> bytes;
  struct stat status {};
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= kMaxEntrySize) {
    std::string content(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t got = 0;
    while (got < content.size()) {
      const ssize_t n = read(fd, content.data() + got, content.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == content.size()) bytes = std::move(content);
  }
  close(fd);
  return bytes;
}

// The entry file of `name` under `directory`: d/x/xterm, or d/78/xterm as
// some systems lay them out.
std::optional<std::string> ReadFromDirectory(const std::string& directory, std::string_view name) {
  if (directory.empty()) return std::nullopt;
  const std::string file(name);
  if (auto bytes = ReadSmallFile(directory + "/" + file[0] + "/" + file)) return bytes;
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(file[0]));
  return ReadSmallFile(directory + "/" + hex + "/" + file);
}

std::optional<std::string> ReadFromList(std::string_view list, std::string_view name) {
  while (true) {
    const std::size_t colon = list.find(':');
    const std::string_view directory = list.substr(0, colon);
    const auto bytes = directory.empty() ? ReadFromList(unibi_terminfo_dirs, name)
                                         : ReadFromDirectory(std::string(directory), name);
    if (bytes) return bytes;
    if (colon == std::string_view::npos) return std::nullopt;
    list.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<TerminalEntry> ParseTerminalEntry(std::string_view compiled) {
  const EntryPointer entry(unibi_from_mem(compiled.data(), compiled.size()));
  if (!entry) return std::nullopt;
  TerminalEntry result;
  result.ansi_cursor = AnsiCursor(unibi_get_str(entry.get(), unibi_cursor_address));
  result.keypad_transmit = WithoutCursorKeyMode(Output(unibi_get_str(entry.get(), unibi_keypad_xmit)), 'h');
  result.keypad_local = WithoutCursorKeyMode(Output(unibi_get_str(entry.get(), unibi_keypad_local)), 'l');
  for (const StandardKey& key : StandardKeys()) {
    const char* bytes = unibi_get_str(entry.get(), key.capability);
    if (bytes != nullptr && *bytes != '\0') result.keys.push_back({bytes, key.key});
  }
  const std::size_t extended = unibi_count_ext_str(entry.get());
  for (std::size_t i = 0; i < extended; ++i) {
    const char* name = unibi_get_ext_str_name(entry.get(), i);
    const char* bytes = unibi_get_ext_str(entry.get(), i);
    if (name == nullptr || bytes == nullptr || *bytes == '\0') continue;
    if (auto key = ModifiedArrow(name)) result.keys.push_back({bytes, std::move(*key)});
  }
  return result;
}

std::optional<TerminalEntry> ReadTerminalEntry(std::string_view name) {
  // A name is one file name: nothing that climbs out of the directories.
  if (name.empty() || name.size() > 255 || name[0] == '.' || name.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<std::string> bytes;
  if (const char* terminfo = std::getenv("TERMINFO"); terminfo != nullptr && *terminfo != '\0') {
    bytes = ReadFromDirectory(terminfo, name);
  }
  if (const char* home = std::getenv("HOME"); !bytes && home != nullptr && *home != '\0') {
    bytes = ReadFromDirectory(std::string(home) + "/.terminfo", name);
  }
  if (!bytes) {
    const char* dirs = std::getenv("TERMINFO_DIRS");
    bytes = ReadFromList(dirs != nullptr && *dirs != '\0' ? dirs : unibi_terminfo_dirs, name);
  }
  if (!bytes) return std::nullopt;
  return ParseTerminalEntry(*bytes);
}

}  // namespace quipwell::console
