// quipdat export [FILE]: every thought as text, to standard output or to a
// file. A regular file (or a new one) is replaced only once the whole text
// is in its place, so a full disk or a signal leaves the old backup as it
// was; a FIFO or a device takes the text as it comes. The phases: refuse
// what the target must not be, choose once how to write, write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "keeper/record_scan.h"
#include "platform/name_walk.h"
#include "quipdat/command_line.h"

namespace quipwell::quipdat {

namespace {

using platform::File;

// Text gathered into large writes to one file; a write that fails is a
// refusal naming the file.
class BufferedWriter {
 public:
  BufferedWriter(const File& file, const std::string& name) : file_(file), name_(name) {}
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
      if (put <= 0) throw CollectionRefusal{name_, ErrorText(put < 0 ? errno : ENOSPC)};
      done += static_cast<std::size_t>(put);
    }
  }
  static constexpr std::size_t kFlushBytes = 64 * 1024;
  const File& file_;
  const std::string& name_;
  std::string buffer_;
};

// How the text goes out, chosen once.
enum class Way {
  StandardOutput,  // checked once for every command, at the end
  Replace,         // a new file renamed over the old one once it is whole
  Stream,          // a FIFO or a device, written as the text comes
};

struct Target {
  Way way = Way::StandardOutput;
  std::string name;  // the file, or "standard output"
  bool exists = false;
};

// "export 5" is most likely meant as "show 5"; a file of that name is
// still written when asked for as ./5.
void RefuseThoughtNumber(const Options& options) {
  std::string why;
  if (options.operands.size() == 2 && ParseThoughtRange(options.operands[1], why)) {
    throw UsageError{platform::QuoteName(options.operands[1], platform::Plain::InQuotes) +
                     " looks like a thought number, but export writes every thought; write " +
                     platform::QuoteName("./" + options.operands[1]) + " for a file of that name"};
  }
}

// Which board's file `info` is: one of the board the command works on, or
// of the board in the current directory.
BoardFile AnyBoardFileOf(const CollectionPaths& paths, const struct stat& info) {
  if (const BoardFile board = BoardFileOf(paths, info); board != BoardFile::None) return board;
  return paths.directory == "." ? BoardFile::None : BoardFileOf(PathsIn("."), info);
}

// True when the last part of `path` is the name of a board's file: another
// board would take the text there for its own.
bool NamedAsBoardFile(std::string_view path) {
  const std::string_view last = path.substr(path.rfind('/') + 1);
  for (const std::string_view name : {"QUIPWELL.DAT", "QUIPWELL.CFG", "QUIPWELL.MNU", "QUIPWELL.LCK"}) {
    if (last == name) return true;
  }
  return false;
}

// Where the text goes, after refusing a target that may not be written: a
// link nobody trusted planted, a directory, or one of the board's files,
// named as the FILE or open as standard output (a shell's "> QUIPWELL.DAT"
// or ">> QUIPWELL.DAT").
Target ChooseTarget(const Options& options, const CollectionPaths& paths, Ending& ending) {
  Target target;
  if (options.operands.size() < 2 || options.operands[1] == "-") {
    target.name = "standard output";
    struct stat out {};
    if (::fstat(STDOUT_FILENO, &out) == 0) {
      if (const BoardFile board = AnyBoardFileOf(paths, out); board != BoardFile::None) {
        ending.not_done = "export to another file";
        throw CollectionRefusal{target.name, BoardFileText(board)};
      }
    }
    return target;
  }
  target.name = options.operands[1];
  const std::string& name = target.name;
  // A link planted in a shared directory must not decide which file is
  // written.
  const platform::NameWalk walk = platform::WalkName(name.c_str());
  if (const std::string refused = platform::RefusalText(walk, O_WRONLY); !refused.empty()) {
    throw CollectionRefusal{name, refused};
  }
  struct stat info {};
  target.exists = ::stat(name.c_str(), &info) == 0;
  if (!target.exists && errno != ENOENT) throw CollectionRefusal{name, ErrorText(errno)};
  if (target.exists) {
    // Nor any file of the board: quipwell stops on a configuration that is
    // text, and writers would no longer meet on a lock file that was
    // replaced.
    if (const BoardFile board = AnyBoardFileOf(paths, info); board != BoardFile::None) {
      ending.not_done = "export to another file";
      throw CollectionRefusal{name, BoardFileText(board)};
    }
    if (S_ISDIR(info.st_mode)) throw CollectionRefusal{name, ErrorText(EISDIR)};
  }
  if (NamedAsBoardFile(name)) {
    ending.not_done = "export to another file";
    throw CollectionRefusal{name, "has the name of a board's file"};
  }
  // A descriptor of this process (/dev/stdout) is written as it is open:
  // it has no directory to make a new file in.
  target.way = !walk.through_proc && (!target.exists || S_ISREG(info.st_mode)) ? Way::Replace : Way::Stream;
  return target;
}

// Every thought of `data` as text, through `write`; a thought that would
// not come back the same from an import is named on standard error.
void EmitThoughts(const File& data, const CollectionPaths& paths, const std::function<void(std::string_view)>& write) {
  ExportForms(data, paths.data, write, [](std::int64_t n, const char* bytes) {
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
}

// Writes the file at `target` anew through ReplaceFile.
void ReplaceTarget(const Target& target, const File& data, const CollectionPaths& paths) {
  std::optional<File> old;
  if (target.exists) old.emplace(::open(target.name.c_str(), O_PATH | O_CLOEXEC));
  const ReplaceOutcome outcome =
      ReplaceFile(target.name, old && old->is_open() ? &*old : nullptr, [&](const File& replacement) {
        BufferedWriter writer(replacement, target.name);
        EmitThoughts(data, paths, [&](std::string_view text) { writer.Add(text); });
        writer.Flush();
      });
  Warning(target.name, outcome.warning);
}

// Writes the text into the FIFO or device at `target` as it comes.
void StreamTarget(const Target& target, const File& data, const CollectionPaths& paths, Ending& ending) {
  // Under the rule for links: never a block device, no device through
  // another's link.
  const platform::NameWalk walk = platform::WalkName(target.name.c_str());
  if (const std::string refused = platform::RefusalText(walk, O_WRONLY); !refused.empty()) {
    throw CollectionRefusal{target.name, refused};
  }
  File out(platform::OpenWalked(walk, O_WRONLY | O_NOCTTY));
  if (!out.is_open()) throw CollectionRefusal{target.name, ErrorText(errno)};
  ending.not_done = "the export is incomplete";
  BufferedWriter writer(out, target.name);
  EmitThoughts(data, paths, [&](std::string_view text) { writer.Add(text); });
  writer.Flush();
}

}  // namespace

int Export(const Options& options, const CollectionPaths& paths, Ending& ending) {
  RefuseThoughtNumber(options);
  const File data = OpenData(paths);
  const Target target = ChooseTarget(options, paths, ending);
  switch (target.way) {
    case Way::StandardOutput:
      ending.not_done = "the export is incomplete";
      EmitThoughts(data, paths, [](std::string_view text) { Out(text); });
      break;
    case Way::Replace:
      ending.not_done = "nothing exported; " + platform::QuoteName(target.name) + " is as it was";
      ending.file = target.name;
      ReplaceTarget(target, data, paths);
      break;
    case Way::Stream:
      StreamTarget(target, data, paths, ending);
      break;
  }
  return kExitOk;
}

}  // namespace quipwell::quipdat
