#include "quipdat/commands.h"

#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "menu/menu_writer.h"
#include "platform/cp437.h"
#include "platform/failure.h"
#include "platform/file.h"
#include "platform/file_size.h"
#include "platform/name_walk.h"
#include "platform/writers_lock.h"
#include "keeper/check.h"
#include "quipdat/command_line.h"
#include "keeper/collection.h"
#include "keeper/line_source.h"
#include "keeper/quoting.h"
#include "keeper/record_scan.h"
#include "keeper/text_format.h"

#ifndef QUIPWELL_VERSION
#define QUIPWELL_VERSION "unknown"
#endif

namespace quipwell::quipdat {

using platform::File;

void Out(std::string_view text) { WriteOut(text); }

void Diagnostic(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void Warning(const std::string& file, const std::string& text) {
  if (!text.empty()) Error("warning: " + QuoteName(file) + ": " + text);
}

std::string Refused(const CollectionRefusal& refusal, std::string_view not_done) {
  std::string text = QuoteName(refusal.file) + ": " + refusal.text;
  if (!not_done.empty()) text += "; " + std::string(not_done);
  return text;
}

// A file of the collection opened for reading under the rule for links,
// or nullopt after saying why not and what was therefore `not_done`.
// `missing_hint` follows the message of a file that is not there.
std::optional<File> OpenCollectionFile(const std::string& path, std::string_view missing_hint,
                                       std::string_view not_done) {
  bool is_link = false;
  const int fd = platform::OpenNoStrangeLink(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, &is_link);
  if (fd < 0) {
    const int error = errno;
    if (is_link && error == EACCES) {
      FileError(path, "a symbolic link that neither you nor the directory's owner owns; not followed", not_done);
      return std::nullopt;
    }
    std::string what(not_done);
    if (error == ENOENT && !missing_hint.empty()) {
      what += std::string(what.empty() ? "" : "; ") + std::string(missing_hint);
    }
    SystemError(path, error, what);
    return std::nullopt;
  }
  File file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    SystemError(path, errno, not_done);
    return std::nullopt;
  }
  if (S_ISDIR(info.st_mode)) {
    SystemError(path, EISDIR, not_done);
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode)) {
    FileError(path, "not a regular file", not_done);
    return std::nullopt;
  }
  return file;
}

std::optional<File> OpenData(const CollectionPaths& paths, std::string_view not_done) {
  return OpenCollectionFile(paths.data, "add thoughts with: quipdat import FILE", not_done);
}

std::vector<ThoughtRange> NumberOperands(const Options& options) {
  std::string why;
  std::optional<std::vector<ThoughtRange>> ranges =
      ParseThoughtRanges({options.operands.begin() + 1, options.operands.end()}, why);
  if (!ranges) throw UsageError{why};
  return std::move(*ranges);
}

bool AllThere(const std::vector<ThoughtRange>& ranges, std::int64_t count, const CollectionPaths& paths) {
  if (const std::optional<std::string> missing = FirstBeyond(ranges, count)) {
    Error(NoSuchThought(*missing, QuoteName(paths.data), count));
    return false;
  }
  return true;
}

namespace {

constexpr int kDefaultWidth = 80;

Options ParseOptions(int argc, char** argv) {
  enum { kWrap = 256, kRaw, kVersion, kStrict, kDryRun, kAllowDuplicates, kWait, kAll };
  static const option kLongOptions[] = {
      {"dir", required_argument, nullptr, 'd'},
      {"wrap", optional_argument, nullptr, kWrap},
      {"raw", no_argument, nullptr, kRaw},
      {"strict", no_argument, nullptr, kStrict},
      {"dry-run", no_argument, nullptr, kDryRun},
      {"all", no_argument, nullptr, kAll},
      {"allow-duplicates", no_argument, nullptr, kAllowDuplicates},
      {"ignore-case", no_argument, nullptr, 'i'},
      {"fixed-strings", no_argument, nullptr, 'F'},
      {"numbers", no_argument, nullptr, 'n'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},
      {"wait", required_argument, nullptr, kWait},
      {nullptr, 0, nullptr, 0},
  };
  // Long options by their whole names only: getopt would take any
  // unambiguous prefix ("--wa" for --wait), and a name that a later option
  // shares would change what an old command line means. This scan walks
  // the arguments as getopt does and refuses what is not a name in full.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.starts_with("--")) {
      const std::string_view name = arg.substr(2, arg.find('=') == std::string_view::npos ? std::string_view::npos
                                                                                          : arg.find('=') - 2);
      const option* known = nullptr;
      for (const option* o = kLongOptions; o->name != nullptr; ++o) {
        if (name == o->name) known = o;
      }
      if (known == nullptr) throw UsageError{"unknown option '--" + std::string(name) + "'"};
      const bool has_value = arg.find('=') != std::string_view::npos;
      if (known->has_arg == no_argument && has_value) {
        throw UsageError{"option '--" + std::string(name) + "' takes no argument"};
      }
      if (known->has_arg == required_argument && !has_value) ++i;
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A cluster of short options; -d takes the rest, or the next argument.
      const auto d = arg.find('d', 1);
      if (d == arg.size() - 1) ++i;
    }
  }
  Options options;
  opterr = 0;
  optind = 0;  // a full new scan, also when called more than once
  for (int c; (c = ::getopt_long(argc, argv, ":d:hiFn", kLongOptions, nullptr)) != -1;) {
    switch (c) {
      case 'd':
        options.directory = optarg;
        break;
      case kWrap:
        options.wrap = true;
        if (optarg != nullptr) {
          std::string why;
          const std::string_view width = optarg;
          const std::optional<ThoughtRange> value = ParseThoughtRange(width, why);
          if (!value || value->first != value->last || value->last > store::kLineLength ||
              width.find('-') != std::string_view::npos) {
            throw UsageError{"--wrap takes a width from 1 to " + std::to_string(store::kLineLength) + ", not '" +
                             std::string(width) + "'"};
          }
          options.wrap_width = static_cast<int>(value->first);
        }
        break;
      case kRaw:
        options.raw = true;
        break;
      case kStrict:
        options.strict = true;
        break;
      case kAll:
        options.all = true;
        break;
      case kDryRun:
        options.dry_run = true;
        break;
      case kAllowDuplicates:
        options.allow_duplicates = true;
        break;
      case 'i':
        options.ignore_case = true;
        break;
      case 'F':
        options.fixed = true;
        break;
      case 'n':
        options.numbers_only = true;
        break;
      case 'h':
        options.help = true;
        break;
      case kVersion:
        options.version = true;
        break;
      case kWait: {
        const std::string_view text = optarg;
        long seconds = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        if (text.empty() || error != std::errc() || end != text.data() + text.size() || seconds < 0 ||
            seconds > 24L * 3600 * 365) {
          throw UsageError{"--wait takes a number of seconds (0 or more)"};
        }
        options.wait_seconds = seconds;
        break;
      }
      case ':':
        throw UsageError{"option '" + std::string(argv[optind - 1]) + "' needs an argument"};
      default:
        throw UsageError{optopt != 0 ? "unknown option '-" + std::string(1, static_cast<char>(optopt)) + "'"
                                     : "unknown option '" + std::string(argv[optind - 1]) + "'"};
    }
  }
  for (int i = optind; i < argc; ++i) options.operands.emplace_back(argv[i]);
  return options;
}

// Options that belong to some commands only; given to another, they are a
// usage error rather than silently ignored.
void CheckOptionsBelong(const Options& options, std::string_view command) {
  struct Owned {
    bool given;
    std::string_view option;
    std::initializer_list<std::string_view> commands;
    std::string_view owners;
  };
  const Owned owned[] = {
      {options.wrap, "--wrap", {"import", "add", "replace", "edit"}, "import, add, replace and edit"},
      {options.raw, "--raw", {"import", "replace", "edit"}, "import, replace and edit"},
      {options.strict, "--strict", {"import", "add", "replace", "edit"}, "import, add, replace and edit"},
      {options.dry_run, "--dry-run", {"import", "remove", "dedupe"}, "import, remove and dedupe"},
      {options.all, "--all", {"check"}, "check"},
      {options.allow_duplicates, "--allow-duplicates", {"import", "add"}, "import and add"},
      {options.ignore_case, "-i", {"find"}, "find"},
      {options.fixed, "-F", {"find"}, "find"},
      {options.numbers_only, "-n", {"find"}, "find"},
  };
  for (const Owned& o : owned) {
    if (o.given && std::find(o.commands.begin(), o.commands.end(), command) == o.commands.end()) {
      throw UsageError{std::string(o.option) + " belongs to " + std::string(o.owners) + " only"};
    }
  }
}

// ---------------------------------------------------------------- export

// A write of the exported text that failed, with its errno.
struct OutputFailed {
  int error;
};

// Text gathered into large writes to one file.
class BufferedWriter {
 public:
  explicit BufferedWriter(const File& file) : file_(file) {}
  void Add(std::string_view text) {
    if (buffer_.empty() && text.size() >= kFlushBytes) {
      // A large block goes out as it is.
      Write(text);
      return;
    }
    buffer_ += text;
    if (buffer_.size() >= kFlushBytes) Flush();
  }
  void Flush() {
    Write(buffer_);
    buffer_.clear();
  }

 private:
  void Write(std::string_view text) {
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t put = ::write(file_.fd(), text.data() + done, text.size() - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) throw OutputFailed{put < 0 ? errno : ENOSPC};
      done += static_cast<std::size_t>(put);
    }
  }
  static constexpr std::size_t kFlushBytes = 64 * 1024;
  const File& file_;
  std::string buffer_;
};

// The first symbolic link on the way from `name` to the file it refers to
// (the links at the name, one after another) that may not be followed: one
// that belongs neither to the running user nor to the owner of the
// directory holding it. A link planted in a shared directory must not
// decide which file is replaced.
std::optional<std::string> StrangeLinkAt(const std::string& name) {
  std::string path = name;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0 || !S_ISLNK(entry.st_mode)) return std::nullopt;
    if (!platform::LinkTrusted(path.c_str())) return path;
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    const auto slash = path.rfind('/');
    path = target.starts_with('/') || slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
  }
  return std::nullopt;  // a loop: the open says so
}

int Export(const Options& options, const CollectionPaths& paths) {
  if (options.operands.size() == 2) {
    // "export 5" is most likely meant as "show 5"; a file of that name is
    // still written when asked for as ./5.
    std::string why;
    if (ParseThoughtRange(options.operands[1], why)) {
      throw UsageError{"'" + options.operands[1] + "' looks like a thought number, but export writes every thought; " +
                       "write ./" + options.operands[1] + " for a file of that name"};
    }
  }
  std::optional<File> data = OpenData(paths, "nothing exported");
  if (!data) return kExitProblem;

  const bool to_file = options.operands.size() == 2 && options.operands[1] != "-";
  const std::string label = to_file ? options.operands[1] : "standard output";
  const std::string as_it_was = "nothing exported; " + QuoteName(label) + " is as it was";
  // Every thought as text, through `write`.
  const auto emit = [&](const std::function<void(std::string_view)>& write) {
    ExportForms(*data, paths.data, write, [](std::int64_t n, const char* bytes) {
      store::ThoughtRecord record;
      std::memcpy(record.bytes.data(), bytes, store::kRecordSize);
      const std::vector<std::string> problems = RecordProblems(record);
      if (problems.empty()) return;
      // Import drops blank lines before a thought's text and refuses control bytes.
      const bool blank_first = problems.size() == 1 && store::LineText(record, 1).empty();
      Error("thought " + std::to_string(n) + ": " + problems.front() +
            (blank_first ? "; importing it again drops the blank lines before its text"
                         : "; importing it again refuses it"));
    });
  };

  if (to_file) {
    if (const std::optional<std::string> link = StrangeLinkAt(label)) {
      FileError(*link, "a symbolic link that neither you nor the directory's owner owns; not followed",
                "nothing exported");
      return kExitProblem;
    }
  }
  struct stat target {};
  const bool exists = to_file && ::stat(label.c_str(), &target) == 0;
  if (to_file && !exists && errno != ENOENT) {
    SystemError(label, errno, "nothing exported");
    return kExitProblem;
  }
  if (exists) {
    struct stat source {};
    if (::fstat(data->fd(), &source) == 0 && target.st_dev == source.st_dev && target.st_ino == source.st_ino) {
      FileError(label, "is the data file itself", "export to another file");
      return kExitProblem;
    }
    // Nor any other file of the board: quipwell stops on a configuration
    // that is text, and writers would no longer meet on a lock file that
    // was replaced.
    const std::pair<std::string, const char*> board[] = {
        {paths.config, "the board's configuration file"},
        {paths.menu, "the board's menu file"},
        {platform::LockFilePath(paths.data, false), "the collection's lock file"},
        {platform::LockFilePath(paths.data, true), "the collection's lock file"},
    };
    for (const auto& [name, what] : board) {
      struct stat info {};
      if (::stat(name.c_str(), &info) == 0 && target.st_dev == info.st_dev && target.st_ino == info.st_ino) {
        FileError(label, std::string("is ") + what, "export to another file");
        return kExitProblem;
      }
    }
    if (S_ISDIR(target.st_mode)) {
      SystemError(label, EISDIR, "nothing exported");
      return kExitProblem;
    }
  }

  const bool replace = to_file && (!exists || S_ISREG(target.st_mode));
  try {
    if (!to_file) {
      // Standard output is checked once for every command, at the end.
      emit([](std::string_view text) { Out(text); });
    } else if (replace) {
      // A new file, renamed over the old one once it is whole: a full disk
      // or a signal leaves the old backup as it was.
      std::optional<File> old;
      if (exists) old.emplace(::open(label.c_str(), O_PATH | O_CLOEXEC));
      const ReplaceOutcome outcome =
          ReplaceFile(label, old && old->is_open() ? &*old : nullptr, [&](const File& replacement) {
            BufferedWriter writer(replacement);
            emit([&](std::string_view text) { writer.Add(text); });
            writer.Flush();
          });
      Warning(label, outcome.warning);
    } else {
      // A FIFO or a device takes the text as it comes, under the rule for
      // links: never a block device, no device through another's link.
      const platform::NameWalk walk = platform::WalkName(label.c_str());
      if (const std::string refused = platform::RefusalText(walk, O_WRONLY); !refused.empty()) {
        FileError(label, refused, "nothing exported");
        return kExitProblem;
      }
      File out(platform::OpenWalked(walk, O_WRONLY | O_NOCTTY));
      if (!out.is_open()) {
        SystemError(label, errno, "nothing exported");
        return kExitProblem;
      }
      BufferedWriter writer(out);
      emit([&](std::string_view text) { writer.Add(text); });
      writer.Flush();
    }
  } catch (const OutputFailed& failed) {
    SystemError(label, failed.error, replace ? as_it_was : "the export is incomplete");
    return kExitProblem;
  } catch (const CollectionRefusal& refusal) {
    Error(Refused(refusal, replace ? as_it_was : "the export is incomplete"));
    return kExitProblem;
  } catch (const FatalFailure& failure) {
    SystemError(replace ? label : paths.data, failure, replace ? as_it_was : "");
    return kExitProblem;
  }
  return kExitOk;
}

// ---------------------------------------------------------------- list, show, count

}  // namespace

int TerminalWidth() {
  winsize size {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultWidth;
}

ListFormat::ListFormat(std::int64_t count)
    : digits_(static_cast<int>(std::to_string(count).size())), room_(std::max(0, TerminalWidth() - digits_ - 2)) {}

void ListFormat::Append(std::string& out, std::int64_t n, const char* record) const {
  char line[kMaxBytes + kReadSlack];
  const char* end = Write(line, n, record);
  out.append(line, static_cast<std::size_t>(end - line));
}

char* ListFormat::Write(char* w, std::int64_t n, const char* record) const {
  // The number right-aligned in the width of the largest, then two blanks.
  char number[24];
  char* start = number + sizeof number;
  for (std::int64_t rest = n; rest > 0 || start == number + sizeof number; rest /= 10) {
    *--start = static_cast<char>('0' + rest % 10);
  }
  const auto length = static_cast<int>(number + sizeof number - start);
  for (int i = length; i < digits_; ++i) *w++ = ' ';
  std::memcpy(w, start, static_cast<std::size_t>(length));
  w += length;
  // The first line as the menu stores it, without blanks around it, cut
  // to the room left; blanks (and zero bytes, shown as blanks) at the end
  // of what is left are dropped too.
  std::size_t begin = 0;
  while (begin < store::kLineLength && record[begin] == ' ') ++begin;
  std::size_t end = begin + SpacesTrimmedLength(record + begin, store::kLineLength - begin);
  end = std::min(end, begin + static_cast<std::size_t>(room_));
  while (end > begin && (record[end - 1] == ' ' || record[end - 1] == '\0')) --end;
  if (begin != end) {
    *w++ = ' ';
    *w++ = ' ';
    w = WriteCp437AsUtf8(w, record + begin, end - begin);
  }
  *w++ = '\n';
  return w;
}

namespace {

int List(const Options&, const CollectionPaths& paths) {
  std::optional<File> data = OpenData(paths);
  if (!data) return kExitProblem;
  RecordScan scan(*data, paths.data);
  const ListFormat format(scan.count());
  // Written in blocks of 128 KiB or a little more.
  constexpr std::size_t kBlock = 128 * 1024;
  std::vector<char> block(kBlock + ListFormat::kMaxBytes + kReadSlack);
  char* const begin = block.data();
  char* w = begin;
  std::int64_t n = 0;
  while (const char* record = scan.Next(n)) {
    w = format.Write(w, n, record);
    if (static_cast<std::size_t>(w - begin) >= kBlock) {
      Out(std::string_view(begin, static_cast<std::size_t>(w - begin)));
      w = begin;
    }
  }
  Out(std::string_view(begin, static_cast<std::size_t>(w - begin)));
  return kExitOk;
}

int Count(const Options&, const CollectionPaths& paths) {
  std::optional<File> data = OpenData(paths);
  if (!data) return kExitProblem;
  Out(std::to_string(FileBytes(*data) / store::kRecordSize) + "\n");
  return kExitOk;
}

// The menu file with every code page 437 byte as its glyph (the heart code
// as ♥) and CR LF as the line end of this system: what the last normal run
// wrote, readable in a UTF-8 terminal.
int Menu(const Options&, const CollectionPaths& paths) {
  // Not fopen: a FIFO in the menu's place must not hold the command.
  std::optional<File> opened = OpenCollectionFile(paths.menu, "a normal run of quipwell writes it", "");
  if (!opened) return kExitProblem;
  ::fcntl(opened->fd(), F_SETFL, 0);
  std::FILE* menu = ::fdopen(opened->fd(), "rb");
  if (menu == nullptr) {
    SystemError(paths.menu, errno);
    return kExitProblem;
  }
  static_cast<void>(opened->Release());
  std::string line;
  for (int c = std::fgetc(menu); c != EOF; c = std::fgetc(menu)) {
    if (c == '\n' && !line.empty() && line.back() == '\r') {
      line.pop_back();
      Out(platform::Cp437ToUtf8(line) + "\n");
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  const int error = errno;
  const bool failed = std::ferror(menu) != 0;
  std::fclose(menu);
  if (!line.empty()) Out(platform::Cp437ToUtf8(line) + "\n");
  if (failed) {
    SystemError(paths.menu, error, "the menu is shown only in part");
    return kExitProblem;
  }
  return kExitOk;
}

// ---------------------------------------------------------------- check, fix-config

int PrintFindings(const std::vector<Finding>& findings) {
  int problems = 0;
  for (const Finding& finding : findings) {
    Out(QuoteName(finding.file) + (finding.problem ? ": problem: " : ": ") + finding.text + "\n");
    if (finding.problem) ++problems;
  }
  return problems;
}

int Check(const Options& options, const CollectionPaths& paths) {
  const int problems = PrintFindings(CheckCollection(paths, options.all));
  Out(problems == 0 ? "No problems found.\n" : Plural(problems, "problem") + " found.\n");
  return problems == 0 ? kExitOk : kExitProblem;
}

int FixConfig(const Options&, const CollectionPaths& paths) {
  struct stat info {};
  const bool present = ::stat(paths.config.c_str(), &info) == 0;
  const int error = errno;
  if (!present || (S_ISREG(info.st_mode) && info.st_size == 0)) {
    // Nothing to fix in place: say what quipwell makes of the name.
    bool problem = false;
    for (const Finding& finding : CheckConfigFile(paths)) {
      if (!finding.problem) continue;
      problem = true;
      FileError(paths.config, finding.text.substr(0, finding.text.find_last_not_of('.') + 1), "the file is unchanged");
    }
    if (problem) return kExitProblem;
    if (present) {
      Out(QuoteName(paths.config) + ": empty; nothing to fix, and quipwell writes the default file into it on its next "
                                    "run.\n");
      return kExitOk;
    }
    SystemError(paths.config, error,
                error == ENOENT ? "quipwell writes the default file on its next run" : "the file is unchanged");
    return kExitProblem;
  }
  if (!S_ISREG(info.st_mode)) {
    FileError(paths.config, "not a regular file", "the file is unchanged");
    return kExitProblem;
  }
  long fixed = 0;
  std::string warning;
  try {
    const FixConfigOutcome outcome = FixConfigLineEnds(paths);
    fixed = outcome.changed;
    warning = outcome.warning;
  } catch (const CollectionRefusal& refusal) {
    Error(Refused(refusal, "the file is unchanged"));
    return kExitProblem;
  } catch (const FatalFailure& failure) {
    SystemError(paths.config, failure, "the file is unchanged");
    return kExitProblem;
  }
  Warning(paths.config, warning);
  Out(fixed == 0 ? QuoteName(paths.config) + ": every line already ends in CR LF; nothing to do.\n"
                 : QuoteName(paths.config) + ": " + Plural(fixed, "line end") + " changed to CR LF.\n");
  std::vector<Finding> remaining;
  for (Finding& finding : CheckCollection(paths)) {
    if (finding.problem && finding.file == paths.config) remaining.push_back(std::move(finding));
  }
  return PrintFindings(remaining) == 0 ? kExitOk : kExitProblem;
}

// ---------------------------------------------------------------- the commands

constexpr std::size_t kAnyNumber = static_cast<std::size_t>(-1);

// One command: how the usage shows it, how many operands it takes after the
// command word (checked here, once, for every command) and what it does.
struct CommandSpec {
  std::string_view name;
  std::string_view synopsis;     // the operands as the usage shows them
  std::size_t min_operands;
  std::size_t max_operands;      // kAnyNumber: no limit
  std::string_view needs;        // after "NAME needs " when there are too few
  std::string_view takes;        // after "NAME takes " when there are too many
  std::string_view description;  // one line of the usage
  int (*run)(const Options&, const CollectionPaths&);
};

constexpr CommandSpec kCommands[] = {
    {"import", "[OPTION...] FILE...", 1, kAnyNumber, "at least one FILE ('-' for standard input)", "",
     "add the thoughts of text files", Import},
    {"export", "[FILE]", 0, 1, "", "at most one FILE", "write every thought as text", Export},
    {"list", "", 0, 0, "", "no argument", "the number and first line of every thought", List},
    {"show", "N|A-B...", 1, kAnyNumber, "a thought number (N or A-B)", "", "thoughts as the menu shows them", Show},
    {"find", "[-i] [-F] [-n] PATTERN", 1, 1, "one PATTERN (put '--' before one that begins with '-')",
     "one PATTERN (put '--' before one that begins with '-')", "the thoughts that match a pattern", Find},
    {"count", "", 0, 0, "", "no argument", "the number of thoughts", Count},
    {"menu", "", 0, 0, "", "no argument", "QUIPWELL.MNU as the host shows it", Menu},
    {"remove", "N|A-B...", 1, kAnyNumber, "a thought number (N or A-B)", "", "remove thoughts", Remove},
    {"check", "", 0, 0, "", "no argument", "look for problems in the three files", Check},
    {"fix-config", "", 0, 0, "", "no argument", "end every line of QUIPWELL.CFG in CR LF", FixConfig},
    {"dedupe", "", 0, 0, "", "no argument", "remove the thoughts that repeat an earlier one", Dedupe},
    {"add", "LINE...", 1, kAnyNumber, "the thought's lines as arguments", "", "add a thought given on the command line",
     Add},
    {"replace", "N FILE", 2, 2, "a thought number and a FILE ('-' for standard input)",
     "a thought number and a FILE ('-' for standard input)", "put the thought of a text file in place of N", Replace},
    {"edit", "N", 1, 1, "one thought number", "one thought number", "edit thought N in your editor", Edit},
    {"config", "[edit]", 0, 1, "", "nothing, or 'edit'", "the settings of QUIPWELL.CFG, or edit them", Config},
};

std::string UsageText() {
  std::size_t width = 0;
  for (const CommandSpec& command : kCommands) {
    width = std::max(width, command.name.size() + 1 + command.synopsis.size());
  }
  std::string text =
      "Usage: quipdat [-d DIR] COMMAND [ARGUMENT...]\n"
      "Keeps the thought collection QUIPWELL.DAT of quipwell.\n"
      "\n"
      "Commands:\n";
  for (const CommandSpec& command : kCommands) {
    std::string left = "  " + std::string(command.name);
    if (!command.synopsis.empty()) left += " " + std::string(command.synopsis);
    left.resize(2 + width + 2, ' ');
    text += left + std::string(command.description) + "\n";
  }
  text +=
      "\n"
      "Options:\n"
      "  -d, --dir DIR       work in DIR instead of the current directory\n"
      "      --wait SECONDS  how long to wait for another program that is changing\n"
      "                      the collection (default 120)\n"
      "      --wrap[=N]      import, add: re-flow a thought that does not fit to N\n"
      "                      columns (40 without N)\n"
      "      --raw           import, replace, edit: the text is code page 437, not UTF-8\n"
      "      --strict        import: refuse typographic characters (curly quotes,\n"
      "                      dashes) instead of storing their ASCII forms\n"
      "      --dry-run       import, remove, dedupe: say what would change, change\n"
      "                      nothing\n"
      "      --all           check: every problem, none summed up after 20 of a kind\n"
      "      --allow-duplicates  import, add: add thoughts the collection holds already\n"
      "  -i, -F, -n          find: ignore case, fixed text, numbers only\n"
      "  -h, --help          show this help and end\n"
      "      --version       show the version and end\n"
      "\n"
      "A FILE of '-' is standard input for import and standard output for\n"
      "export. A text file holds one thought after another, with a line of only\n"
      "\"%\" between two thoughts. A thought has at most 9 lines of at most 70\n"
      "characters.\n"
      "\n"
      "Thought numbers are N or A-B, as many as wanted; put '--' before an\n"
      "argument that begins with '-'.\n"
      "\n"
      "Examples:\n"
      "  quipdat import --dry-run --wrap=70 new.txt\n"
      "  quipdat find -i 'toaster'\n"
      "  quipdat find -n -F 'lorem ipsum' | xargs -r quipdat remove\n"
      "  quipdat remove 3 7-9\n"
      "  quipdat show 1-3\n"
      "  quipdat dedupe --dry-run\n"
      "  quipdat add 'Socks vanish in pairs,' 'yet return alone.'\n"
      "  quipdat replace 12 fixed.txt\n"
      "  VISUAL='code --wait' quipdat edit 12\n"
      "  quipdat config edit\n"
      "\n"
      "Errors name the file and give the system's message for what went wrong.\n"
      "Exit status: 0 all is well, 1 a problem was found or a thought refused,\n"
      "2 wrong usage; find: 0 found, 1 none, 2 an error, as grep.\n";
  return text;
}

int Dispatch(const Options& options) {
  if (options.operands.empty()) throw UsageError{"no command given"};
  const std::string& command = options.operands.front();
  const CommandSpec* entry = nullptr;
  for (const CommandSpec& candidate : kCommands) {
    if (candidate.name == command) entry = &candidate;
  }
  if (entry == nullptr) throw UsageError{"unknown command '" + command + "'"};
  CheckOptionsBelong(options, command);
  const std::size_t given = options.operands.size() - 1;
  if (given < entry->min_operands) throw UsageError{command + " needs " + std::string(entry->needs)};
  if (given > entry->max_operands) throw UsageError{command + " takes " + std::string(entry->takes)};

  struct stat info {};
  if (::stat(options.directory.c_str(), &info) != 0) {
    // A current directory that may not be searched is still one, and what
    // that means for the board is for check to say.
    if (errno != EACCES || command != "check" || options.directory != ".") {
      SystemError(options.directory, errno);
      return kExitProblem;
    }
  } else if (!S_ISDIR(info.st_mode)) {
    FileError(options.directory, "not a directory");
    return kExitProblem;
  }
  const CollectionPaths paths = PathsIn(options.directory);
  const long limit = options.wait_seconds;
  SetLockWait(std::chrono::seconds(limit), [limit](const std::string& lock_path) {
    Error("waiting for " + QuoteName(lock_path) + ", which another program holds (for at most " + std::to_string(limit) +
          " s; --wait SECONDS sets how long)");
  });
  try {
    return entry->run(options, paths);
  } catch (const CollectionRefusal& refusal) {
    Error(Refused(refusal, "nothing changed"));
    return kExitProblem;
  } catch (const FatalFailure& failure) {
    SystemError(paths.data, failure);
    return kExitProblem;
  }
}

}  // namespace

int RunQuipdat(int argc, char** argv) {
  int status = kExitOk;
  std::string command;
  try {
    const Options options = ParseOptions(argc, argv);
    if (!options.operands.empty()) command = options.operands.front();
    if (options.help) {
      Out(UsageText());
    } else if (options.version) {
      Out("quipdat (Quipwell) " QUIPWELL_VERSION "\n");
    } else {
      status = Dispatch(options);
    }
  } catch (const UsageError& usage) {
    Error(usage.message);
    std::fputs("Try 'quipdat --help' for more information.\n", stderr);
    status = kExitUsage;
  }
  if (const int error = StandardOutputError(); error != 0) {
    if (ChangeMade()) {
      // The change stands; a status that says otherwise would make a
      // retry do it a second time.
      Error("warning: standard output: " + ErrorText(error) + "; the change was made, but this report of it is lost");
    } else {
      SystemError("standard output", error);
      // find's statuses are grep's: 1 means "none found", 2 an error.
      if (command == "find") {
        status = 2;
      } else if (status == kExitOk) {
        status = kExitProblem;
      }
    }
  }
  return status;
}

}  // namespace quipwell::quipdat
