// One thought added or changed: `add LINE...` from its arguments,
// `replace N FILE|-` from a text file, `edit N` in the user's editor. Text
// is checked as import checks it; a replacement is refused when thought N
// changed since the command read it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cp437.h"
#include "quipdat/command_line.h"
#include "quipdat/editor.h"
#include "keeper/line_source.h"
#include "keeper/rewrite.h"

namespace quipwell::quipdat {

namespace {

using platform::File;

ImportOptions TextOptions(const Options& options) {
  return {.wrap = options.wrap, .raw = options.raw, .strict = options.strict, .width = options.wrap_width};
}

// The one thought of a text, or why there is none to store.
struct OneThought {
  std::optional<store::ThoughtRecord> record;
  long line = 0;        // of the refusal; 0 when it is about the whole text
  std::string refusal;
  // "where: reason", where is "LABEL:LINE" or "LABEL", the label a name
  // as QuoteName shows it, or for an edited thought "thought N, line L".
  std::string Where(const std::string& label, std::string_view before_line = ":") const {
    return label + (line > 0 ? std::string(before_line) + std::to_string(line) : "") + ": " + refusal;
  }
};

// `feed` just adds lines; Finish() is called here, since without it a last thought that no "%"
// line closes would not be delivered. Outcomes are copied because the collector reuses the memory
// of the one it hands over.
OneThought ConvertOne(const std::function<void(ThoughtCollector&)>& feed, const ImportOptions& options) {
  std::vector<ThoughtOutcome> outcomes;
  ThoughtCollector collector(options, [&](const ThoughtOutcome& outcome) { outcomes.push_back(outcome); });
  feed(collector);
  collector.Finish();
  if (outcomes.empty()) return {std::nullopt, 0, "there is no text; a thought needs a line with text"};
  // Refused thoughts count too, so a text with two thoughts is turned down as such even when one
  // of them has its own refusal. "a", "%", "b" makes two outcomes; "a", "%" makes one, because the
  // empty thought after the separator is skipped.
  if (outcomes.size() > 1) {
    return {std::nullopt, 0, "the text holds " + std::to_string(outcomes.size()) +
                                 " thoughts (a line of only \"%\" separates them); give one"};
  }
  if (const auto* refusal = std::get_if<Refusal>(&outcomes.front())) {
    return {std::nullopt, refusal->line, refusal->reason};
  }
  return {std::get<store::ThoughtRecord>(outcomes.front()), 0, ""};
}

// The one thought of an open text file, shown as `label` (and its lines
// with `before_line` and the number, as OneThought::Where does); a read
// failure is a refusal. UTF-8 read with --raw is warned about, as import
// does.
OneThought ConvertFile(int fd, const std::string& label, const ImportOptions& options,
                       std::string_view before_line = ":") {
  int error = 0;
  OneThought one = ConvertOne(
      [&](ThoughtCollector& collector) {
        LineSource source(fd);
        bool warned = !options.raw;
        for (LineView line; source.Next(line);) {
          if (!warned && HoldsMultiByteUtf8(line.bytes)) {
            RawUtf8Warning(label + std::string(before_line) + std::to_string(line.number));
            warned = true;
          }
          collector.AddLine(line.number, line.bytes, line.truncated);
        }
        error = source.error();
      },
      options);
  if (error != 0) throw CollectionRefusal{"", label + ": " + ErrorText(error)};
  return one;
}

// Record `n` of the open data file.
store::ThoughtRecord ReadThought(const File& data, std::int64_t n) {
  store::ThoughtRecord record;
  // Thoughts are numbered from 1 and lie end to end, so thought 3 starts at byte 2 * 630 = 1260.
  const std::size_t got = platform::ReadAt(data, record.bytes.data(), record.bytes.size(),
                                           (n - 1) * store::kRecordSize, platform::FileKind::Record);
  if (got != record.bytes.size()) Fail(Failure::DeviceIOError);
  return record;
}

// Writes the collection anew with record `n` replaced, unless it no longer
// holds `old` there. Returns the exit status after saying what happened.
int ReplaceThought(const CollectionPaths& paths, std::int64_t n, const store::ThoughtRecord& old,
                   const store::ThoughtRecord& record) {
  if (record.bytes == old.bytes) {
    Out("Thought " + std::to_string(n) + " is unchanged; nothing was written.\n");
    return kExitOk;
  }
  const RewriteOutcome outcome = FilterRecords(
      paths.data,
      [&](const File& locked, std::int64_t count) -> std::string {
        if (count < n || ReadThought(locked, n).bytes != old.bytes) {
          return "thought " + std::to_string(n) + " of " + platform::QuoteName(paths.data) +
                 " changed after the command read it (another program changed the collection)";
        }
        return "";
      },
      [&](std::int64_t at, store::ThoughtRecord& stored) {
        if (at == n) stored = record;
        return true;
      });
  if (!outcome.refused.empty()) throw CollectionRefusal{"", outcome.refused};
  Out("Replaced thought " + std::to_string(n) + "; " + platform::QuoteName(paths.data) + " holds " + Plural(outcome.count, "thought") +
      ".\n");
  Warning(paths.data, outcome.warning);
  return kExitOk;
}

// The one number of `replace` and `edit`, and that thought as it stands.
struct Target {
  std::int64_t n = 0;
  store::ThoughtRecord record;
};

Target OpenTarget(const Options& options, const CollectionPaths& paths, std::string_view usage, Ending& ending) {
  std::string why;
  const std::optional<ThoughtRange> range = ParseThoughtRange(options.operands[1], why);
  if (!range) throw UsageError{why};
  if (range->first != range->last) throw UsageError{std::string(usage)};
  const File data = OpenData(paths);
  RequireAllThere({*range}, FileBytes(data) / store::kRecordSize, paths, ending);
  return Target{range->first, ReadThought(data, range->first)};
}

// The text form of a record for editing: as export writes it, or with
// --raw the code page 437 bytes themselves.
std::string EditText(const store::ThoughtRecord& record, bool raw) {
  std::string text = ExportThought(record);
  if (!raw) return text;
  std::string bytes;
  // Every line gets a line feed, even the empty ones that fill up the record. The loop below then
  // cuts the end back to a single line feed, while empty lines between lines of text stay.
  for (int k = 1; k <= store::kLinesPerRecord; ++k) bytes += store::LineText(record, k) + "\n";
  while (bytes.size() >= 2 && bytes.ends_with("\n\n")) bytes.pop_back();
  return bytes + "%\n";
}

}  // namespace

int Add(const Options& options, const CollectionPaths& paths, Ending&) {
  const OneThought one = ConvertOne(
      [&](ThoughtCollector& collector) {
        for (std::size_t i = 1; i < options.operands.size(); ++i) {
          // Each argument is one line; a "%" alone is text here, not a separator.
          const std::string& line = options.operands[i];
          collector.AddLine(static_cast<long>(i), line == "%" ? "% " : line, false);
        }
      },
      TextOptions(options));
  if (!one.record) {
    Error(one.Where("add") + "; nothing added");
    return kExitProblem;
  }
  if (!options.allow_duplicates && ::access(paths.data.c_str(), F_OK) == 0) {
    const File data = OpenData(paths);
    std::int64_t same = 0;
    ForEachRecord(data, [&](std::int64_t n, const store::ThoughtRecord& record) {
      if (same == 0 && record.bytes == one.record->bytes) same = n;
    });
    if (same > 0) {
      Error("add: thought " + std::to_string(same) + " is this thought already; nothing added "
            "(--allow-duplicates adds it again)");
      return kExitProblem;
    }
  }
  RecordSpool spool;
  spool.Add(*one.record);
  const std::int64_t total = spool.AppendTo(paths.data);
  Out("Added thought " + std::to_string(total) + "; " + platform::QuoteName(paths.data) + " holds " + Plural(total, "thought") + ".\n");
  return kExitOk;
}

int Replace(const Options& options, const CollectionPaths& paths, Ending& ending) {
  const Target target = OpenTarget(options, paths, "replace needs a thought number and a FILE ('-' for standard input)", ending);
  const std::string& name = options.operands[2];
  File opened;
  int fd = STDIN_FILENO;
  if (name != "-") {
    opened = File(::open(name.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!opened.is_open()) throw CollectionRefusal{name, ErrorText(errno)};
    fd = opened.fd();
  }
  const std::string label = name == "-" ? "<stdin>" : platform::QuoteName(name);
  const OneThought one = ConvertFile(fd, label, TextOptions(options));
  if (!one.record) {
    Diagnostic(one.Where(label));
    Error("nothing changed");
    return kExitProblem;
  }
  return ReplaceThought(paths, target.n, target.record, *one.record);
}

int Edit(const Options& options, const CollectionPaths& paths, Ending& ending) {
  const Target target = OpenTarget(options, paths, "edit needs one thought number", ending);
  // Messages name the thought, never the private file, which is gone by
  // the time they are read.
  const std::string subject = "thought " + std::to_string(target.n);
  return EditUntilTaken(subject, EditText(target.record, options.raw), [&](const File& edited) -> std::optional<int> {
    const OneThought one = ConvertFile(edited.fd(), subject, TextOptions(options), ", line ");
    if (one.record) return ReplaceThought(paths, target.n, target.record, *one.record);
    Diagnostic(one.Where(subject, ", line "));
    return std::nullopt;
  });
}

}  // namespace quipwell::quipdat
