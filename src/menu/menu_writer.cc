#include "menu/menu_writer.h"

#include <charconv>

#include "menu/picker.h"
#include "platform/cp437.h"
#include "platform/failure.h"
#include "store/thought_store.h"

namespace quipwell::menu {

namespace {

using platform::FileKind;

constexpr std::string_view kBanner = "Quipwell - Deep Thoughts By Tamberlow for Zolvana";
constexpr std::string_view kNotice = "Linux Edition - A Thought For Every Caller";
constexpr std::string_view kCountLabel = "Number of Thoughts Found: ";
constexpr std::string_view kPickLabel = "Thought Picked:           ";
constexpr std::string_view kTrailer1 = "Quipwell For Zolvana";
constexpr std::string_view kTrailer2 = "Brought To You By Fernwick Software";
constexpr char kHeart = '\x03';

// Without leading and trailing spaces (byte 32 only).
std::string_view Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// A heart code in `color` (used whole, spaces included), then `text`. The
// colour alone may fill the text memory; joined to the rest it is refused.
std::string HeartCoded(std::string_view color, std::string_view text) {
  if (1 + color.size() + text.size() > platform::kMaxTextBytes) Fail(Failure::OutOfStringSpace);
  std::string line(1, kHeart);
  line += platform::UpperCased(color);
  line += text;
  return line;
}

std::string MenuText(const config::ConfigLines& config, const store::ThoughtRecord& record) {
  std::string out;
  out.reserve(19 * 84);
  CenterMenuLine(out, Trimmed(config.HeaderLine1));
  CenterMenuLine(out, Trimmed(config.HeaderLine2));
  CenterMenuLine(out, "");
  CenterMenuLine(out, Trimmed(config.HeaderBar));
  CenterMenuLine(out, "");
  AppendThoughtLines(out, config.ThoughtColor, record);
  CenterMenuLine(out, "");
  CenterMenuLine(out, Trimmed(config.FooterBar));
  CenterMenuLine(out, "");
  CenterMenuLine(out, HeartCoded(config.TrailerColor, kTrailer1));
  CenterMenuLine(out, HeartCoded(config.TrailerColor, kTrailer2));
  return out;
}

void ShowSummary(console::Console& console, std::int64_t count, std::int64_t pick) {
  console.ClearScreen();
  console.Locate(10, 1);
  console.SetColor(12);
  CenterScreenLine(console, kBanner);
  console.SetColor(15);
  CenterScreenLine(console, kNotice);
  CenterScreenLine(console, "");
  console.SetColor(9);
  CenterScreenLine(console, std::string(kCountLabel) + NumText(count));
  CenterScreenLine(console, std::string(kPickLabel) + NumText(pick));
}

}  // namespace

int CenterPad(std::size_t length) {
  if (length >= 80) return 0;
  const int pad = (80 - static_cast<int>(length)) / 2 - 1;
  return pad < 0 ? 0 : pad;
}

void CenterMenuLine(std::string& out, std::string_view text) {
  out.append(static_cast<std::size_t>(CenterPad(text.size())), ' ');
  out += text;
  out += "\r\n";
}

void AppendThoughtLines(std::string& out, std::string_view thought_color, const store::ThoughtRecord& record) {
  for (int k = 1; k <= store::kLinesPerRecord; ++k) {
    const std::string line = store::LineText(record, k);
    // An empty thought line leaves no gap, wherever it stands.
    if (!line.empty()) CenterMenuLine(out, HeartCoded(thought_color, line));
  }
}

void CenterScreenLine(console::Console& console, std::string_view text) {
  std::string line(static_cast<std::size_t>(CenterPad(text.size())), ' ');
  line += text;
  console.PrintText(line, true);
}

std::string NumText(std::int64_t n) {
  // The sign is dropped, as it is for the blank in front of a positive one.
  const std::uint64_t magnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  char digits[24];
  return std::string(digits, std::to_chars(digits, digits + sizeof digits, magnitude).ptr);
}

void MakeMenu(console::Console& console, const config::ConfigLines& config, store::ThoughtFile thoughts) {
  // The new menu is made by what stands at the name (platform::FreshFile):
  // beside the old one, which the host shows until the new one is whole
  // and put in its place; a link, FIFO or device there never takes the
  // menu, and a menu that nobody may write is kept, frozen by the sysop.
  // Two normal runs at once (a board with several nodes) each put a whole
  // menu in place, the later one winning, and an empty menu written in
  // place is written under a lock on itself: they need no turns on the
  // writers' lock, and nobody who holds that lock holds up a normal run.
  platform::FreshFile menu(kMenuFileName, FileKind::Text);

  const std::int64_t count = store::RecordCount(thoughts);
  // With no whole record there is nothing to show: the menu is empty and
  // the console untouched.
  if (count == 0) {
    menu.Commit();
    return;
  }

  RandomState random;
  const std::int64_t pick = PickRecord(random, count);
  ShowSummary(console, count, pick);

  store::ThoughtRecord record;
  store::ReadRecord(thoughts, pick, record);
  // Built in memory and written in one call: a normal run costs little
  // more than its system calls.
  const std::string text = MenuText(config, record);
  platform::WriteAll(menu.file(), text.data(), text.size(), FileKind::Text);
  menu.Commit();
}

}  // namespace quipwell::menu
