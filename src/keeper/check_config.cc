// The configuration file's part of the health check, and the one repair
// that only the companion tool makes: CR LF line ends for it.
#include "keeper/check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "config/config.h"
#include "platform/caught.h"
#include "platform/failure.h"
#include "platform/name_walk.h"
#include "platform/file_size.h"
#include "platform/writers_lock.h"
#include "keeper/check_parts.h"
#include "keeper/messages.h"
#include "keeper/pipe_codes.h"
#include "platform/cp437.h"
#include "keeper/record_scan.h"
#include "keeper/settings_file.h"
#include "keeper/text_format.h"
#include "platform/quoting.h"


namespace quipwell::keeper {

namespace check_parts {

using platform::File;

namespace {

struct LineEndCount {
  // Line feeds whose preceding byte is not a carriage return, over the whole file: "a", CR LF,
  // "b", LF counts 1.
  long bare_line_feeds = 0;
};

// Reads at offsets, so the file position stays where it was; holes (zero
// bytes) hold no line feed and are passed over.
LineEndCount CountBareLineFeeds(const File& file) {
  LineEndCount count;
  bool after_cr = false;
  std::int64_t next = 0;
  ForEachPiece(file, 0, [&](std::int64_t at, std::string_view bytes) {
    // A hole reads as zero bytes, so a line feed right after one is bare even if the last piece
    // ended in a carriage return. Without this reset it would pass as half of a CR LF pair.
    if (at != next) after_cr = false;  // a hole came between
    // The converted text is dropped and only the count is kept, so the check and FixConfigLineEnds
    // judge line ends by the same rule.
    AddCarriageReturns(bytes, after_cr, count.bare_line_feeds);
    next = at + static_cast<std::int64_t>(bytes.size());
  });
  return count;
}


// A file that quipwell replaces with its defaults before it reads it
// (missing, empty, or one the probe could not look at): what then happens.
void ReportDefaultsWrite(const CollectionPaths& paths, const platform::ProbedFile& probed, Report& report) {
  const std::string& path = paths.config;
  // The file does not exist yet, so creating it depends on write permission for the directory.
  // access() asks for the real user id.
  if (probed.found == platform::Found::Missing && ::access(paths.directory.c_str(), W_OK) != 0) {
    report.Problem(path, ErrorText(ENOENT) + "; quipwell cannot write the default file, as the directory " +
                             platform::QuoteName(paths.directory) +
                             " is not writable: it stops with \"Path/File access error\".");
  } else if (probed.found == platform::Found::Missing) {
    report.Note(path, ErrorText(ENOENT) +
                          "; quipwell writes the default file on its next run, with a notice on the screen.");
  } else if (probed.found == platform::Found::Regular) {
    report.Note(path, "empty: quipwell replaces it with the default file on its next run.");
  } else {
    // The probe could not look at the name; writing the defaults there
    // meets the reason, as it opens the name without following a link.
    struct stat named {};
    // The error that writing the defaults would meet, kept apart from the probe's own open_error,
    // as the two can differ. It stays 0 when the name can be looked at and is no link, and then no
    // stop is foretold.
    int error = 0;
    if (::lstat(path.c_str(), &named) != 0) {
      error = errno;
    } else if (S_ISLNK(named.st_mode)) {
      // lstat succeeds on a link, so errno says nothing here; ELOOP is what an open that refuses
      // to follow links reports.
      error = ELOOP;
    }
    std::string text = ErrorText(probed.open_error);
    if (error == EACCES) text += " (a directory on its way is not searchable for you)";
    text += "; quipwell tries to write the default file there";
    if (error != 0) {
      text += " and stops with " + Quoted(FailureMessage(platform::FailureForErrno(
                                       error, platform::FileOp::OpenWrite, platform::FileKind::Text, path.c_str())));
    }
    text += error == ELOOP ? ". Remove it, and quipwell writes the default file." : ".";
    report.Problem(path, std::move(text));
  }
}

}  // namespace

// Probes the file, lets DecideConfig choose the step, and goes on to the contents only for
// Step::Read; the other steps report and return, as there are no settings to judge. `tool` is the
// command, with its -d option if needed, that the suggested repairs start with.
void CheckConfig(const CollectionPaths& paths, const std::string& tool, Report& report) {
  const std::string& path = paths.config;
  platform::ProbedFile probed = platform::OpenIfPresent(path.c_str());
  const config::ConfigDecision decision = config::DecideConfig(
      {probed.size, probed.open_error, probed.holds_bytes, probed.found, probed.through_link, probed.single_name});
  switch (decision.step) {
    case config::ConfigDecision::Step::Read:
      break;
    case config::ConfigDecision::Step::WriteDefaultsThenRead:
      ReportDefaultsWrite(paths, probed, report);
      return;
    case config::ConfigDecision::Step::NoticeThenEnd:
      report.Problem(path, WhatIsThere(probed) + ": quipwell does not write its default configuration there; it "
                               "shows its notice and stops with " + Quoted(FailureMessage(decision.failure)) +
                               ". Remove it, and quipwell writes the default file.");
      return;
    case config::ConfigDecision::Step::End:
      report.Problem(path, WhatIsThere(probed) + (probed.holds_bytes ? "; " : ": ") + "quipwell stops with " +
                               Quoted(FailureMessage(decision.failure)) +
                               (probed.found == platform::Found::UntrustedLink ? ". Remove it."
                                                                                : ". Check its permissions."));
      return;
  }
  // Taken out of `probed` only now, because the cases above still hand the whole probe to
  // WhatIsThere and ReportDefaultsWrite.
  const File file = std::move(probed.file);

  // Filled in inside the lambda. A FatalFailure thrown while reading becomes a finding here, so it
  // does not end the rest of the health check.
  SettingsRead read;
  if (const std::optional<FatalFailure> failure =
          platform::Caught<FatalFailure>([&] { read = ReadSettings(file); })) {
    report.Problem(path, "quipwell stops with " + Quoted(FailureMessage(failure->failure)) + " while reading it.");
    return;
  }
  const int lines = static_cast<int>(read.lines.size());
  std::vector<std::string> controls;
  std::vector<std::string> host_codes;  // warnings about what the host makes of a setting
  for (int k = 0; k < lines; ++k) {
    std::string without_line_feeds = read.lines[k];
    // Line feeds inside a setting are reported through read.line_feed below, with fix-config as
    // the cure. Left in, each would also show up as control byte 0Ah with the advice to edit the
    // setting.
    std::erase(without_line_feeds, '\n');
    if (const std::string problem = SettingControlProblem(without_line_feeds); !problem.empty()) {
      controls.push_back("setting " + std::to_string(k + 1) + " holds " + problem);
    }
    if (const std::string warning = SettingHostWarning(k + 1, without_line_feeds); !warning.empty()) {
      host_codes.push_back(warning);
    }
  }
  // Counts past the sixth setting too, which is why a file whose settings read well can still have
  // a count above 0.
  const long bare = CountBareLineFeeds(file).bare_line_feeds;
  const std::string unix_ends = Plural(bare, "line") + (bare == 1 ? " of it ends" : " of it end") +
                                " in a line feed without a carriage return, which quipwell does not take as a line "
                                "end";
  const std::string fix = "To fix: " + tool + " fix-config (it makes every line end CR LF and keeps every other byte).";
  // At most one of these branches reports, the gravest first. Line feeds without carriage returns
  // can themselves cause an over-long setting or too few lines, as they do not end a line for
  // quipwell, so with bare > 0 the advice is fix-config and not shortening or adding lines.
  if (read.over_long != 0) {
    std::string text = "setting " + std::to_string(read.over_long) +
                       " is longer than 1 MiB, the most quipwell holds in a text: it stops with " +
                       Quoted(FailureMessage(Failure::OutOfStringSpace)) + " while reading it. ";
    if (bare > 0) {
      text += unix_ends + ". " + fix;
    } else {
      text += "Shorten it in a text editor, or delete the file and quipwell writes the default one.";
    }
    report.Problem(path, std::move(text));
  } else if (lines < kSettingLines) {
    std::string text = "quipwell reads six setting lines, but finds " + std::to_string(lines) +
                       ": it stops with \"Input past end of file\". ";
    if (bare > 0) {
      text += unix_ends + ". " + fix;
    } else {
      text += "Add the missing lines (see quipwell(1)), or delete the file and quipwell writes the default one.";
    }
    report.Problem(path, std::move(text));
  } else if (read.line_feed) {
    report.Problem(path, unix_ends + ": a setting holds a line feed and the menu file gets a broken line. " + fix);
  } else if (bare > 0) {
    report.Note(path, unix_ends + ", after the six settings, where quipwell never reads. " + tool +
                          " fix-config makes them CR LF.");
  }
  // Reported in addition to any finding above, also when fewer than six settings were found.
  for (const std::string& control : controls) {
    report.Problem(path, control + ": quipwell copies it into the menu file, where it is a control code that "
                                   "reaches the callers' terminals. To fix: " + tool + " config edit.");
  }
  for (const std::string& warning : host_codes) {
    report.Note(path, "warning: " + warning + " To change it: " + tool + " config edit.");
  }
}

}  // namespace check_parts

using namespace check_parts;

// Returns the first warning that applies, so a setting gets one at most. A colour of exactly one
// character passes both colour tests and goes on to the pipe code test.
std::string SettingHostWarning(int number, std::string_view line) {
  const std::string setting = "setting " + std::to_string(number);
  // Settings 5 and 6 are the colours that follow a heart code.
  if (number == 5 || number == 6) {
    const std::string what = setting + (number == 5 ? " (the thought colour)" : " (the trailer colour)");
    if (line.empty()) {
      return what + " is empty: the heart code before each line then takes the line's first character as its "
                    "colour, and the host shows the line without it.";
    }
    if (line.size() > 1) {
      return what + " is " + Quoted(platform::Cp437ToUtf8(line)) + ", more than one character: the host takes "
             "the first as the colour and shows the rest before each line.";
    }
  }
  if (const std::string code = FirstPipeCode(line); !code.empty()) {
    return setting + " holds " + Quoted(code) + ", which the host reads as a colour or macro code, not as text.";
  }
  return "";
}

// Stops at the first offending byte, with columns counted from 1: "ab" followed by byte 07h gives
// "control byte 07h at column 3".
std::string SettingControlProblem(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Where char is signed, code page 437 bytes from 80h up are negative and would wrongly compare
    // as below 20h.
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte >= 0x20) continue;
    // The colour must itself be 20h or above. A 03h at the end of the line, or before another
    // control byte, falls through and is reported as lacking its colour.
    if (byte == 0x03 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x20) {
      ++i;  // a heart code and its colour
      continue;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02Xh", byte);
    if (byte == 0x03) return "a heart code (byte 03h) without its colour character at column " + std::to_string(i + 1);
    return std::string("control byte ") + hex + " at column " + std::to_string(i + 1);
  }
  return "";
}

std::vector<Finding> CheckConfigFile(const CollectionPaths& paths) {
  Report report;
  CheckConfig(paths, paths.directory == "." ? "quipdat" : "quipdat -d " + ShellQuote(paths.directory), report);
  return std::move(report.findings);
}

// `after_cr` must start false and be handed on unchanged between adjoining chunks: with "a" CR in
// one chunk and LF in the next, nothing is added. `fixed` is added to, never reset.
std::string AddCarriageReturns(std::string_view chunk, bool& after_cr, long& fixed) {
  std::string out;
  out.reserve(chunk.size() + chunk.size() / 16);
  for (const char c : chunk) {
    if (c == '\n' && !after_cr) {
      out += '\r';
      ++fixed;
    }
    out += c;
    // Set from the input byte, not from the carriage return just inserted, so two line feeds in a
    // row become CR LF CR LF and count 2.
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
  if (::lstat(path.c_str(), &named) == 0 && S_ISLNK(named.st_mode) &&
      !platform::LinkTrusted(path.c_str())) {
    throw CollectionRefusal{path, platform::RefusalText(platform::WalkName(path.c_str()))};
  }
  // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO, and O_NOCTTY keeps
  // a terminal from becoming the controlling one; the fstat below then refuses both.
  const int fd = platform::OpenNoStrangeLink(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) platform::FailWithErrno(errno, platform::FileOp::OpenRead, platform::FileKind::Text, path.c_str());
  File file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) throw CollectionRefusal{path, "not a regular file"};
  FixConfigOutcome outcome;
  // With nothing to change, the file is not replaced at all, and `changed` stays 0.
  if (CountBareLineFeeds(file).bare_line_feeds == 0) return outcome;
  // Piece by piece, each at its place shifted by the carriage returns
  // added before it; a hole stays a hole.
  bool after_cr = false;
  std::int64_t next = 0;
  outcome.warning = ReplaceFile(path, file, [&](const File& replacement) {
                      const std::int64_t size = ForEachPiece(file, 0, [&](std::int64_t at, std::string_view bytes) {
                        if (at != next) after_cr = false;
                        // Must be read before AddCarriageReturns raises the count, as only returns
                        // added in earlier pieces move this one. If a first piece of 4 bytes at 0
                        // gains 2, the next piece, at 4, is written at 6.
                        const std::int64_t shift = outcome.changed;
                        const std::string out = AddCarriageReturns(bytes, after_cr, outcome.changed);
                        platform::WriteAt(replacement, out.data(), out.size(), at + shift, platform::FileKind::Text);
                        next = at + static_cast<std::int64_t>(bytes.size());
                      });
                      // The pieces leave out holes, so the end is set explicitly: old size plus
                      // added returns, which also covers a hole at the end of the file.
                      EndAt(replacement, size + outcome.changed);
                    }).warning;
  return outcome;
}

}  // namespace quipwell::keeper
