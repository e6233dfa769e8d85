/*
 * Diagnoses the files of a collection without changing them and words each result as a problem or
 * a note, often with the command that mends it. CheckCollection runs the data, configuration and
 * menu checks in turn over one shared Report, then appends what it foresees about the user's
 * access. Each check looks at the name with a stat call first and returns early once later steps
 * would have nothing to work on. FixConfigLineEnds is the part that writes, and it uses the same
 * CR LF conversion as the check's count, so the lines counted are the lines changed.
 */
#include "quipdat/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/config.h"
#include "platform/failure.h"
#include "quipdat/access_foresight.h"
#include "quipdat/messages.h"
#include "quipdat/record_scan.h"
#include "quipdat/text_format.h"
#include "quipdat/quoting.h"

namespace quipwell::quipdat {

namespace {

using platform::File;

// Bytes per read for both counting and rewriting line ends; the CR state carried from chunk to
// chunk keeps the result independent of this size.
constexpr std::size_t kChunk = 64 * 1024;
// The messages in CheckConfig spell this number out as "six", so they have to change together with
// it.
constexpr int kSettingLines = 6;

// Adds the quotation marks only and escapes nothing inside the text.
std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

struct Report {
  std::vector<Finding> findings;
  void Problem(const std::string& file, std::string text) { findings.push_back({true, file, std::move(text)}); }
  void Note(const std::string& file, std::string text) { findings.push_back({false, file, std::move(text)}); }
};

// Opens for reading without following the store's habit of creating a
// missing file; -1 with errno set on failure.
File OpenForCheck(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging if the name has become a FIFO since the stat, and
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  return File(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

// Works from the outside in: existence, type, size, permission, whole records, then the bytes of
// each record. A file without one whole record ends the check at once, while a partial tail is
// reported and the records before it are still scanned.
void CheckData(const CollectionPaths& paths, const std::string& tool, Report& report) {
  const std::string& path = paths.data;
  const std::string refusal = "quipwell stops with \"QUIPWELL.DAT Not Found! Aborting!\"";
  const std::string add = "Add thoughts with: " + tool + " import FILE";
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // Saved before the message strings are built, as their allocations may change errno.
    const int error = errno;
    report.Problem(path, ErrorText(error) + (error == ENOENT ? "; " + refusal + ". " + add : ""));
    return;
  }
  if (!S_ISREG(info.st_mode)) {
    report.Problem(path, "not a regular file: " + refusal + ". Remove it, then: " + tool + " import FILE");
    return;
  }
  // Comes before the open, so an empty file is reported as empty even when the user may not read
  // it.
  if (info.st_size == 0) {
    report.Problem(path, "empty: " + refusal + ". " + add);
    return;
  }
  File file = OpenForCheck(path);
  if (!file.is_open()) {
    report.Problem(path, ErrorText(errno) + "; quipwell stops with \"Path/File access error\". Check its permissions.");
    return;
  }

  // If a record took 100 bytes, a file of 250 would give count 2 and tail 50, and the truncate
  // command suggested below would name 200.
  const std::int64_t count = info.st_size / store::kRecordSize;
  const std::int64_t tail = info.st_size % store::kRecordSize;
  // Returning here keeps the tail message from speaking of thought 0 and suggesting a cut to 0
  // bytes, which would only lead to the empty file refused above.
  if (count == 0) {
    report.Problem(path, "holds no whole thought (" + Plural(info.st_size, "byte") +
                             "; a thought takes " + std::to_string(store::kRecordSize) +
                             "): quipwell writes an empty menu. " + add);
    return;
  }
  if (tail != 0) {
    report.Problem(path, "ends in " + Plural(tail, "byte") + " after thought " + std::to_string(count) +
                             " that are not a whole thought (one cut off while it was written?). quipwell never "
                             "shows them and the next thought added writes over them. To drop them now: "
                             "truncate -s " + std::to_string(count * store::kRecordSize) + " " + ShellQuote(path));
  }

  std::int64_t damaged = 0;
  try {
    RecordScan scan(file, path);
    store::ThoughtRecord record;
    std::int64_t n = 0;
    // Next sets n to the number of the record it returns, which the messages below use, and ends
    // the loop with a null pointer.
    while (const char* bytes = scan.Next(n)) {
      // Most records are clean; only the others are looked at closely.
      if (RecordIsClean(bytes)) continue;
      std::memcpy(record.bytes.data(), bytes, store::kRecordSize);
      const std::vector<std::string> problems = RecordProblems(record);
      // A record may fail the quick test and still yield nothing to report; it is then not counted
      // as damaged.
      if (problems.empty()) continue;
      ++damaged;
      std::string text = "thought " + std::to_string(n) + ": ";
      for (std::size_t i = 0; i < problems.size(); ++i) text += (i > 0 ? "; " : "") + problems[i];
      text += ". quipdat import refuses such a thought and quipwell ADD never saves one; " + tool + " show " +
              std::to_string(n) + " shows it, " + tool + " remove " + std::to_string(n) + " removes it.";
      report.Problem(path, std::move(text));
    }
  } catch (const FatalFailure& failure) {
    // Returning skips the closing notes, so no count or "clean" is claimed for a file that was not
    // read to its end.
    report.Problem(path, FailureText(failure) + " while reading it to its end");
    return;
  }
  // Removing 3 and then 5 would take away what was number 6 at first; 5 and then 3 takes the two
  // that were meant.
  if (damaged > 1) {
    report.Note(path, "remove from the highest number down: each removal moves the thoughts after it up by one.");
  }
  report.Note(path, Plural(count, "thought") + (damaged == 0 ? ", all of them clean." : "."));
}

struct LineEndCount {
  long bare_line_feeds = 0;
};

// Reads at offsets, so the file position stays where it was.
LineEndCount CountBareLineFeeds(const File& file) {
  LineEndCount count;
  // Lives across chunks: when one chunk ends in CR and the next begins with LF, the pair is still
  // seen as one line end and not counted.
  bool after_cr = false;
  std::vector<char> buffer(kChunk);
  for (std::int64_t offset = 0;;) {
    const std::size_t got = platform::ReadAt(file, buffer.data(), buffer.size(), offset, platform::FileKind::Text);
    if (got == 0) break;
    // The converted text is dropped, as only the count is wanted here.
    AddCarriageReturns(std::string_view(buffer.data(), got), after_cr, count.bare_line_feeds);
    offset += static_cast<std::int64_t>(got);
  }
  return count;
}

// First settles what quipwell makes of the name itself, then whether six settings can be read and
// whether a bare line feed lies among them. A missing file in a writable directory and an empty
// file are mere notes, since quipwell writes the default one.
void CheckConfig(const CollectionPaths& paths, const std::string& tool, Report& report) {
  const std::string& path = paths.config;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    if (error != ENOENT) {
      report.Problem(path, ErrorText(error));
    } else if (::access(paths.directory.c_str(), W_OK) != 0) {
      report.Problem(path, ErrorText(error) + "; quipwell cannot write the default file, as the directory " +
                               QuoteName(paths.directory) + " is not writable: it stops with \"Path/File access error\".");
    } else {
      report.Note(path, ErrorText(error) +
                            "; quipwell writes the default file on its next run, with a notice on the screen.");
    }
    return;
  }
  if (!S_ISREG(info.st_mode)) {
    report.Problem(path, "not a regular file: quipwell tries to write its default configuration there and stops "
                         "with \"Path/File access error\". Remove it, and quipwell writes the default file.");
    return;
  }
  if (info.st_size == 0) {
    report.Note(path, "empty: quipwell replaces it with the default file on its next run.");
    return;
  }
  File file = OpenForCheck(path);
  if (!file.is_open()) {
    report.Problem(path, ErrorText(errno) +
                             "; quipwell stops with \"File not found\" or \"Path/File access error\". "
                             "Check its permissions.");
    return;
  }

  int lines = 0;
  bool line_feed_in_setting = false;
  try {
    config::LineReader reader(file);
    // Stops at six lines or at the end of the file, so afterwards lines is six or the smaller
    // number that was found.
    for (; lines < kSettingLines && !reader.AtEnd(); ++lines) {
      // A line feed inside a returned line did not end that line, so it has become part of a
      // setting.
      if (reader.ReadLine().find('\n') != std::string::npos) line_feed_in_setting = true;
    }
  } catch (const FatalFailure& failure) {
    report.Problem(path, "quipwell stops with " + Quoted(FailureMessage(failure.failure)) + " while reading it.");
    return;
  }
  // Covers the whole file, unlike the loop above, so bare line feeds behind the sixth setting
  // count too.
  const long bare = CountBareLineFeeds(file).bare_line_feeds;
  const std::string unix_ends = Plural(bare, "line") + (bare == 1 ? " of it ends" : " of it end") +
                                " in a line feed without a carriage return, which quipwell does not take as a line "
                                "end";
  const std::string fix = "To fix: " + tool + " fix-config (it makes every line end CR LF and keeps every other byte).";
  // Too few lines is tested first because bare line feeds can cause it: six settings ended by LF
  // alone read as one line, so lines is 1, bare is 6 and the text points to fix-config.
  if (lines < kSettingLines) {
    std::string text = "quipwell reads six setting lines, but finds " + std::to_string(lines) +
                       ": it stops with \"Input past end of file\". ";
    if (bare > 0) {
      text += unix_ends + ". " + fix;
    } else {
      text += "Add the missing lines (see quipwell(1)), or delete the file and quipwell writes the default one.";
    }
    report.Problem(path, std::move(text));
  } else if (line_feed_in_setting) {
    report.Problem(path, unix_ends + ": a setting holds a line feed and the menu file gets a broken line. " + fix);
  } else if (bare > 0) {
    report.Note(path, unix_ends + ", after the six settings, where quipwell never reads. " + tool +
                          " fix-config makes them CR LF.");
  }
}

void CheckMenu(const CollectionPaths& paths, Report& report) {
  const std::string& path = paths.menu;
  const bool directory_writable = ::access(paths.directory.c_str(), W_OK) == 0;
  struct stat info {};
  // lstat looks at the name itself, so a symbolic link counts as not a regular file here, whereas
  // the data and configuration checks follow links.
  if (::lstat(path.c_str(), &info) != 0) {
    const int error = errno;
    if (error != ENOENT) {
      report.Problem(path, ErrorText(error));
    } else if (!directory_writable) {
      report.Problem(path, ErrorText(error) + "; quipwell cannot create it: the directory " + QuoteName(paths.directory) +
                               " is not writable.");
    } else {
      report.Note(path, ErrorText(error) + "; quipwell writes it on its next normal run.");
    }
    return;
  }
  if (!S_ISREG(info.st_mode)) {
    report.Problem(path, "not a regular file: quipwell cannot replace it and stops with \"Path/File access "
                         "error\". Remove it.");
  } else if (info.st_size > 0 && !directory_writable) {
    // Deleting a name takes write permission on the directory, whatever the file's own mode. An
    // empty menu file does not come here but is tested for being writable itself.
    report.Problem(path, "quipwell cannot delete it to write a new one: the directory " + QuoteName(paths.directory) +
                             " is not writable.");
  } else if (::access(path.c_str(), W_OK) != 0) {
    report.Problem(path, ErrorText(errno) + "; quipwell cannot write it.");
  }
}

}  // namespace

// Turns text into one shell word: a.b/c stays as it is, my dir becomes 'my dir', and empty text
// becomes '' because it does not count as plain.
std::string ShellQuote(std::string_view text) {
  // What a terminal would act on never goes out as itself, quoted or not.
  if (std::string escaped = QuoteName(text); escaped != text) return escaped;
  const bool plain = !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                             "0123456789_./+-:,@%=") == std::string_view::npos;
  if (plain) return std::string(text);
  std::string quoted = "'";
  // Nothing can be escaped between single quotes, so a quote in the text closes the string, adds
  // an escaped quote and opens it again: it's becomes 'it'\''s'.
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::vector<Finding> CheckCollection(const CollectionPaths& paths) {
  // Quoted once here, so the checks can put it straight into the commands they suggest.
  const std::string tool = paths.directory == "." ? "quipdat" : "quipdat -d " + ShellQuote(paths.directory);
  Report report;
  CheckData(paths, tool, report);
  CheckConfig(paths, tool, report);
  CheckMenu(paths, report);
  // Last, what the running user in particular could not do here.
  for (Finding& finding : ForeseeAccess(paths)) report.findings.push_back(std::move(finding));
  // A member of a local is not moved on return by itself; without std::move the list would be
  // copied.
  return std::move(report.findings);
}

// Puts a CR before each LF that lacks one. From after_cr false, "a\nb\r\n" becomes "a\r\nb\r\n"
// and fixed grows by 1; fixed is added to and not reset, so totals run over many chunks.
std::string AddCarriageReturns(std::string_view chunk, bool& after_cr, long& fixed) {
  std::string out;
  // Only an estimate: a chunk made of bare line feeds doubles in size, and the string then grows
  // as needed.
  out.reserve(chunk.size() + chunk.size() / 16);
  for (const char c : chunk) {
    if (c == '\n' && !after_cr) {
      out += '\r';
      ++fixed;
    }
    out += c;
    // Follows the input byte and not the inserted CR, so the second of two bare line feeds in a
    // row gets its own.
    after_cr = c == '\r';
  }
  return out;
}

FixConfigOutcome FixConfigLineEnds(const CollectionPaths& paths) {
  const std::string& path = paths.config;
  // The configuration is a file of the collection: it is rewritten under
  // the collection's lock, like the data file.
  const platform::WriterLock lock = LockCollection(paths.data, platform::LockPurpose::Collection);
  struct stat named {};
  // A failed lstat is passed over, as the open below reports its own error for the name.
  if (::lstat(path.c_str(), &named) == 0 && S_ISLNK(named.st_mode) &&
      !platform::LinkTrusted(path.c_str(), named.st_uid)) {
    throw CollectionRefusal{path, "a symbolic link that neither you nor the directory's owner owns; not followed"};
  }
  const int fd = platform::OpenNoStrangeLink(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) platform::FailWithErrno(errno, platform::FileOp::OpenRead, platform::FileKind::Text, path.c_str());
  File file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) throw CollectionRefusal{path, "not a regular file"};
  FixConfigOutcome outcome;
  // With nothing to change the file is not replaced at all, and the outcome goes back as
  // constructed.
  if (CountBareLineFeeds(file).bare_line_feeds == 0) return outcome;
  // The second pass starts afresh; the count left the file position at the start, which is where
  // ReadUpTo now begins.
  bool after_cr = false;
  std::vector<char> buffer(kChunk);
  outcome.warning = ReplaceFile(path, file, [&](const File& replacement) {
                      for (;;) {
                        const std::size_t got =
                            platform::ReadUpTo(file, buffer.data(), buffer.size(), platform::FileKind::Text);
                        if (got == 0) break;
                        const std::string out =
                            AddCarriageReturns(std::string_view(buffer.data(), got), after_cr, outcome.changed);
                        platform::WriteAll(replacement, out.data(), out.size(), platform::FileKind::Text);
                      }
                    }).warning;
  return outcome;
}

}  // namespace quipwell::quipdat
