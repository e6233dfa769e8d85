// How a thought that does not fit a record is re-flowed, and the overstrike
// of old typewriter-style text resolved before anything else looks at it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quipwell::keeper {

// A decoded line of a thought, and whether it is an attribution: a line that
// starts, after blanks, with "--" or an em dash (what the line held before
// the dash was given its ASCII form).
struct FlowLine {
  std::string text;
  bool attribution = false;
};

// True when the input bytes of a line, after blanks and tabs, begin with
// "--" or (`utf8`) with U+2014 EM DASH.
bool IsAttribution(std::string_view bytes, bool utf8);

// Resolves overstrike as a line printer made it (as col -b does): a
// backspace moves back one column and a character replaces what stands
// there, so "_" BS "X" and "X" BS "X" are "X" (a tab moves to the next
// eighth column). A line with any other control character is left as it
// is. In UTF-8 (`utf8`) a character is all of its bytes. Returns
// true when it changed `bytes`.
bool ResolveOverstrike(std::string& bytes, bool utf8);

// The thought's lines re-flowed to lines of at most `width` characters.
// Blank lines separate paragraphs and all stay. A paragraph all of whose
// lines fit keeps its line breaks unless `every_paragraph`; the others are
// filled greedily at word boundaries (a word longer than `width` is split),
// the indentation of a paragraph's first line kept where it leaves room. An
// attribution line is never joined to the lines around it: it is kept as it
// stands while it fits, otherwise filled on its own under its indentation.
std::vector<std::string> ReflowThought(const std::vector<FlowLine>& lines, int width, bool every_paragraph = false);

// ReflowThought, and when that gives more than `max_lines` lines, the same
// with every paragraph filled: a thought that fits a record as long as its
// short paragraphs keep their breaks keeps them.
std::vector<std::string> FitThought(const std::vector<FlowLine>& lines, int width, std::size_t max_lines);

}  // namespace quipwell::keeper
