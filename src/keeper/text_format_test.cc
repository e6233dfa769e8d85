#include "keeper/text_format.h"
#include "keeper/reflow.h"

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keeper/line_source.h"

namespace quipwell::keeper {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A file descriptor holding `text`, read from its start.
class MemoryFile {
 public:
  explicit MemoryFile(std::string_view text) : fd_(::memfd_create("input", MFD_CLOEXEC)) {
    EXPECT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::lseek(fd_, 0, SEEK_SET);
  }
  ~MemoryFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The lines of a record with trailing blanks cut, trailing empty lines left
// out, joined by "|".
std::string Lines(const store::ThoughtRecord& record) {
  std::vector<std::string> lines;
  for (int k = 0; k < store::kLinesPerRecord; ++k) {
    std::string line(record.bytes.data() + k * store::kLineLength, store::kLineLength);
    line.erase(line.find_last_not_of(' ') + 1);
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) joined += (i > 0 ? "|" : "") + lines[i];
  return joined;
}

// Every outcome of importing `text`: "Lines|Of|A|Record" or "refused N: reason".
std::vector<std::string> Import(std::string_view text, ImportOptions options = {}, ImportNotes* notes = nullptr) {
  std::vector<std::string> outcomes;
  ThoughtCollector collector(options, [&](const ThoughtOutcome& outcome) {
    if (const auto* record = std::get_if<store::ThoughtRecord>(&outcome)) {
      outcomes.push_back(Lines(*record));
    } else {
      const Refusal& refusal = std::get<Refusal>(outcome);
      outcomes.push_back("refused " + std::to_string(refusal.line) + ": " + refusal.reason);
    }
  });
  MemoryFile file(text);
  LineSource source(file.fd());
  LineView line;
  while (source.Next(line)) collector.AddLine(line.number, line.bytes, line.truncated);
  collector.Finish();
  if (notes != nullptr) *notes = collector.notes();
  return outcomes;
}

store::ThoughtRecord RecordOf(std::initializer_list<std::string_view> lines) {
  store::ThoughtRecord record;
  int k = 1;
  for (std::string_view line : lines) store::SetLine(record, k++, line);
  for (; k <= store::kLinesPerRecord; ++k) store::SetLine(record, k, "");
  return record;
}

std::string Repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(DecodeLineTest, StoresUtf8AsCodePage437OrNamesWhatCannotBeStored) {
  struct Case {
    std::string input;
    bool raw;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"Hello, world   ", false, "Hello, world", ""},
      {"  leading blanks stay", false, "  leading blanks stay", ""},
      {"line end\r", false, "line end", ""},
      {"a\tb\tc", false, "a       b       c", ""},
      {"caf\xC3\xA9 \xC2\xBD \xE2\x94\x80 \xE2\x8C\x82", false, "caf\x82 \xAB \xC4 \x7F", ""},
      {"\xE2\x82\xAC 5", false, "", "'\xE2\x82\xAC' (U+20AC) at column 1 has no code page 437 form"},
      {"ring\x07", false, "", "control character U+0007 BELL at column 5 cannot be stored"},
      {"x\x7F", false, "", "control character U+007F DELETE at column 2 cannot be stored"},
      // Bidi controls and zero-width characters are named, never shown.
      {"a\xE2\x80\xAE" "b", false, "", "U+202E RIGHT-TO-LEFT OVERRIDE at column 2 has no code page 437 form"},
      {"a\xE2\x80\x8B" "b", false, "", "U+200B ZERO WIDTH SPACE at column 2 has no code page 437 form"},
      {"I \xE2\x99\xA5 NY", false, "",
       "'\xE2\x99\xA5' (U+2665) at column 3 would be stored as byte 03h, a control code in the menu file"},
      {"\xC2\xA7 7", false, "",
       "'\xC2\xA7' (U+00A7) at column 1 would be stored as byte 15h, a control code in the menu file"},
      {"ab\xC3(", false, "", "invalid UTF-8 at column 3 (byte C3h); use --raw for text in code page 437"},
      {"\xED\xA0\x80", false, "", "invalid UTF-8 at column 1 (byte EDh); use --raw for text in code page 437"},
      {"\xC0\xAF", false, "", "invalid UTF-8 at column 1 (byte C0h); use --raw for text in code page 437"},
      {"\xFF", false, "", "invalid UTF-8 at column 1 (byte FFh); use --raw for text in code page 437"},
      {"ab\xE2\x82", false, "", "invalid UTF-8 at column 3 (the line ends inside a character)"},
      {"caf\x82 \xC4\xCD\x7F  ", true, "caf\x82 \xC4\xCD\x7F", ""},
      {"raw\tend\r", true, "raw     end", ""},
      {"a\x03U", true, "", "control byte 03h at column 2 cannot be stored"},
  };
  for (const Case& c : cases) {
    const DecodedLine line = DecodeLine(c.input, c.raw);
    EXPECT_EQ(line.text, c.text) << c.input;
    EXPECT_EQ(line.error, c.error) << c.input;
  }
}

// Lines are taken several bytes at a time where they are plain ASCII: a
// character that is not must be met wherever it falls in the line.
TEST(DecodeLineTest, ACharacterIsMetWhereverItFallsInTheLine) {
  struct Case {
    std::string character;
    std::string stored;  // empty: refused
  };
  const Case cases[] = {{"~", "~"}, {"\xC3\xA9", "\x82"}, {"\x7F", ""}, {"\x1F", ""}, {"\x80", ""}, {"\xC3", ""}};
  for (const Case& c : cases) {
    for (std::size_t length = 1; length <= 20; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        const std::string input = std::string(at, 'a') + c.character + std::string(length - at - 1, 'b');
        const DecodedLine line = DecodeLine(input, false);
        SCOPED_TRACE(::testing::PrintToString(input));
        if (c.stored.empty()) {
          EXPECT_THAT(line.error, HasSubstr(" at column " + std::to_string(at + 1)));
          EXPECT_EQ(line.text, "");
        } else {
          EXPECT_EQ(line.error, "");
          EXPECT_EQ(line.text, std::string(at, 'a') + c.stored + std::string(length - at - 1, 'b'));
        }
      }
    }
  }
}

TEST(ImportTest, SplitsThoughtsAtPercentLines) {
  EXPECT_THAT(Import("One\n%\nTwo\nlines\n%\n"), ElementsAre("One", "Two|lines"));
  // The last "%" may be missing; CR LF line ends are taken as line ends.
  EXPECT_THAT(Import("One\r\n%\r\nTwo\r\nlines"), ElementsAre("One", "Two|lines"));
  // Empty thoughts and thoughts of blank lines are skipped silently.
  EXPECT_THAT(Import("%\n%\n\n  \n%\nOnly\n%\n%\n"), ElementsAre("Only"));
  // Only a line of "%" alone separates.
  EXPECT_THAT(Import("50 % off\n% \n%%\n%\n"), ElementsAre("50 % off|%|%%"));
  // A byte order mark at the start of the file is not text.
  EXPECT_THAT(Import("\xEF\xBB\xBFWith mark\n"), ElementsAre("With mark"));
  // Inner empty lines and leading blanks stay; trailing empty lines go.
  EXPECT_THAT(Import("  Q: why?\n\n  A: because.\n\n\n%\n"), ElementsAre("  Q: why?||  A: because."));
  EXPECT_THAT(Import(""), ElementsAre());
}

TEST(ImportTest, RefusesWhatARecordCannotHoldWithItsLine) {
  const std::string nine_full = Repeat(std::string(70, 'x') + "\n", 9);
  EXPECT_THAT(Import(nine_full + "\n\n%\n"), ElementsAre(Repeat(std::string(70, 'x') + "|", 8) + std::string(70, 'x')));

  EXPECT_THAT(Import("ok\n%\n" + Repeat("line\n", 10)),
              ElementsAre("ok", "refused 3: thought has 10 lines; a record holds 9 (--wrap re-flows the thought to 70 "
                                "columns)"));
  EXPECT_THAT(Import("first\n" + std::string(71, 'y') + "\n"),
              ElementsAre("refused 2: line is 71 characters long; a record line holds 70 (--wrap re-flows the "
                          "thought to 70 columns)"));
  // Where re-flowing was turned off, the refusal says so.
  EXPECT_THAT(Import(std::string(71, 'y') + "\n", {.no_wrap = true}),
              ElementsAre("refused 1: line is 71 characters long; a record line holds 70 (without --no-wrap the "
                          "thought is re-flowed)"));
  EXPECT_THAT(Import("fine\nbad \xC3\n%\nnext\n"),
              ElementsAre("refused 2: invalid UTF-8 at column 5 (the line ends inside a character)", "next"));
  // A line too long to hold is refused without holding it.
  EXPECT_THAT(Import("start\n" + std::string(kMaxLineBytes + 10, 'z') + "\n%\nafter\n"),
              ElementsAre("refused 2: line is longer than 65536 bytes", "after"));
  const std::string huge = Repeat(std::string(1000, 'w') + "\n", 300);
  EXPECT_THAT(Import("big\n" + huge + "%\nafter\n"),
              ElementsAre("refused 1: thought is larger than 256 KiB; it cannot fit a record", "after"));
}

TEST(ImportTest, WrapReflowsOnlyThoughtsThatDoNotFit) {
  const ImportOptions wrap{.wrap = true, .width = 40};
  EXPECT_THAT(Import("  Kept as it stands\n\tindented\n", wrap), ElementsAre("  Kept as it stands|        indented"));
  EXPECT_THAT(Import(Repeat("word\n", 12), wrap),
              ElementsAre("word word word word word word word word|word word word word"));
  EXPECT_THAT(Import("A sentence that is far too long for one line of seventy characters, so it wraps.\n", wrap),
              ElementsAre("A sentence that is far too long for one|line of seventy characters, so it wraps."));
  EXPECT_THAT(Import(Repeat(std::string(39, 'n') + " ", 10) + "\n", wrap),
              ElementsAre("refused 1: thought needs 10 lines even when wrapped to 40 columns; a record holds 9"));
}

// The forms of input text that are stored other than byte for byte, and what
// the summary counts for them.
TEST(ImportTest, InputFormsAreNormalisedAndCounted) {
  struct Case {
    std::string text;
    ImportOptions options;
    std::string stored;  // or "refused N: reason"
    long ascii_forms = 0;
    long leading_blank_lines = 0;
  };
  const Case cases[] = {
      // "e" and a combining acute accent are the one character é (82h).
      {"Cre\xCC\x81me\n", {}, "Cr\x82me"},
      {"A\xCC\x8A and n\xCC\x83\n", {}, "\x8F and \xA4"},
      // A combining mark with no composed form in code page 437 is refused.
      {"q\xCC\x81\n", {}, "refused 1: '\xCC\x81' (U+0301) at column 2 has no code page 437 form"},
      // Typographic characters become their ASCII forms, and are counted.
      {"\xE2\x80\x9CYes\xE2\x80\x9D \xE2\x80\x93 it\xE2\x80\x99s \xE2\x80\x9E" "done\xE2\x80\x9C\xE2\x80\xA6\n",
       {}, "\"Yes\" - it's \"done\"...", 7},
      {"a\xE2\x80\x94" "b\xE2\x80\x89" "c\xE2\x88\x92" "d \xE2\x80\xB9" "e\xE2\x80\xBA\n", {}, "a-b c-d <e>", 5},
      // Characters that code page 437 holds stay themselves (\xAB is ½, \xAE is «).
      {"\xC2\xBD \xC2\xAB\xC2\xBB \xC2\xB2\n", {}, "\xAB \xAE\xAF \xFD"},
      // --strict refuses them instead, naming the form it would have used.
      {"it\xE2\x80\x99s\n", {.strict = true},
       "refused 1: '\xE2\x80\x99' (U+2019) at column 3 has no code page 437 form (without --strict it is stored as "
       "\"'\")"},
      // Not typographic: a symbol without a form stays refused.
      {"\xE2\x84\xA2\n", {}, "refused 1: '\xE2\x84\xA2' (U+2122) at column 1 has no code page 437 form"},
      // Lone CR line ends, as old Macintosh text has them.
      {"one\rtwo\r%\r", {}, "one|two"},
      {"mixed\r\nends\rhere\n", {}, "mixed|ends|here"},
      // Blank lines before the text are dropped and counted.
      {"\n   \n\tStarts late\nend\n", {}, "        Starts late|end", 0, 2},
      // --wrap=WIDTH re-flows to that width.
      {std::string(71, 'w') + "\n", {.wrap = true, .width = 70}, std::string(70, 'w') + "|w"},
      {"alpha beta gamma delta " + std::string(60, 'e') + "\n", {.wrap = true, .width = 70},
       "alpha beta gamma delta|" + std::string(60, 'e')},
      {"aa bb cc " + std::string(65, 'x') + "\n", {.wrap = true, .width = 5},
       "refused 1: thought needs 15 lines even when wrapped to 5 columns; a record holds 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ImportNotes notes;
    EXPECT_THAT(Import(c.text, c.options, &notes), ElementsAre(c.stored));
    EXPECT_EQ(notes.ascii_forms, c.ascii_forms);
    EXPECT_EQ(notes.leading_blank_lines, c.leading_blank_lines);
  }
}

// Blank lines are counted, not held: any number of them, before or after
// the text, makes no thought and no thought larger.
TEST(ImportTest, RunsOfBlankLinesOfAnyLengthAreNoThought) {
  const std::string many = [] {
    std::string blanks;
    for (int i = 0; i < 300000; ++i) blanks += i % 2 == 0 ? "\n" : " \t \n";
    return blanks;
  }();
  ImportNotes notes;
  EXPECT_THAT(Import(many + "%\n" + many, {}, &notes), ElementsAre());
  EXPECT_THAT(Import(many + "Late start\n" + many + "%\nnext\n" + many, {}, &notes),
              ElementsAre("Late start", "next"));
  EXPECT_EQ(notes.leading_blank_lines, 300000);
  // Between lines of text they are the thought's own, and count towards its size.
  EXPECT_THAT(Import("top\n" + many + "bottom\n"), ElementsAre("refused 1: thought is larger than 256 KiB; it cannot fit a record"));
  EXPECT_THAT(Import("top\n\n \nbottom\n"), ElementsAre("top|||bottom"));
}

TEST(ImportTest, RawTextThatIsUtf8IsRecognised) {
  EXPECT_TRUE(HoldsMultiByteUtf8("caf\xC3\xA9"));
  EXPECT_FALSE(HoldsMultiByteUtf8("plain ascii"));
  EXPECT_FALSE(HoldsMultiByteUtf8("caf\x82 \xC4\xCD"));  // code page 437 bytes
  EXPECT_FALSE(HoldsMultiByteUtf8("half \xC3"));
}

TEST(ReflowTest, FillsLinesAtWordBoundaries) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> wrapped;
  };
  const Case cases[] = {
      {{"one two", "three   four"}, {"one two", "three four"}},
      {{"aaaa bbbb cccc"}, {"aaaa bbbb", "cccc"}},
      // Every blank line stays, and a first line keeps its indentation.
      {{"first para", "", "", "second one"}, {"first para", "", "", "second one"}},
      {{"abcdefghijklmnopqrstuvw"}, {"abcdefghij", "klmnopqrst", "uvw"}},
      {{"xy abcdefghijklmnopqrst"}, {"xy", "abcdefghij", "klmnopqrst"}},
      {{"", "  lead", ""}, {"", "  lead", ""}},
  };
  for (const Case& c : cases) {
    std::vector<FlowLine> lines;
    for (const std::string& text : c.lines) lines.push_back({text});
    EXPECT_THAT(ReflowThought(lines, 10, true), ElementsAreArray(c.wrapped));
  }
}

TEST(ExportTest, WritesLinesInUtf8WithoutTrailingBlanks) {
  EXPECT_EQ(ExportThought(RecordOf({"Hello"})), "Hello\n%\n");
  EXPECT_EQ(ExportThought(RecordOf({"  Q: caf\x82?", "", "A: \xAB \x7F"})),
            "  Q: caf\xC3\xA9?\n\nA: \xC2\xBD \xE2\x8C\x82\n%\n");
  // A line of "%" alone keeps a blank, so that it reads back as text.
  EXPECT_EQ(ExportThought(RecordOf({"Top", "%", "Bottom"})), "Top\n% \nBottom\n%\n");
  // A control byte shows as its glyph, never as a control character.
  EXPECT_EQ(ExportThought(RecordOf({"a\x03U"})), "a\xE2\x99\xA5U\n%\n");
}

TEST(ExportTest, ImportOfAnExportGivesTheSameRecords) {
  // Records as the ADD form makes them: 40-character fields and blanks.
  const std::vector<store::ThoughtRecord> records = {
      RecordOf({"Short"}),
      RecordOf({std::string(40, 'M'), "", "  indented \x82\xAB\x7F", "%", std::string(39, 'z') + "!"}),
      RecordOf({"1", "2", "3", "4", "5", "6", "7", "8", "9"}),
      RecordOf({"   lead", "% ", "%%", "", "", "", "", "", "end"}),
  };
  std::string text;
  for (const store::ThoughtRecord& record : records) text += ExportThought(record);

  std::vector<store::ThoughtRecord> back;
  ThoughtCollector collector({}, [&](const ThoughtOutcome& outcome) {
    ASSERT_TRUE(std::holds_alternative<store::ThoughtRecord>(outcome)) << std::get<Refusal>(outcome).reason;
    back.push_back(std::get<store::ThoughtRecord>(outcome));
  });
  MemoryFile file(text);
  LineSource source(file.fd());
  for (LineView line; source.Next(line);) collector.AddLine(line.number, line.bytes, line.truncated);
  collector.Finish();
  ASSERT_EQ(back.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(back[i].bytes, records[i].bytes) << i;
}

TEST(RecordProblemsTest, NamesBlankFirstLinesAndControlBytes) {
  EXPECT_THAT(RecordProblems(RecordOf({"clean \x7F\xFF"})), ElementsAre());
  EXPECT_THAT(RecordProblems(RecordOf({"", "second"})), ElementsAre("its first line is blank"));
  EXPECT_THAT(RecordProblems(RecordOf({"one", "two \x03U"})),
              ElementsAre("line 2 at column 5 holds control byte 03h, which starts a heart code in the menu file"));
  store::ThoughtRecord zeros;  // all zero bytes, as a hole in the file reads
  EXPECT_THAT(RecordProblems(zeros), ElementsAre("line 1 at column 1 holds control byte 00h"));
}

TEST(LineSourceTest, ReadsLinesAcrossChunksAndBoundsTheirLength) {
  static constexpr char kText[] = "abc\ndefgh\n\nnul\0byte\n0123456789AB\nlast";
  MemoryFile file(std::string_view(kText, sizeof kText - 1));
  LineSource source(file.fd(), 4, 10);
  std::vector<std::string> lines;
  for (LineView line; source.Next(line);) {
    lines.push_back(std::to_string(line.number) + (line.truncated ? "+" : " ") + std::string(line.bytes));
  }
  EXPECT_THAT(lines, ElementsAre("1 abc", "2 defgh", "3 ", std::string("4 nul\0byte", 10), "5+0123456789", "6 last"));
  EXPECT_EQ(source.error(), 0);

  // The same bound on a line that lies whole in one chunk.
  MemoryFile whole(std::string_view(kText, sizeof kText - 1));
  LineSource wide(whole.fd(), 64, 10);
  lines.clear();
  for (LineView line; wide.Next(line);) {
    lines.push_back(std::to_string(line.number) + (line.truncated ? "+" : " ") + std::string(line.bytes));
  }
  EXPECT_THAT(lines, ElementsAre("1 abc", "2 defgh", "3 ", std::string("4 nul\0byte", 10), "5+0123456789", "6 last"));

  // Every kind of line end, wherever the chunks are cut.
  static constexpr std::string_view kEnds = "ab\r\ncd\ref\n\ngh\r\r\nij";
  for (std::size_t chunk = 1; chunk <= kEnds.size(); ++chunk) {
    MemoryFile ends(kEnds);
    LineSource cut(ends.fd(), chunk, 10);
    std::vector<std::string> got;
    for (LineView line; cut.Next(line);) got.emplace_back(line.bytes);
    EXPECT_THAT(got, ElementsAre("ab", "cd", "ef", "", "gh", "", "ij")) << "chunks of " << chunk;
  }
}

}  // namespace
}  // namespace quipwell::keeper
