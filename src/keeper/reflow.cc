#include "keeper/reflow.h"

#include <algorithm>
#include <cstdint>

namespace quipwell::keeper {

namespace {

constexpr std::string_view kEmDash = "\xE2\x80\x94";

bool IsBlank(std::string_view text) { return text.find_first_not_of(' ') == std::string_view::npos; }

bool Fits(const std::vector<FlowLine>& lines, std::size_t begin, std::size_t end, std::size_t width) {
  return std::all_of(lines.begin() + static_cast<std::ptrdiff_t>(begin), lines.begin() + static_cast<std::ptrdiff_t>(end),
                     [&](const FlowLine& line) { return line.text.size() <= width; });
}

// The words of lines [begin, end) filled greedily into `out`: the first line
// under the indentation of the first input line, the later ones under none,
// or (`hanging`) under the same. An indentation that leaves less than half
// the width is dropped.
void Fill(const std::vector<FlowLine>& lines, std::size_t begin, std::size_t end, std::size_t width, bool hanging,
          std::vector<std::string>& out) {
  std::size_t indent = lines[begin].text.find_first_not_of(' ');
  if (indent == std::string::npos || indent > width / 2) indent = 0;
  std::string current(indent, ' ');
  bool has_word = false;
  const auto next_line = [&] {
    out.push_back(std::move(current));
    current.assign(hanging ? indent : 0, ' ');
    has_word = false;
  };
  for (std::size_t k = begin; k < end; ++k) {
    std::string_view rest = lines[k].text;
    for (;;) {
      const auto start = rest.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      std::string_view word = rest.substr(0, rest.find(' '));
      rest.remove_prefix(word.size());
      if (has_word && current.size() + 1 + word.size() <= width) {
        current += ' ';
        current += word;
        continue;
      }
      if (has_word) next_line();
      // A word longer than the room of a line is split where the line ends.
      while (current.size() + word.size() > width) {
        const std::size_t room = width - current.size();
        current += word.substr(0, room);
        word.remove_prefix(room);
        has_word = true;
        next_line();
      }
      if (!word.empty()) {
        current += word;
        has_word = true;
      }
    }
  }
  if (has_word) out.push_back(std::move(current));
}

std::size_t IndentOf(std::string_view bytes) {
  const auto first = bytes.find_first_not_of(" \t");
  return first == std::string_view::npos ? bytes.size() : first;
}

constexpr std::size_t kTabStop = 8;

// The length of the UTF-8 character that starts at `at` (1 for a stray byte).
std::size_t CharacterSize(std::string_view text, std::size_t at) {
  const auto lead = static_cast<std::uint8_t>(text[at]);
  const std::size_t size = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (at + size > text.size()) return 1;
  for (std::size_t k = 1; k < size; ++k) {
    if ((static_cast<std::uint8_t>(text[at + k]) & 0xC0) != 0x80) return 1;
  }
  return size;
}

bool IsControl(std::uint8_t byte) { return byte < 0x20 || byte == 0x7F; }

}  // namespace

bool IsAttribution(std::string_view bytes, bool utf8) {
  bytes.remove_prefix(IndentOf(bytes));
  return bytes.starts_with("--") || (utf8 && bytes.starts_with(kEmDash));
}

bool ResolveOverstrike(std::string& bytes, bool utf8) {
  if (bytes.find('\b') == std::string::npos) return false;
  // The line as the columns of a printed page: a backspace moves back one
  // column, a character replaces what stands where it is written.
  std::vector<std::string_view> cells;
  std::size_t column = 0;
  const std::string_view text = bytes;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    if (byte == '\b') {
      if (column > 0) --column;
      ++i;
      continue;
    }
    if (byte == '\t') {
      const std::size_t stop = (column / kTabStop + 1) * kTabStop;
      while (cells.size() < stop) cells.emplace_back(" ");
      column = stop;
      ++i;
      continue;
    }
    if (IsControl(byte)) return false;  // left for the decoder to refuse
    const std::size_t size = utf8 ? CharacterSize(text, i) : 1;
    const std::string_view character = text.substr(i, size);
    i += size;
    if (column < cells.size()) {
      cells[column] = character;
    } else {
      cells.push_back(character);
    }
    ++column;
  }
  std::string out;
  out.reserve(bytes.size());
  for (const std::string_view cell : cells) out += cell;
  bytes = std::move(out);
  return true;
}

std::vector<std::string> ReflowThought(const std::vector<FlowLine>& lines, int width, bool every_paragraph) {
  const auto limit = static_cast<std::size_t>(width);
  std::vector<std::string> out;
  std::size_t k = 0;
  while (k < lines.size()) {
    if (IsBlank(lines[k].text)) {
      out.emplace_back();
      ++k;
      continue;
    }
    std::size_t end = k;
    while (end < lines.size() && !IsBlank(lines[end].text)) ++end;
    if (!every_paragraph && Fits(lines, k, end, limit)) {
      for (; k < end; ++k) out.push_back(lines[k].text);
      continue;
    }
    // The paragraph in pieces: each attribution line one of its own, the
    // runs of text between them the others.
    while (k < end) {
      const bool attribution = lines[k].attribution;
      std::size_t piece_end = k + 1;
      while (!attribution && piece_end < end && !lines[piece_end].attribution) ++piece_end;
      if (attribution && Fits(lines, k, piece_end, limit)) {
        for (; k < piece_end; ++k) out.push_back(lines[k].text);
        continue;
      }
      Fill(lines, k, piece_end, limit, attribution, out);
      k = piece_end;
    }
  }
  return out;
}

std::vector<std::string> FitThought(const std::vector<FlowLine>& lines, int width, std::size_t max_lines) {
  std::vector<std::string> flowed = ReflowThought(lines, width);
  if (flowed.size() <= max_lines) return flowed;
  return ReflowThought(lines, width, true);
}

}  // namespace quipwell::keeper
