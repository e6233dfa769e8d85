/*
 * Examines the files of a board and returns findings: problems, and notes that need no action.
 * CheckCollection is the way in; it builds the quipdat command that the advice quotes, then passes
 * one Report through the checks in a fixed order and ends with what ForeseeAccess says of the
 * running user. CheckData and CheckMenu put the question to store::DecideData and
 * platform::DecideFreshFile and turn the answer into words, so a change in those decisions needs a
 * look at the texts here. CollectionLockedNow separates a thought being written from one cut off.
 */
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
#include "platform/file_size.h"
#include "platform/name_walk.h"
#include "platform/writers_lock.h"
#include "keeper/access_foresight.h"
#include "keeper/check_parts.h"
#include "keeper/messages.h"
#include "keeper/pipe_codes.h"
#include "keeper/record_scan.h"
#include "keeper/text_format.h"
#include "platform/quoting.h"


namespace quipwell::keeper {

namespace check_parts {

using platform::File;

std::string MoreOfTheKind(std::int64_t more) { return "and " + std::to_string(more) + " more (--all shows them)"; }

// Nothing inside the text is escaped. It serves fixed messages and short pipe codes; directory
// names go through platform::QuoteName or ShellQuote.
std::string Quoted(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  quoted += text;
  quoted += '"';
  return quoted;
}


// Errors come from the open_error kept in the probe, not from errno, which later calls may have
// changed. The words after a link say what it leads to; a dangling or untrusted link has a text of
// its own and takes no prefix.
std::string WhatIsThere(const platform::ProbedFile& probed) {
  using platform::Found;
  const std::string through = probed.through_link ? "a symbolic link to " : "";
  switch (probed.found) {
    case Found::Missing:
      return ErrorText(ENOENT);
    case Found::Regular:
      // The system's own words for a file that cannot be opened.
      return probed.holds_bytes ? ErrorText(probed.open_error) : through + "an empty file";
    case Found::Directory:
      return through + "a directory";
    case Found::Fifo:
      return through + "a FIFO";
    case Found::Device:
      return through + "a device";
    case Found::Socket:
      return through + "a socket";
    case Found::DanglingLink:
      return "a symbolic link to nothing";
    case Found::UntrustedLink:
      return probed.refusal;
    case Found::Unknown:
      break;
  }
  return ErrorText(probed.open_error);
}

// Gives back the name itself unless the walk passed a link and opened something behind it.
// CollectionLockedNow relies on that: a result different from paths.data means that the data file
// is a link, which decides the name of the lock file.
std::string DataTarget(const CollectionPaths& paths) {
  // Only as far as the rule for links goes.
  const platform::NameWalk walk = platform::WalkName(paths.data.c_str());
  return walk.through_link && walk.object.is_open() ? walk.Path() : paths.data;
}

// Has three answers: true or false when the lock could be looked at, and nothing when a lock file
// is there but cannot be opened. Callers must not take the empty answer for "not locked".
std::optional<bool> CollectionLockedNow(const CollectionPaths& paths) {
  const bool data_is_link = DataTarget(paths) != paths.data;
  const std::string lock_path = platform::LockFilePath(paths.data, data_is_link);
  // O_NOFOLLOW makes a link at the lock's name fail, which ends in the empty answer, and
  // O_NONBLOCK keeps a FIFO there from holding up the open.
  File lock(::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!lock.is_open() && errno != ENOENT) return std::nullopt;
  // Without a lock file, QUIPWELL.DAT itself carries the lock.
  if (!lock.is_open()) lock = File(::open(paths.data.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // When the data file cannot be opened either, the answer is false.
  return lock.is_open() && platform::WriterHoldsRange(lock.fd(), platform::LockRange::Collection);
}

namespace {

// The `tail` bytes after the last whole thought, thought `count`: a
// writer's work in progress, or a thought cut off.
void ReportTail(const CollectionPaths& paths, const std::string& tool, std::int64_t count, std::int64_t tail,
                Report& report) {
  const std::string& path = paths.data;
  // Comparing with true matters: an unknown lock state is not equal to true, so the tail is then
  // reported as a problem, just as when nobody holds the lock.
  if (CollectionLockedNow(paths) == true) {
    report.Note(path, "a writer is adding to it now (the collection is locked); the " + Plural(tail, "byte") +
                          " after thought " + std::to_string(count) + " are its work so far.");
  } else {
    // fix-data cuts them under the writers' lock: never a writer's work
    // in progress, nor what one added since this look.
    report.Problem(path, "ends in " + Plural(tail, "byte") + " after thought " + std::to_string(count) +
                             " that are not a whole thought (one cut off while it was written?). quipwell never "
                             "shows them and the next thought added writes over them. To drop them now: " + tool +
                             " fix-data");
  }
}

}  // namespace

// Works from the outside in: a file that quipwell would refuse ends the check at once, then one
// without a whole thought, and only then are the records read. Problems found on the way stay in
// the report even if the reading later fails.
void CheckData(const CollectionPaths& paths, const std::string& tool, bool all, Report& report) {
  const std::string& path = paths.data;
  const std::string refusal = "quipwell stops with \"QUIPWELL.DAT Not Found! Aborting!\"";
  const std::string add = "Add thoughts with: " + tool + " import FILE";
  // What a normal run or an ADD start decides about this file, on the same
  // probe.
  platform::ProbedFile probed = platform::OpenIfPresent(path.c_str());
  const store::DataDecision decision = store::DecideData(probed);
  // What is not a regular file is said as every command says it.
  const std::string kind = NotARegularFile(path);
  // Computed for a sound file too, where it means nothing; only the two branches below that return
  // early use it.
  const std::string there = kind.empty() ? WhatIsThere(probed) : kind;
  if (decision.step == store::DataDecision::Step::End) {
    report.Problem(path, there + ": quipwell stops with " +
                             Quoted(FailureMessage(decision.failure)) + ". Remove it, then: " + tool + " import FILE");
    return;
  }
  if (decision.step == store::DataDecision::Step::Abort) {
    using platform::Found;
    // The advice follows what was found. A missing or empty file needs thoughts added, a file with
    // bytes that did not open needs its permissions looked at, and anything else has to go before
    // an import.
    std::string hint = add;
    if (probed.found == Found::Regular && probed.holds_bytes) {
      hint = "Check its permissions.";
    } else if (probed.found != Found::Missing && !(probed.found == Found::Regular && !probed.holds_bytes)) {
      hint = "Remove it, then: " + tool + " import FILE";
    }
    // Chooses the joint of the sentence: a system message is followed by "; ", a description such
    // as "an empty file" by ": ".
    const bool system_text = probed.found == Found::Missing || probed.holds_bytes;
    report.Problem(path, there + (system_text ? "; " : ": ") + refusal + ". " + hint);
    return;
  }
  // The scan reads the very file that the decision was made on, even if the name has been given to
  // another one since.
  const File file = std::move(probed.file);
  struct stat info {};
  info.st_size = static_cast<off_t>(probed.size);

  // Only whole records count as thoughts: a size of three records and 10 bytes gives a count of 3
  // and a tail of 10.
  const std::int64_t count = info.st_size / store::kRecordSize;
  const std::int64_t tail = info.st_size % store::kRecordSize;
  if (count == 0) {
    report.Problem(path, "holds no whole thought (" + Plural(info.st_size, "byte") +
                             "; a thought takes " + std::to_string(store::kRecordSize) +
                             "): quipwell writes an empty menu. " + add);
    return;
  }
  // A tail does not end the check; the whole thoughts before it are still read.
  if (tail != 0) ReportTail(paths, tool, count, tail, report);

  std::int64_t damaged = 0;
  // Thoughts that hold the host's pipe codes: how many, and the first few.
  std::int64_t piped = 0;
  std::string piped_examples;
  std::optional<CollectionRefusal> refused;
  // Two kinds of failure can end the scan, and each is caught into its own variable: the inner
  // call takes a CollectionRefusal, the outer one a FatalFailure. The counters live outside both,
  // so they outlast the scan.
  const std::optional<FatalFailure> failed = platform::Caught<FatalFailure>([&] {
    refused = platform::Caught<CollectionRefusal>([&] {
      RecordScan scan(file, path);
        store::ThoughtRecord record;
        std::int64_t n = 0;
        while (const char* bytes = scan.Next(n)) {
          // The count goes up only for a record that has a code, because && stops before it
          // otherwise. All such thoughts are counted but only the first three are named: five give
          // three examples and then ", ...".
          if (const std::string code = FirstPipeCodeInRecord(bytes); !code.empty() && ++piped <= 3) {
            piped_examples += std::string(piped > 1 ? ", " : "") + "thought " + std::to_string(n) + " (" +
                              Quoted(code) + ")";
          }
          // Most records are clean; only the others are looked at closely.
          if (RecordIsClean(bytes)) continue;
          // RecordProblems takes a ThoughtRecord, so the bytes are copied only for the records
          // that the quick test did not pass.
          std::memcpy(record.bytes.data(), bytes, store::kRecordSize);
          const std::vector<std::string> problems = RecordProblems(record);
          // The closer look has the last word: a record without a named problem is not counted as
          // damaged.
          if (problems.empty()) continue;
          // Counts before it skips, so that the line about further ones below has the true total
          // even though the details stop at kReportsOfAKind.
          if (++damaged > kReportsOfAKind && !all) continue;
          std::string text = "thought " + std::to_string(n) + ": ";
          for (std::size_t i = 0; i < problems.size(); ++i) text += (i > 0 ? "; " : "") + problems[i];
          text += ". quipdat import never stores such a thought and quipwell ADD never saves one; " + tool + " show " +
                  std::to_string(n) + " shows it, " + tool + " remove " + std::to_string(n) + " removes it.";
          report.Problem(path, std::move(text));
        }
    });
  });
  // Returns without the closing notes, since the counts cover only the part that was read.
  if (failed) {
    report.Problem(path, FailureText(*failed) + " while reading it to its end");
    return;
  }
  if (refused) {
    report.Problem(path, refused->text + "; check again when it is not being changed");
    return;
  }
  if (damaged > kReportsOfAKind && !all) report.Problem(path, MoreOfTheKind(damaged - kReportsOfAKind));
  // The numbers are positions in the file: once thought 3 is removed by itself, thought 5 has
  // become thought 4 and this report no longer fits.
  if (damaged > 1) {
    report.Note(path, "remove takes all the numbers at once, as this report gives them (" + tool +
                          " remove N N ...), and removes those thoughts in one rewrite.");
  }
  // A note and not a problem: these codes do not count as damage, so the last line can still call
  // all thoughts clean.
  if (piped > 0) {
    report.Note(path, "warning: " + Plural(piped, "thought") + (piped == 1 ? " holds" : " hold") +
                          " the host's pipe codes (\"|\" with one or two digits, \"|#\" with a digit, \"|@\", \"|{\", "
                          "\"|[\"), which the host shows as colours or macros, not as text: " + piped_examples +
                          (piped > 3 ? ", ..." : "") + ".");
  }
  report.Note(path, Plural(count, "thought") + (damaged == 0 ? ", all of them clean." : "."));
}

void CheckMenu(const CollectionPaths& paths, Report& report) {
  const std::string& path = paths.menu;
  // Asked before lstat because a failing access sets errno, and the test on errno below must see
  // the value from lstat.
  const bool directory_writable = ::access(paths.directory.c_str(), W_OK) == 0;
  struct stat info {};
  // lstat looks at the name itself, so a symbolic link is judged as a link and not by what it
  // points to.
  const bool exists = ::lstat(path.c_str(), &info) == 0;
  if (!exists && errno != ENOENT) {
    report.Problem(path, ErrorText(errno));
    return;
  }
  using Step = platform::FreshFileDecision::Step;
  // A null pointer tells the decision that nothing stands at the name; any lstat error other than
  // ENOENT has already returned.
  const platform::FreshFileDecision decision = platform::DecideFreshFile(exists ? &info : nullptr);
  switch (decision.step) {
    case Step::Refuse:
      report.Problem(path, decision.read_only
                               ? "nobody may write it, so quipwell keeps it and stops with \"Path/File access "
                                 "error\". Make it writable (chmod u+w), or remove it."
                               : "not a regular file: quipwell leaves it alone and stops with \"Path/File access "
                                 "error\". Remove it.");
      return;
    case Step::Create:
      if (!directory_writable) {
        report.Problem(path, ErrorText(ENOENT) + "; quipwell cannot create it: the directory " +
                                 platform::QuoteName(paths.directory) + " is not writable.");
      } else {
        report.Note(path, ErrorText(ENOENT) + "; quipwell writes it on its next normal run.");
      }
      return;
    case Step::Replace:
      // Replacing needs a writable directory, not a writable menu. An ordinary file that can be
      // replaced gives no finding at all; a link gets a note because the link itself will be gone.
      if (!directory_writable) {
        report.Problem(path, "quipwell cannot put a new one in its place: the directory " +
                                 platform::QuoteName(paths.directory) + " is not writable.");
      } else if (S_ISLNK(info.st_mode)) {
        report.Note(path, "a symbolic link: quipwell puts its menu in the link's place, never where it points.");
      }
      return;
    case Step::WriteInPlace:
      if (::access(path.c_str(), W_OK) != 0) report.Problem(path, ErrorText(errno) + "; quipwell cannot write it.");
      return;
  }
}

}  // namespace check_parts

using namespace check_parts;

// Makes a name fit to paste into the commands that the findings suggest. The leading dash is dealt
// with first, so the later steps see the name with "./" in front: "-x" becomes "./-x", which then
// needs no quotes.
std::string ShellQuote(std::string_view name) {
  // A relative name that starts with '-' would be read as an option.
  const std::string dashed = name.starts_with('-') ? "./" + std::string(name) : "";
  // A view into either the argument or the local string above, so the results are returned as
  // strings of their own.
  const std::string_view text = dashed.empty() ? name : std::string_view(dashed);
  // What a terminal would act on never goes out as itself, quoted or not.
  if (std::string escaped = platform::QuoteName(text); escaped != text) return escaped;
  // An empty name is not plain and comes out as '', which a shell still takes as an argument.
  const bool plain = !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                             "0123456789_./+-:,@%=") == std::string_view::npos;
  if (plain) return std::string(text);
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote in the name closes them, adds \' and
  // opens them again: it's becomes 'it'\''s'.
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::vector<Finding> CheckCollection(const CollectionPaths& paths, bool all) {
  // The current directory needs no -d. Any other is named, so the suggested commands work on this
  // board from where the user stands.
  const std::string tool = paths.directory == "." ? "quipdat" : "quipdat -d " + ShellQuote(paths.directory);
  Report report;
  // Tests search permission with the effective ids. Only EACCES takes the short way; a directory
  // that is missing, for one, goes on to the ordinary checks, which report what they meet.
  if (::faccessat(AT_FDCWD, paths.directory.c_str(), X_OK, AT_EACCESS) != 0 && errno == EACCES) {
    // No file of the board can be reached. What a run started there meets
    // first is the configuration; the collection itself may well be sound.
    CheckConfig(paths, tool, report);
    report.Note(paths.data, "not looked at: the directory is not searchable for you, so neither quipwell nor "
                            "quipdat can reach it (it may well be sound).");
    for (Finding& finding : ForeseeAccess(paths)) report.findings.push_back(std::move(finding));
    // The move is needed because findings is a member and not a local variable, and would
    // otherwise be copied.
    return std::move(report.findings);
  }
  CheckData(paths, tool, all, report);
  CheckStrays(paths, all, report);
  CheckConfig(paths, tool, report);
  CheckMenu(paths, report);
  CheckLockFile(paths, report);
  CheckAuthority(paths, report);
  // Last, what the running user in particular could not do here.
  for (Finding& finding : ForeseeAccess(paths)) report.findings.push_back(std::move(finding));
  return std::move(report.findings);
}

}  // namespace quipwell::keeper
