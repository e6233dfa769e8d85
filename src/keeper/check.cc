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
#include "platform/failure.h"
#include "platform/file_size.h"
#include "platform/writers_lock.h"
#include "keeper/access_foresight.h"
#include "keeper/messages.h"
#include "keeper/record_scan.h"
#include "keeper/text_format.h"
#include "keeper/quoting.h"

namespace quipwell::keeper {

namespace {

using platform::File;

constexpr std::size_t kChunk = 64 * 1024;
constexpr int kSettingLines = 6;
// Problem reports of one kind beyond this many are summed up in one line,
// unless --all asks for every one.
constexpr std::int64_t kReportsOfAKind = 20;

std::string MoreOfTheKind(std::int64_t more) { return "and " + std::to_string(more) + " more (--all shows them)"; }

std::string Quoted(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  quoted += text;
  quoted += '"';
  return quoted;
}

struct Report {
  std::vector<Finding> findings;
  void Problem(const std::string& file, std::string text) { findings.push_back({true, file, std::move(text)}); }
  void Note(const std::string& file, std::string text) { findings.push_back({false, file, std::move(text)}); }
};

// What stands at a name, in a few words.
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
      return "a symbolic link that neither you nor the directory's owner owns, which quipwell does not follow";
    case Found::Unknown:
      break;
  }
  return ErrorText(probed.open_error);
}

// The data file's name with a link at it followed, where it can be.
std::string DataTarget(const CollectionPaths& paths) {
  struct stat data_entry {};
  std::string target = paths.data;
  if (::lstat(paths.data.c_str(), &data_entry) == 0 && S_ISLNK(data_entry.st_mode)) {
    if (char* resolved = ::realpath(paths.data.c_str(), nullptr)) {
      target = resolved;
      std::free(resolved);
    }
  }
  return target;
}

// Whether a writer holds the collection's lock at this moment: an append
// or a rewrite is under way, and what it leaves half done is its work, not
// damage. Nothing when it cannot be told: the lock file is there but cannot
// be opened by the user running check.
std::optional<bool> CollectionLockedNow(const CollectionPaths& paths) {
  const bool data_is_link = DataTarget(paths) != paths.data;
  const std::string lock_path = platform::LockFilePath(paths.data, data_is_link);
  File lock(::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!lock.is_open() && errno != ENOENT) return std::nullopt;
  // Without a lock file, QUIPWELL.DAT itself carries the lock.
  if (!lock.is_open()) lock = File(::open(paths.data.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  return lock.is_open() && platform::WriterHoldsRange(lock.fd(), platform::LockRange::Collection);
}

void CheckData(const CollectionPaths& paths, const std::string& tool, bool all, Report& report) {
  const std::string& path = paths.data;
  const std::string refusal = "quipwell stops with \"QUIPWELL.DAT Not Found! Aborting!\"";
  const std::string add = "Add thoughts with: " + tool + " import FILE";
  // What a normal run or an ADD start decides about this file, on the same
  // probe.
  platform::ProbedFile probed = platform::OpenIfPresent(path.c_str());
  const store::DataDecision decision = store::DecideData(probed);
  if (decision.step == store::DataDecision::Step::End) {
    report.Problem(path, WhatIsThere(probed) + ": quipwell stops with " +
                             Quoted(FailureMessage(decision.failure)) + ". Remove it, then: " + tool + " import FILE");
    return;
  }
  if (decision.step == store::DataDecision::Step::Abort) {
    using platform::Found;
    std::string hint = add;
    if (probed.found == Found::Regular && probed.holds_bytes) {
      hint = "Check its permissions.";
    } else if (probed.found != Found::Missing && !(probed.found == Found::Regular && !probed.holds_bytes)) {
      hint = "Remove it, then: " + tool + " import FILE";
    }
    const bool system_text = probed.found == Found::Missing || probed.holds_bytes;
    report.Problem(path, WhatIsThere(probed) + (system_text ? "; " : ": ") + refusal + ". " + hint);
    return;
  }
  const File file = std::move(probed.file);
  struct stat info {};
  info.st_size = static_cast<off_t>(probed.size);

  const std::int64_t count = info.st_size / store::kRecordSize;
  const std::int64_t tail = info.st_size % store::kRecordSize;
  if (count == 0) {
    report.Problem(path, "holds no whole thought (" + Plural(info.st_size, "byte") +
                             "; a thought takes " + std::to_string(store::kRecordSize) +
                             "): quipwell writes an empty menu. " + add);
    return;
  }
  const std::optional<bool> writing = tail != 0 ? CollectionLockedNow(paths) : false;
  if (tail != 0 && writing == true) {
    report.Note(path, "a writer is adding to it now (the collection is locked); the " + Plural(tail, "byte") +
                          " after thought " + std::to_string(count) + " are its work so far.");
  } else if (tail != 0) {
    const std::string unsure =
        writing.has_value() ? "" : " (once no writer is at work: the lock file cannot be opened here to tell)";
    report.Problem(path, "ends in " + Plural(tail, "byte") + " after thought " + std::to_string(count) +
                             " that are not a whole thought (one cut off while it was written?). quipwell never "
                             "shows them and the next thought added writes over them. To drop them now" + unsure +
                             ": truncate -s " + std::to_string(count * store::kRecordSize) + " " + ShellQuote(path));
  }

  std::int64_t damaged = 0;
  try {
    RecordScan scan(file, path);
    store::ThoughtRecord record;
    std::int64_t n = 0;
    while (const char* bytes = scan.Next(n)) {
      // Most records are clean; only the others are looked at closely.
      if (RecordIsClean(bytes)) continue;
      std::memcpy(record.bytes.data(), bytes, store::kRecordSize);
      const std::vector<std::string> problems = RecordProblems(record);
      if (problems.empty()) continue;
      if (++damaged > kReportsOfAKind && !all) continue;
      std::string text = "thought " + std::to_string(n) + ": ";
      for (std::size_t i = 0; i < problems.size(); ++i) text += (i > 0 ? "; " : "") + problems[i];
      text += ". quipdat import never stores such a thought and quipwell ADD never saves one; " + tool + " show " +
              std::to_string(n) + " shows it, " + tool + " remove " + std::to_string(n) + " removes it.";
      report.Problem(path, std::move(text));
    }
  } catch (const FatalFailure& failure) {
    report.Problem(path, FailureText(failure) + " while reading it to its end");
    return;
  } catch (const CollectionRefusal& refusal) {
    report.Problem(path, refusal.text + "; check again when it is not being changed");
    return;
  }
  if (damaged > kReportsOfAKind && !all) report.Problem(path, MoreOfTheKind(damaged - kReportsOfAKind));
  if (damaged > 1) {
    report.Note(path, "remove takes all the numbers at once, as this report gives them (" + tool +
                          " remove N N ...), and removes those thoughts in one rewrite.");
  }
  report.Note(path, Plural(count, "thought") + (damaged == 0 ? ", all of them clean." : "."));
}

struct LineEndCount {
  long bare_line_feeds = 0;
};

// Reads at offsets, so the file position stays where it was.
LineEndCount CountBareLineFeeds(const File& file) {
  LineEndCount count;
  bool after_cr = false;
  std::vector<char> buffer(kChunk);
  for (std::int64_t offset = 0;;) {
    const std::size_t got = platform::ReadAt(file, buffer.data(), buffer.size(), offset, platform::FileKind::Text);
    if (got == 0) break;
    AddCarriageReturns(std::string_view(buffer.data(), got), after_cr, count.bare_line_feeds);
    offset += static_cast<std::int64_t>(got);
  }
  return count;
}

}  // namespace

std::string SettingControlProblem(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte >= 0x20) continue;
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

namespace {

void CheckConfig(const CollectionPaths& paths, const std::string& tool, Report& report) {
  const std::string& path = paths.config;
  platform::ProbedFile probed = platform::OpenIfPresent(path.c_str());
  const config::ConfigDecision decision = config::DecideConfig(
      {probed.size, probed.open_error, probed.holds_bytes, probed.found, probed.through_link, probed.single_name});
  switch (decision.step) {
    case config::ConfigDecision::Step::Read:
      break;
    case config::ConfigDecision::Step::WriteDefaultsThenRead:
      if (probed.found == platform::Found::Missing && ::access(paths.directory.c_str(), W_OK) != 0) {
        report.Problem(path, ErrorText(ENOENT) + "; quipwell cannot write the default file, as the directory " +
                                 QuoteName(paths.directory) +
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
        int error = 0;
        if (::lstat(path.c_str(), &named) != 0) {
          error = errno;
        } else if (S_ISLNK(named.st_mode)) {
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
  const File file = std::move(probed.file);

  int lines = 0;
  bool line_feed_in_setting = false;
  std::vector<std::string> controls;
  try {
    config::LineReader reader(file);
    for (; lines < kSettingLines && !reader.AtEnd(); ++lines) {
      const std::string line = reader.ReadLine();
      if (line.find('\n') != std::string::npos) line_feed_in_setting = true;
      std::string without_line_feeds = line;
      std::erase(without_line_feeds, '\n');
      if (const std::string problem = SettingControlProblem(without_line_feeds); !problem.empty()) {
        controls.push_back("setting " + std::to_string(lines + 1) + " holds " + problem);
      }
    }
  } catch (const FatalFailure& failure) {
    report.Problem(path, "quipwell stops with " + Quoted(FailureMessage(failure.failure)) + " while reading it.");
    return;
  }
  const long bare = CountBareLineFeeds(file).bare_line_feeds;
  const std::string unix_ends = Plural(bare, "line") + (bare == 1 ? " of it ends" : " of it end") +
                                " in a line feed without a carriage return, which quipwell does not take as a line "
                                "end";
  const std::string fix = "To fix: " + tool + " fix-config (it makes every line end CR LF and keeps every other byte).";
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
  for (const std::string& control : controls) {
    report.Problem(path, control + ": quipwell copies it into the menu file, where it is a control code that "
                                   "reaches the callers' terminals. To fix: " + tool + " config edit.");
  }
}

void CheckMenu(const CollectionPaths& paths, Report& report) {
  const std::string& path = paths.menu;
  const bool directory_writable = ::access(paths.directory.c_str(), W_OK) == 0;
  struct stat info {};
  const bool exists = ::lstat(path.c_str(), &info) == 0;
  if (!exists && errno != ENOENT) {
    report.Problem(path, ErrorText(errno));
    return;
  }
  using Step = platform::FreshFileDecision::Step;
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
                                 QuoteName(paths.directory) + " is not writable.");
      } else {
        report.Note(path, ErrorText(ENOENT) + "; quipwell writes it on its next normal run.");
      }
      return;
    case Step::DeleteThenCreate:
      if (!directory_writable) {
        report.Problem(path, "quipwell cannot delete it to write a new one: the directory " +
                                 QuoteName(paths.directory) + " is not writable.");
      } else if (S_ISLNK(info.st_mode)) {
        report.Note(path, "a symbolic link: quipwell removes it and writes its menu in its place, never where it "
                          "points.");
      }
      return;
    case Step::WriteInPlace:
      if (::access(path.c_str(), W_OK) != 0) report.Problem(path, ErrorText(errno) + "; quipwell cannot write it.");
      return;
  }
}

// Where there is no lock file and the running user may not create one,
// this user's writers lock the data file itself: every user who may read
// it can then take a read lock on it and hold them all up.
void CheckLockOnDataFile(const CollectionPaths& paths, const std::string& lock_path, Report& report) {
  const auto slash = lock_path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : lock_path.substr(0, slash);
  if (::faccessat(AT_FDCWD, directory.c_str(), W_OK, AT_EACCESS) == 0 || errno != EACCES) return;
  struct stat data {};
  if (::stat(paths.data.c_str(), &data) != 0 || !S_ISREG(data.st_mode)) return;
  const bool others_read = (data.st_mode & S_IROTH) != 0;
  const bool group_only_reads = (data.st_mode & S_IRGRP) != 0 && (data.st_mode & S_IWGRP) == 0;
  if (!others_read && !group_only_reads) return;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(data.st_mode & 07777));
  report.Problem(paths.data,
                 "carries the writers' lock itself: there is no " + std::string(platform::kLockFileName) +
                     " and you may not create one, as the directory " + QuoteName(directory) +
                     " is not writable for you. With mode " + mode + " " +
                     (others_read ? "every user" : "every member of its group") +
                     " who may read it can lock it and hold up every import, removal and ADD save. To mend it, let "
                     "the board's writers create the lock file: give them a common group that may write a setgid "
                     "directory (see the README), or have the directory's owner make it for them: install -m 0660 "
                     "-g GROUP /dev/null " + ShellQuote(lock_path));
}

std::string KindOfEntry(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "a device";
}

// The writers' lock file. Something other than a regular file at its name
// is judged by what the lock code itself makes of it, asked without
// waiting; one that others may open could be locked by them, holding up
// every writer; and where there is none and the running user may not make
// one, the data file carries the lock, which its readers can then hold.
void CheckLockFile(const CollectionPaths& paths, Report& report) {
  struct stat named {};
  const bool data_is_link = ::lstat(paths.data.c_str(), &named) == 0 && S_ISLNK(named.st_mode);
  const std::string path = platform::LockFilePath(paths.data, data_is_link);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) CheckLockOnDataFile(paths, path, report);
    return;
  }
  if (!S_ISREG(info.st_mode)) {
    const platform::LockWait at_once{.limit = std::chrono::milliseconds(0)};
    std::vector<std::string> endings;
    try {
      const platform::WriterLock save =
          platform::TakeWriterLock(platform::LockPurpose::Collection, paths.data.c_str(), at_once);
    } catch (const FatalFailure& failure) {
      // quipdat's own writers say it in their words, naming the lock file.
      std::string text = FailureText(failure);
      try {
        const platform::WriterLock change = LockCollection(paths.data, platform::LockPurpose::Collection, true);
      } catch (const CollectionRefusal& refusal) {
        text = QuoteName(refusal.file) + ": " + refusal.text;
      } catch (const FatalFailure&) {
      }
      endings.push_back("quipdat's import, add, remove and the other changes stop with " + Quoted(text) +
                        ", and an ADD save with " + Quoted(FailureMessage(failure.failure)));
    }
    try {
      const platform::WriterLock turn =
          platform::TakeWriterLock(platform::LockPurpose::Menu, paths.menu.c_str(), at_once);
      if (turn.without_lock()) {
        endings.push_back("normal runs go on without taking turns, so two started at once can spoil each other's "
                          "menu");
      }
    } catch (const FatalFailure& failure) {
      endings.push_back("normal runs stop with " + Quoted(FailureMessage(failure.failure)));
    }
    if (endings.empty()) {
      report.Note(path, KindOfEntry(info.st_mode) + ", not a regular file; the writers lock it all the same. While "
                        "no writer is at work it may be removed, and the next writer makes a regular one.");
      return;
    }
    std::string text = KindOfEntry(info.st_mode) + ", not a regular file: no writer can take the lock there, so ";
    for (std::size_t i = 0; i < endings.size(); ++i) text += (i > 0 ? "; " : "") + endings[i];
    report.Problem(path, text + ". Remove it while no writer is at work; the next writer makes it anew.");
  } else if ((info.st_mode & 0007) != 0) {
    report.Problem(path, "others may open it, and any of them could lock it and hold up every normal run, import, "
                         "removal and ADD save. To fix: chmod o-rwx " + ShellQuote(path));
  } else if (File lock(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
             !lock.is_open()) {
    report.Problem(path, "you cannot open it (" + ErrorText(errno) +
                             "): your imports, removals and ADD saves stop there, and your normal runs take turns "
                             "only with others who cannot open it either (on QUIPWELL.DAT), not with the rest. "
                             "Give the board's writers one group that may read and write it (chgrp GROUP " +
                             ShellQuote(path) + "; chmod 0660 " + ShellQuote(path) + ").");
  }
}

// Temporary files of rewrites, beside the data file (beside its target).
// One is a stray, left by a rewrite that was cut off, only when no rewrite
// can be running: when the collection's lock is free at this moment.
void CheckStrays(const CollectionPaths& paths, bool all, Report& report) {
  const std::string target = DataTarget(paths);
  const std::string prefix = TemporaryPrefix(target);
  const auto slash = prefix.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : prefix.substr(0, slash);
  const std::string base = prefix.substr(slash + 1);
  std::vector<std::string> found;
  if (DIR* listing = ::opendir(directory.c_str())) {
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name.size() == base.size() + kTemporaryRandomLength && name.starts_with(base)) {
        found.push_back(directory + "/" + std::string(name));
      }
    }
    ::closedir(listing);
  }
  if (found.empty()) return;

  if (CollectionLockedNow(paths) == true) {
    report.Note(paths.data, "a rewrite is under way now (the collection is locked); " +
                                Plural(static_cast<std::int64_t>(found.size()), "temporary file") + " beside it " +
                                (found.size() == 1 ? "is" : "are") + " its work.");
    return;
  }
  std::size_t shown = 0;
  for (const std::string& stray : found) {
    if (shown++ == kReportsOfAKind && !all) {
      report.Problem(stray, MoreOfTheKind(static_cast<std::int64_t>(found.size()) - kReportsOfAKind));
      break;
    }
    struct stat info {};
    const std::int64_t bytes = ::stat(stray.c_str(), &info) == 0 ? info.st_size : 0;
    report.Problem(stray, "a temporary file (" + Plural(bytes, "byte") +
                              ") left by a rewrite that was cut off; nothing uses it. To remove it: rm -- " +
                              ShellQuote(stray));
  }
}

}  // namespace

std::string ShellQuote(std::string_view text) {
  // What a terminal would act on never goes out as itself, quoted or not.
  if (std::string escaped = QuoteName(text); escaped != text) return escaped;
  const bool plain = !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                             "0123456789_./+-:,@%=") == std::string_view::npos;
  if (plain) return std::string(text);
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::vector<Finding> CheckConfigFile(const CollectionPaths& paths) {
  Report report;
  CheckConfig(paths, paths.directory == "." ? "quipdat" : "quipdat -d " + ShellQuote(paths.directory), report);
  return std::move(report.findings);
}

std::vector<Finding> CheckCollection(const CollectionPaths& paths, bool all) {
  const std::string tool = paths.directory == "." ? "quipdat" : "quipdat -d " + ShellQuote(paths.directory);
  Report report;
  if (::faccessat(AT_FDCWD, paths.directory.c_str(), X_OK, AT_EACCESS) != 0 && errno == EACCES) {
    // No file of the board can be reached. What a run started there meets
    // first is the configuration; the collection itself may well be sound.
    CheckConfig(paths, tool, report);
    report.Note(paths.data, "not looked at: the directory is not searchable for you, so neither quipwell nor "
                            "quipdat can reach it (it may well be sound).");
    for (Finding& finding : ForeseeAccess(paths)) report.findings.push_back(std::move(finding));
    return std::move(report.findings);
  }
  CheckData(paths, tool, all, report);
  CheckStrays(paths, all, report);
  CheckConfig(paths, tool, report);
  CheckMenu(paths, report);
  CheckLockFile(paths, report);
  // Last, what the running user in particular could not do here.
  for (Finding& finding : ForeseeAccess(paths)) report.findings.push_back(std::move(finding));
  return std::move(report.findings);
}

std::string AddCarriageReturns(std::string_view chunk, bool& after_cr, long& fixed) {
  std::string out;
  out.reserve(chunk.size() + chunk.size() / 16);
  for (const char c : chunk) {
    if (c == '\n' && !after_cr) {
      out += '\r';
      ++fixed;
    }
    out += c;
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
      !platform::LinkTrusted(path.c_str(), named.st_uid)) {
    throw CollectionRefusal{path, "a symbolic link that neither you nor the directory's owner owns; not followed"};
  }
  const int fd = platform::OpenNoStrangeLink(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) platform::FailWithErrno(errno, platform::FileOp::OpenRead, platform::FileKind::Text, path.c_str());
  File file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) throw CollectionRefusal{path, "not a regular file"};
  FixConfigOutcome outcome;
  if (CountBareLineFeeds(file).bare_line_feeds == 0) return outcome;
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

}  // namespace quipwell::keeper
