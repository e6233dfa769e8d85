/*
 * Breaks the lines of a thought anew to a width, and on single lines recognises attributions and
 * resolves backspaces. ReflowThought walks the paragraphs between blank lines, copies those that
 * may stay and hands the rest piece by piece to Fill, which appends to the same output. It relies
 * on the attribution flag each FlowLine already carries. FitThought runs it once or twice, and
 * nothing is kept between calls.
 */
#include "quipdat/reflow.h"

#include <algorithm>
#include <cstdint>

namespace quipwell::quipdat {

namespace {

constexpr std::string_view kEmDash = "\xE2\x80\x94";

// Only spaces count, so an empty line is blank and a line holding a tab is not.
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
  // The cap also leaves room for text on each line, without which the splitting loop below would
  // not advance. At width 70 an indentation of 35 stays and one of 36 becomes 0.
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
      // The 1 is the joining space: at width 10, a line of 3 bytes takes a word of 6 but not one
      // of 7.
      if (has_word && current.size() + 1 + word.size() <= width) {
        current += ' ';
        current += word;
        continue;
      }
      if (has_word) next_line();
      // A word longer than the room of a line is split where the line ends.
      while (current.size() + word.size() > width) {
        // At width 10 without indentation, a word of 23 bytes gives pieces of 10, 10 and 3; the
        // last stays in `current`, where more words can join it.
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

// The length of the UTF-8 character that ends `text` (1 for a stray byte).
std::size_t LastCharacterSize(std::string_view text) {
  std::size_t size = 1;
  // `text` must not be empty. For a final C3 A9 this stops at C3 with size 2, as that lead
  // expects; for a lone A9 after "a" it stops at "a", which expects 1, so the answer is 1.
  while (size < text.size() && size < 4 && (static_cast<std::uint8_t>(text[text.size() - size]) & 0xC0) == 0x80) {
    ++size;
  }
  const auto lead = static_cast<std::uint8_t>(text[text.size() - size]);
  const std::size_t expected = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  return expected == size ? size : 1;
}

bool IsControl(std::uint8_t byte) { return byte < 0x20 || byte == 0x7F; }

}  // namespace

bool IsAttribution(std::string_view bytes, bool utf8) {
  bytes.remove_prefix(IndentOf(bytes));
  return bytes.starts_with("--") || (utf8 && bytes.starts_with(kEmDash));
}

// An underscore, a backspace and "x" become "x". A backspace at either end of the line or beside a
// control byte stays, and so do two in a row. False means the bytes are as they were.
bool ResolveOverstrike(std::string& bytes, bool utf8) {
  if (bytes.find('\b') == std::string::npos) return false;
  std::string out;
  out.reserve(bytes.size());
  bool changed = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\b' && !out.empty() && i + 1 < bytes.size() && !IsControl(static_cast<std::uint8_t>(out.back())) &&
        !IsControl(static_cast<std::uint8_t>(bytes[i + 1]))) {
      // What follows is written over the character before.
      out.resize(out.size() - (utf8 ? LastCharacterSize(out) : 1));
      changed = true;
      continue;
    }
    out += c;
  }
  bytes = std::move(out);
  return changed;
}

std::vector<std::string> ReflowThought(const std::vector<FlowLine>& lines, int width, bool every_paragraph) {
  // The width must be at least 1: a negative one would turn into a huge limit here.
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
    // One line that is too long has the whole paragraph considered for refilling, while its
    // neighbours keep their breaks.
    if (!every_paragraph && Fits(lines, k, end, limit)) {
      for (; k < end; ++k) out.push_back(lines[k].text);
      continue;
    }
    // The paragraph in pieces, a new one at each attribution.
    while (k < end) {
      std::size_t piece_end = k + 1;
      while (piece_end < end && !lines[piece_end].attribution) ++piece_end;
      const bool attribution = lines[k].attribution;
      // An attribution that fits keeps its breaks even with `every_paragraph`. Its piece includes
      // the lines that follow, up to the next attribution.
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

// Twelve lines of one 20-byte word each fit width 70 and stay twelve at first; with `max_lines` 9
// the second pass puts three on a line (62 bytes) and gives four. The result can still exceed
// `max_lines`, so the caller has to check its size.
std::vector<std::string> FitThought(const std::vector<FlowLine>& lines, int width, std::size_t max_lines) {
  std::vector<std::string> flowed = ReflowThought(lines, width);
  if (flowed.size() <= max_lines) return flowed;
  return ReflowThought(lines, width, true);
}

}  // namespace quipwell::quipdat
