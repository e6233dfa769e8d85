// quipdat's command line: the table of the commands and the options each
// takes, the parsing of the options against it, the usage text made from
// it, and the dispatch, which runs the command and turns the refusal or
// failure that ends one into the one message form and the exit status.
#include "quipdat/commands.h"

#include <getopt.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quipdat/command_line.h"
#include "quipdat/memory_report.h"

#ifndef QUIPWELL_VERSION
// Has to be a string literal, because the --version text is joined to it at compile time.
#define QUIPWELL_VERSION "unknown"
#endif

namespace quipwell::quipdat {

namespace {

// ---------------------------------------------------------------- the options

// One option: its long name, its one-letter form, and how the usage shows
// it. Which commands take it is said by the commands' entries below; an
// option no entry names is one that every command takes.
struct OptionSpec {
  std::string_view name;   // "--wrap"
  char letter;             // 'd' for -d, or 0
  int has_arg;             // getopt's no_argument, required_argument, optional_argument
  std::string_view value;  // " DIR", "[=N]": after the name in the usage
  std::string_view help;
};

enum : int { kWrap = 256, kNoWrap, kRaw, kVersion, kStrict, kDryRun, kAllowDuplicates, kWait, kAll };

constexpr OptionSpec kOptions[] = {
    {"--dir", 'd', required_argument, " DIR", "work in DIR instead of the current directory"},
    {"--wait", 0, required_argument, " SECONDS",
     "how long to wait for another program that is changing the collection (default 120)"},
    {"--dry-run", 0, no_argument, "", "say what would change, change nothing"},
    {"--wrap", 0, optional_argument, "[=N]",
     "re-flow a thought that does not fit to N columns (70 without N); import does so unless --no-wrap"},
    {"--no-wrap", 0, no_argument, "", "refuse a thought that does not fit instead of re-flowing it"},
    {"--raw", 0, no_argument, "", "the text is code page 437, not UTF-8"},
    {"--strict", 0, no_argument, "",
     "refuse typographic characters (curly quotes, dashes) instead of storing their ASCII forms"},
    {"--allow-duplicates", 0, no_argument, "", "add thoughts the collection holds already"},
    {"--all", 0, no_argument, "", "every report, none summed up after 20"},
    {"--ignore-case", 'i', no_argument, "", "ignore case"},
    {"--fixed-strings", 'F', no_argument, "", "the pattern is fixed text, not a regular expression"},
    {"--numbers", 'n', no_argument, "", "only the numbers of the thoughts found"},
    {"--help", 'h', no_argument, "", "show this help and end"},
    {"--version", 0, no_argument, "", "show the version and end"},
};

// ---------------------------------------------------------------- the commands

constexpr std::size_t kAnyNumber = static_cast<std::size_t>(-1);

// One command: how the usage shows it, the options it takes, how many
// operands it takes after the command word (checked here, once, for every
// command), what it does, and how a refusal or failure that ends it is said.
struct CommandSpec {
  std::string_view name;
  std::string_view options;      // its own options, by long name, separated by blanks
  std::string_view synopsis;     // the operands as the usage shows them
  std::size_t min_operands;
  std::size_t max_operands;      // kAnyNumber: no limit
  std::string_view needs;        // after "NAME needs " when there are too few
  std::string_view takes;        // after "NAME takes " when there are too many
  std::string_view description;  // one line of the usage
  std::string_view not_done;     // what a refusal or failure leaves undone
  int failure_status;
  CommandRun run;
};

constexpr int kFindError = 2;  // find's statuses are grep's

constexpr CommandSpec kCommands[] = {
    {"import", "--dry-run --wrap --no-wrap --raw --strict --allow-duplicates --all", "FILE...", 1, kAnyNumber,
     "at least one FILE ('-' for standard input)", "", "add the thoughts of text files", "nothing imported",
     kExitNothingImported, Import},
    {"export", "", "[FILE]", 0, 1, "", "at most one FILE", "write every thought as text", "nothing exported",
     kExitProblem, Export},
    {"list", "", "", 0, 0, "", "no argument", "the number and first line of every thought", "", kExitProblem, List},
    {"show", "", "N|A-B...", 1, kAnyNumber, "a thought number (N or A-B)", "", "thoughts as the menu shows them", "",
     kExitProblem, Show},
    {"find", "--ignore-case --fixed-strings --numbers", "PATTERN", 1, 1,
     "one PATTERN (put '--' before one that begins with '-')", "one PATTERN (put '--' before one that begins with '-')",
     "the thoughts that match a pattern", "", kFindError, Find},
    {"count", "", "", 0, 0, "", "no argument", "the number of thoughts", "", kExitProblem, Count},
    {"menu", "", "", 0, 0, "", "no argument", "QUIPWELL.MNU as the host shows it", "", kExitProblem, Menu},
    {"remove", "--dry-run", "N|A-B...", 1, kAnyNumber, "a thought number (N or A-B)", "", "remove thoughts",
     "nothing removed", kExitProblem, Remove},
    {"check", "--all", "", 0, 0, "", "no argument", "look for problems in the three files", "", kExitProblem, Check},
    {"fix-config", "", "", 0, 0, "", "no argument", "end every line of QUIPWELL.CFG in CR LF", "the file is unchanged",
     kExitProblem, FixConfig},
    {"fix-data", "", "", 0, 0, "", "no argument", "cut a partial thought off the end of QUIPWELL.DAT",
     "the file is unchanged", kExitProblem, FixData},
    {"dedupe", "--dry-run", "", 0, 0, "", "no argument", "remove the thoughts that repeat an earlier one",
     "nothing removed", kExitProblem, Dedupe},
    {"add", "--wrap --strict --allow-duplicates", "LINE...", 1, kAnyNumber, "the thought's lines as arguments", "",
     "add a thought given on the command line", "nothing added", kExitProblem, Add},
    {"replace", "--wrap --raw --strict", "N FILE", 2, 2, "a thought number and a FILE ('-' for standard input)",
     "a thought number and a FILE ('-' for standard input)", "put the thought of a text file in place of N",
     "nothing changed", kExitProblem, Replace},
    {"edit", "--wrap --raw --strict", "N", 1, 1, "one thought number", "one thought number",
     "edit thought N in your editor", "nothing changed", kExitProblem, Edit},
    {"config", "", "[edit]", 0, 1, "", "nothing, or 'edit'", "the settings of QUIPWELL.CFG, or edit them",
     "nothing changed", kExitProblem, Config},
};

// Whether the blank-separated `list` holds `name`.
bool Lists(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const std::size_t end = std::min(list.find(' '), list.size());
    if (list.substr(0, end) == name) return true;
    list.remove_prefix(std::min(end + 1, list.size()));
  }
  return false;
}

// The commands whose entries name `option`, as "import, add and edit";
// empty for an option of every command.
std::string Owners(std::string_view option, std::string_view last_join = " and ") {
  std::vector<std::string_view> owners;
  for (const CommandSpec& command : kCommands) {
    if (Lists(command.options, option)) owners.push_back(command.name);
  }
  std::string text;
  for (std::size_t i = 0; i < owners.size(); ++i) {
    if (i > 0) text += i + 1 == owners.size() ? last_join : ", ";
    text += owners[i];
  }
  return text;
}

const CommandSpec* FindCommand(std::string_view name) {
  for (const CommandSpec& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// ---------------------------------------------------------------- parsing

// An option as the user gave it ("-i", "--ignore-case"), under its long name.
struct GivenOption {
  std::string_view name;
  std::string spelled;
};

struct Parsed {
  Options options;
  std::vector<GivenOption> given;
};

// Long options by their whole names only: getopt would take any
// unambiguous prefix ("--wa" for --wait), and a name that a later option
// shares would change what an old command line means. This scan walks the
// arguments as getopt does and refuses what is not a name in full.
void RefusePartialNames(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.starts_with("--")) {
      const std::size_t equals = arg.find('=');
      const std::string_view name = arg.substr(0, equals);
      const OptionSpec* known = nullptr;
      for (const OptionSpec& o : kOptions) {
        if (name == o.name) known = &o;
      }
      if (known == nullptr) throw UsageError{"unknown option " + platform::QuoteName(name, platform::Plain::InQuotes)};
      const bool has_value = equals != std::string_view::npos;
      if (known->has_arg == no_argument && has_value) {
        throw UsageError{"option " + platform::QuoteName(name, platform::Plain::InQuotes) + " takes no argument"};
      }
      if (known->has_arg == required_argument && !has_value) ++i;
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A cluster of short options; -d takes the rest, or the next argument.
      const auto d = arg.find('d', 1);
      if (d == arg.size() - 1) ++i;
    }
  }
}

int WrapWidth(std::string_view width) {
  std::string why;
  const std::optional<ThoughtRange> value = ParseThoughtRange(width, why);
  if (!value || value->first != value->last || value->last > store::kLineLength ||
      width.find('-') != std::string_view::npos) {
    throw UsageError{"--wrap takes a width from 1 to " + std::to_string(store::kLineLength) + ", not " +
                     platform::QuoteName(width, platform::Plain::InQuotes)};
  }
  return static_cast<int>(value->first);
}

// The longest wait for the writers' lock: a year.
constexpr long kLongestWait = 24L * 3600 * 365;

long WaitSeconds(std::string_view text) {
  long seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || seconds < 0 ||
      seconds > kLongestWait) {
    throw UsageError{"--wait takes a number of seconds from 0 to " + std::to_string(kLongestWait) + " (a year)"};
  }
  return seconds;
}

// Sets what option `code` (getopt's answer) says in `options`.
void Apply(int code, const char* value, Options& options) {
  switch (code) {
    case 'd': options.directory = value; break;
    case kWait: options.wait_seconds = WaitSeconds(value); break;
    case kWrap:
      options.wrap = true;
      if (value != nullptr) options.wrap_width = WrapWidth(value);
      break;
    case kNoWrap: options.no_wrap = true; break;
    case kRaw: options.raw = true; break;
    case kStrict: options.strict = true; break;
    case kAll: options.all = true; break;
    case kDryRun: options.dry_run = true; break;
    case kAllowDuplicates: options.allow_duplicates = true; break;
    case 'i': options.ignore_case = true; break;
    case 'F': options.fixed = true; break;
    case 'n': options.numbers_only = true; break;
    case 'h': options.help = true; break;
    case kVersion: options.version = true; break;
    default: break;
  }
}

int CodeOf(const OptionSpec& o) {
  if (o.letter != 0) return o.letter;
  static constexpr std::pair<std::string_view, int> kCodes[] = {
      {"--wait", kWait}, {"--wrap", kWrap}, {"--no-wrap", kNoWrap}, {"--raw", kRaw}, {"--strict", kStrict}, {"--all", kAll},
      {"--dry-run", kDryRun}, {"--allow-duplicates", kAllowDuplicates}, {"--version", kVersion}};
  for (const auto& [name, code] : kCodes) {
    if (name == o.name) return code;
  }
  return 0;
}

Parsed ParseOptions(int argc, char** argv) {
  RefusePartialNames(argc, argv);
  std::vector<option> long_options;
  std::string short_options = ":";
  for (const OptionSpec& o : kOptions) {
    long_options.push_back({o.name.data() + 2, o.has_arg, nullptr, CodeOf(o)});
    if (o.letter != 0) short_options += std::string(1, o.letter) + (o.has_arg == required_argument ? ":" : "");
  }
  long_options.push_back({nullptr, 0, nullptr, 0});
  Parsed parsed;
  opterr = 0;
  optind = 0;  // a full new scan, also when called more than once
  for (int c; (c = ::getopt_long(argc, argv, short_options.c_str(), long_options.data(), nullptr)) != -1;) {
    if (c == ':') {
      throw UsageError{"option " + platform::QuoteName(argv[optind - 1], platform::Plain::InQuotes) + " needs an argument"};
    }
    const auto known = std::find_if(std::begin(kOptions), std::end(kOptions),
                                    [c](const OptionSpec& o) { return CodeOf(o) == c; });
    if (known == std::end(kOptions)) {
      const std::string given = optopt != 0 ? "-" + std::string(1, static_cast<char>(optopt)) : argv[optind - 1];
      throw UsageError{"unknown option " + platform::QuoteName(given, platform::Plain::InQuotes)};
    }
    Apply(c, optarg, parsed.options);
    const bool letter = known->letter != 0 && !std::string_view(argv[optind - 1]).starts_with("--");
    parsed.given.push_back({known->name, letter ? "-" + std::string(1, known->letter) : std::string(known->name)});
  }
  for (int i = optind; i < argc; ++i) parsed.options.operands.emplace_back(argv[i]);
  return parsed;
}

// An option that belongs to some commands only is a usage error with any
// other, rather than silently ignored.
void CheckOptionsBelong(const std::vector<GivenOption>& given, const CommandSpec& command) {
  for (const GivenOption& option : given) {
    const std::string owners = Owners(option.name);
    if (!owners.empty() && !Lists(command.options, option.name)) {
      throw UsageError{option.spelled + " belongs to " + owners + " only"};
    }
  }
}

// ---------------------------------------------------------------- usage

// `text` after `indent` blanks, broken at blanks into lines of at most 79
// columns, the first line already `used` columns long.
std::string Wrapped(std::string_view text, std::size_t used, std::size_t indent) {
  std::string out;
  std::size_t column = used;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(' '), text.size());
    const std::string_view word = text.substr(0, end);
    if (column > indent && column + 1 + word.size() > 79) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    } else if (column > indent) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return out + "\n";
}

std::string UsageText() {
  std::size_t width = 0;
  for (const CommandSpec& command : kCommands) {
    const std::size_t options = command.options.empty() ? 0 : std::string_view(" [OPTION...]").size();
    width = std::max(width, command.name.size() + options + 1 + command.synopsis.size());
  }
  std::string text =
      "Usage: quipdat [-d DIR] COMMAND [ARGUMENT...]\n"
      "Keeps the thought collection QUIPWELL.DAT of quipwell.\n"
      "\n"
      "Commands:\n";
  for (const CommandSpec& command : kCommands) {
    std::string left = "  " + std::string(command.name);
    if (!command.options.empty()) left += " [OPTION...]";
    if (!command.synopsis.empty()) left += " " + std::string(command.synopsis);
    left.resize(2 + width + 2, ' ');
    text += left + std::string(command.description) + "\n";
  }
  text += "\nOptions:\n";
  constexpr std::size_t kHelpColumn = 26;
  for (const OptionSpec& o : kOptions) {
    std::string left = o.letter != 0 ? "  -" + std::string(1, o.letter) + ", " : std::string(6, ' ');
    left += std::string(o.name) + std::string(o.value);
    left.resize(std::max(kHelpColumn, left.size() + 2), ' ');
    const std::string owners = Owners(o.name, ", ");
    text += left + Wrapped((owners.empty() ? "" : owners + ": ") + std::string(o.help), left.size(), kHelpColumn);
  }
  text +=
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
      "  quipdat import --dry-run --wrap=40 new.txt\n"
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
      "2 wrong usage; import: 3 nothing imported; find: 0 found, 1 none,\n"
      "2 an error, as grep.\n";
  return text;
}

// ---------------------------------------------------------------- dispatch

// The directory to work in, or why not: a current directory that may not
// be searched is still one, and what that means for the board is for check
// to say.
bool DirectoryUsable(const Options& options, std::string_view command) {
  struct stat info {};
  if (::stat(options.directory.c_str(), &info) != 0) {
    if (errno != EACCES || command != "check" || options.directory != ".") {
      SystemError(options.directory, errno);
      return false;
    }
  } else if (!S_ISDIR(info.st_mode)) {
    FileError(options.directory, "not a directory");
    return false;
  }
  return true;
}

int Dispatch(const Parsed& parsed) {
  const Options& options = parsed.options;
  if (options.operands.empty()) throw UsageError{"no command given"};
  const std::string& command = options.operands.front();
  const CommandSpec* entry = FindCommand(command);
  if (entry == nullptr) throw UsageError{"unknown command " + platform::QuoteName(command, platform::Plain::InQuotes)};
  CheckOptionsBelong(parsed.given, *entry);
  const std::size_t given = options.operands.size() - 1;
  if (given < entry->min_operands) throw UsageError{command + " needs " + std::string(entry->needs)};
  if (given > entry->max_operands) throw UsageError{command + " takes " + std::string(entry->takes)};
  if (!DirectoryUsable(options, command)) return kExitProblem;

  const CollectionPaths paths = PathsIn(options.directory);
  const long limit = options.wait_seconds;
  SetLockWait(std::chrono::seconds(limit), [limit](const std::string& lock_path) {
    Error("waiting for " + platform::QuoteName(lock_path) + ", which another program holds (for at most " + std::to_string(limit) +
          " s; --wait SECONDS sets how long)");
  });
  Ending ending{std::string(entry->not_done), paths.data, entry->failure_status};
  const RunningCommand running(entry->name, ending);
  // The one place where a command's refusal or failure is said: after what
  // it wrote to standard output, in the one form, with the command's words
  // for what was not done.
  try {
    return entry->run(options, paths, ending);
  } catch (const CollectionRefusal& refusal) {
    FlushOut();
    Error(Refused(refusal, ending.not_done));
  } catch (const FatalFailure& failure) {
    FlushOut();
    SystemError(ending.file, failure, ending.not_done);
  } catch (const std::bad_alloc&) {
    ReportOutOfMemory();
  } catch (const std::length_error&) {
    // A text asked to grow past what a string can hold: memory again.
    ReportOutOfMemory();
  }
  return ending.status;
}

}  // namespace

int RunQuipdat(int argc, char** argv) {
  ReportOutOfMemoryOnTerminate();
  int status = kExitOk;
  std::string command;
  try {
    const Parsed parsed = ParseOptions(argc, argv);
    if (!parsed.options.operands.empty()) command = parsed.options.operands.front();
    if (parsed.options.help) {
      Out(UsageText());
    } else if (parsed.options.version) {
      Out("quipdat (Quipwell) " QUIPWELL_VERSION "\n");
    } else {
      status = Dispatch(parsed);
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
      if (command == "find") {
        status = kFindError;
      } else if (status == kExitOk) {
        status = kExitProblem;
      }
    }
  }
  return status;
}

}  // namespace quipwell::quipdat
