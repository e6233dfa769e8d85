// quipdat import: thoughts from text files appended to the collection, all
// of them or none.
//
// Two passes over the inputs, one file open at a time: the first converts
// and checks every thought and says what it finds; the second converts them
// again and writes each record once, straight into QUIPWELL.DAT, which is
// cut back to its old end when anything fails (a collection that did not
// exist is written beside its name and renamed there only when all went
// well). With --allow-duplicates the write depends on nothing the whole
// input has to tell first, so the one pass that checks also writes. What
// cannot be read twice (standard input, a pipe or FIFO, a device) is first
// kept as text in a file beside QUIPWELL.DAT that has no name and goes when
// the run ends. Thoughts equal to one in the
// collection or earlier in the input are skipped unless --allow-duplicates;
// that check reads the whole collection.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "keeper/collection.h"
#include "platform/caught.h"
#include "keeper/input_files.h"
#include "keeper/space_reserve.h"
#include "quipdat/command_line.h"
#include "quipdat/refusal_report.h"
#include "keeper/line_source.h"
#include "keeper/quoting.h"
#include "keeper/record_digests.h"

namespace quipwell::quipdat {

namespace {

using platform::File;

constexpr std::size_t kBatchRecords = 1664;  // 1,048,320 bytes
// Written bytes are handed to the disk in steps of this size while the
// import goes on, on boundaries of it.
constexpr std::int64_t kWritebackStep = 8 << 20;

struct Input {
  std::string label;  // as shown in messages
  std::string name;   // to open; empty for standard input
  // Read from the spool (or, for standard input that is a regular file,
  // from that file) rather than opened by name.
  bool kept = false;
  std::int64_t offset = 0;   // where it starts in the spool, or in standard input
  std::int64_t length = -1;  // its bytes there; negative: a whole file
  // Not read: a second name of a file read already, or a binary file.
  bool skipped = false;
};

// What one pass over the inputs found.
struct PassResult {
  std::int64_t accepted = 0;  // records, duplicates included
  std::int64_t refused = 0;   // said and counted by the Importer's report in the pass that speaks
  bool problem = false;       // an input without any thought
  std::vector<std::uint64_t> read;  // a digest of the bytes of each input
  std::int64_t written = 0;   // bytes written by the pass that wrote
  ImportNotes notes;
};

// An unnamed file in the directory of the data file, where `label` (what
// is read first into it) is kept while it is imported.
File MakeSpool(const std::string& data_path, const std::string& label) {
  const std::string directory = platform::DirectoryOf(Resolved(data_path));
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string name = directory + "/.QUIPWELL.IN.XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) {
    throw CollectionRefusal{directory, ErrorText(errno) + "; " + label + " is kept there while it is imported, beside " +
                                           data_path};
  }
  return File(fd);
}

// "the file system of DIR would be left with less than N free", for a
// write that the reserve refuses.
std::string ReserveRefusal(const std::string& where, const std::string& data_path, std::int64_t reserve) {
  const std::int64_t tenths = reserve * 10 / (1 << 20);
  std::string amount = std::to_string(reserve / 1024) + " KiB";
  if (tenths >= 10) {
    amount = std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") + " MiB";
  }
  return where + ": the file system of " + QuoteName(platform::DirectoryOf(Resolved(data_path))) +
         " would be left with less than " + amount + " free (5 % of it, at most 64 MiB, stays free for the "
         "other programs there)";
}

// Follows the text that goes into the spool, line by line, as the thoughts
// are split at "%" lines: a line or a thought that grows beyond what could
// ever be stored ends the input there, before it takes any more room. Blank
// lines count only once text follows them, as ThoughtCollector has it.
class SpoolBound {
 public:
  explicit SpoolBound(const std::string& label) : label_(label) {}

  // The input and the line being read.
  std::string Where() const { return label_ + ":" + std::to_string(line_ + 1); }

  // The next bytes of the text; throws the refusal of the input at the
  // line where it cannot be stored.
  void See(const char* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      const char c = bytes[i];
      if (c == '\n' && after_cr_) {  // the LF of a CR LF
        after_cr_ = false;
        continue;
      }
      after_cr_ = c == '\r';
      if (c == '\n' || c == '\r') {
        EndLine();
        continue;
      }
      ++line_bytes_;
      if (c != ' ' && c != '\t') blank_ = false;
      percent_ = line_bytes_ == 1 && c == '%';
      if (line_bytes_ > kMaxLineBytes) Refuse("line is longer than " + std::to_string(kMaxLineBytes) + " bytes");
      if (!blank_ && thought_bytes_ + pending_ + line_bytes_ > kMaxThoughtBytes) RefuseThought();
    }
  }

 private:
  void EndLine() {
    ++line_;
    if (percent_ && line_bytes_ == 1) {
      thought_bytes_ = pending_ = 0;
      started_ = false;
    } else if (blank_) {
      if (started_) pending_ += line_bytes_ + 1;
    } else {
      if (!started_) first_line_ = line_;
      started_ = true;
      thought_bytes_ += pending_ + line_bytes_ + 1;
      pending_ = 0;
      if (thought_bytes_ > kMaxThoughtBytes) RefuseThought();
    }
    line_bytes_ = 0;
    blank_ = true;
    percent_ = false;
  }
  void RefuseThought() {
    line_ = started_ ? first_line_ - 1 : line_;
    Refuse("thought is larger than " + std::to_string(kMaxThoughtBytes / 1024) + " KiB; it cannot fit a record");
  }
  [[noreturn]] void Refuse(const std::string& why) const {
    throw CollectionRefusal{"", Where() + ": " + why +
                                    "; the input is not read further"};
  }

  const std::string& label_;
  long line_ = 0;  // lines ended
  long first_line_ = 0;
  std::size_t line_bytes_ = 0;
  std::size_t thought_bytes_ = 0;
  std::size_t pending_ = 0;  // blank lines after the text, not yet counted
  bool started_ = false;
  bool blank_ = true;
  bool percent_ = false;
  bool after_cr_ = false;
};

// Copies everything `fd` gives, as the text it is, to the end of `spool`;
// returns the number of bytes. A descriptor opened without blocking (a FIFO
// given by name) is waited on until a writer has written and gone. The copy
// stops, refusing the input, at a thought that cannot be stored or where
// the spool would take the file system's reserve.
std::int64_t CopyToSpool(int fd, const std::string& label, const File& spool, const std::string& data_path,
                         Ending& ending) {
  std::vector<char> buffer(64 * 1024);
  std::int64_t total = 0;
  SpoolBound bound(label);
  keeper::SpaceReserve reserve(spool.fd());
  for (;;) {
    // A FIFO opened before its writer came reads as ended at once; poll
    // waits for the writer's text, or for it to go.
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, -1) < 0) {
      if (errno == EINTR) continue;
      throw CollectionRefusal{"", SystemMessage(label, errno)};
    }
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) throw CollectionRefusal{"", SystemMessage(label, errno)};
    if (got == 0) return total;
    if (!reserve.Allows(got)) throw CollectionRefusal{"", ReserveRefusal(bound.Where(), data_path, reserve.reserve())};
    bound.See(buffer.data(), static_cast<std::size_t>(got));
    const Ending before = ending;
    ending.file = platform::DirectoryOf(Resolved(data_path));
    ending.not_done = label + " is kept there while it is imported, beside " + data_path + "; " + before.not_done;
    platform::WriteAll(spool, buffer.data(), static_cast<std::size_t>(got), platform::FileKind::Record);
    ending = before;
    total += got;
  }
}

// How the records reach the collection, chosen once the inputs are known
// and the collection is open.
enum class Way {
  CheckOnly,            // --dry-run: one pass that says all, and nothing written
  AppendWhileChecking,  // --allow-duplicates: the one pass that checks appends
  MakeWhileChecking,    // the same into a new collection
  CheckThenAppend,      // a pass that checks, then one that appends what it kept
  CheckThenMake,        // the same into a new collection
};

class Importer {
 public:
  Importer(const Options& options, const CollectionPaths& paths, Ending& ending)
      : options_(options),
        paths_(paths),
        ending_(ending),
        report_(options.all, options.no_wrap ? 0 : options.wrap_width) {}

  int Run();

 private:
  // The phases of Run, in their order.
  // The inputs as the operands name them ('-' once at most, a directory
  // for the regular files in it); false after saying why there are none.
  bool NameInputs();
  // Every input opened and closed again in turn, what cannot be read
  // twice kept open, second names and binary files set aside; false after
  // saying what is wrong with each name.
  bool ProbeInputs();
  // What cannot be read twice read once into the spool.
  void SpoolOnce();
  // The collection opened, under the lock unless this is a dry run, and
  // the digests of its records taken for the duplicate check.
  void OpenCollection();
  Way ChooseWay() const;
  // Checks and writes as `way` says; returns what the checking pass found.
  PassResult WriteBy(Way way);
  // The summary on standard output; returns the exit status.
  int SumUp(const PassResult& first);

  // Reads one input, handing each accepted record to `take`. `speak`: say
  // what is refused and what is odd (the first pass does, the second not).
  void ReadInput(const Input& input, bool speak, PassResult& result, XXH3_state_t& read,
                 const std::function<void(const store::ThoughtRecord&)>& take);
  PassResult Pass(bool speak, const std::function<void(const store::ThoughtRecord&)>& take);
  // The pass that checks and writes nothing, keeping the digest of every
  // record for the duplicate check.
  PassResult CheckPass();
  // Writes from `start` on every record the pass accepts, less the later
  // copies unless --allow-duplicates. Returns what the pass found,
  // which must be what `first` found when there was a first pass: the
  // second must read the same.
  PassResult Write(const File& data, std::int64_t start, const PassResult* first);
  // Write into the collection, then a sync; cut back to its old end on any
  // failure.
  PassResult Append(const File& data, const PassResult* first);
  // A new collection written and put at its name, unless the pass that
  // wrote it accepted nothing; with `first`, the pass that checked.
  PassResult Make(const PassResult* first);
  // The lock for making the collection, refused when somebody made it
  // after this run found none.
  void TakeNewCollection();
  std::string Summary(const PassResult& first, std::int64_t adding, std::int64_t duplicates, bool exists) const;

  const Options& options_;
  const CollectionPaths& paths_;
  Ending& ending_;
  std::vector<Input> inputs_;
  std::vector<std::pair<Input*, File>> once_;  // inputs that cannot be read twice, open
  File spool_;           // what cannot be read twice, one input after another
  File standard_input_;  // standard input that is a regular file
  std::optional<platform::WriterLock> lock_;
  File unlocked_;                       // the collection read without the lock (--dry-run)
  const File* data_ = nullptr;          // the collection, or none yet
  std::optional<ReplaceOutcome> made_;  // of a new collection
  RecordDigests digests_;
  std::int64_t existing_ = 0;
  std::int64_t duplicates_ = 0;
  RefusalReport report_;
  std::int64_t binary_files_ = 0;  // skipped as not text
  bool input_problem_ = false;     // a directory without a file, or no input left to read
  std::string reading_;            // the input and line being read, for the reserve's refusal
};

void Importer::ReadInput(const Input& input, bool speak, PassResult& result, XXH3_state_t& read,
                         const std::function<void(const store::ThoughtRecord&)>& take) {
  File opened;
  int fd = -1;
  if (!input.kept) {
    opened = File(::open(input.name.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!opened.is_open()) throw CollectionRefusal{"", SystemMessage(input.label, errno)};
    struct stat info {};
    // Regular when the names were checked; anything else now is a change.
    if (::fstat(opened.fd(), &info) != 0 || !S_ISREG(info.st_mode)) {
      throw CollectionRefusal{"", "an input changed while it was imported"};
    }
    fd = opened.fd();
  } else {
    fd = input.length < 0 ? standard_input_.fd() : spool_.fd();
    if (::lseek(fd, input.offset, SEEK_SET) != input.offset) {
      throw CollectionRefusal{"", SystemMessage(input.label, errno)};
    }
  }
  // Import re-flows what does not fit unless told not to.
  const ImportOptions import_options{.wrap = !options_.no_wrap,
                                     .raw = options_.raw,
                                     .strict = options_.strict,
                                     .width = options_.wrap_width,
                                     .no_wrap = options_.no_wrap};
  std::int64_t seen = 0;
  ThoughtCollector collector(import_options, [&](const ThoughtOutcome& outcome) {
    ++seen;
    if (const auto* record = std::get_if<store::ThoughtRecord>(&outcome)) {
      ++result.accepted;
      take(*record);
      return;
    }
    ++result.refused;
    if (speak) {
      const Refusal& refusal = std::get<Refusal>(outcome);
      report_.Refuse(input.label, refusal.line, refusal.kind, refusal.reason);
    }
  });
  LineSource source(fd);
  if (input.length >= 0) source.Limit(input.length);
  source.Observe([&](const char* bytes, std::size_t size) { XXH3_64bits_update(&read, bytes, size); });
  LineView line;
  long lines = 0;
  bool warned = !options_.raw || !speak;
  while (source.Next(line)) {
    if (!warned && HoldsMultiByteUtf8(line.bytes)) {
      Diagnostic(input.label + ":" + std::to_string(line.number) +
                 ": warning: this is UTF-8 text, but --raw stores each of its bytes as a code page 437 character "
                 "(leave out --raw for UTF-8)");
      warned = true;
    }
    reading_ = input.label + ":" + std::to_string(line.number);
    collector.AddLine(line.number, line.bytes, line.truncated);
    lines = line.number;
  }
  if (source.error() != 0) throw CollectionRefusal{"", SystemMessage(input.label, source.error())};
  collector.Finish();
  result.notes.ascii_forms += collector.notes().ascii_forms;
  result.notes.leading_blank_lines += collector.notes().leading_blank_lines;
  result.notes.reflowed += collector.notes().reflowed;
  result.notes.overstruck_lines += collector.notes().overstruck_lines;
  if (seen == 0) {
    if (speak) {
      const std::string where = lines == 0 ? "the file is empty" : "in " + Plural(lines, "line");
      Diagnostic(input.label + ": no thought found (" + where + ")");
    }
    result.problem = true;
  }
}

PassResult Importer::Pass(bool speak, const std::function<void(const store::ThoughtRecord&)>& take) {
  PassResult result;
  // Every input is read twice; the same bytes in each give the same
  // records (bytes that moved from one input to the next would not).
  XXH3_state_t read;
  for (const Input& input : inputs_) {
    if (input.skipped) continue;
    XXH3_64bits_reset(&read);
    ReadInput(input, speak, result, read, take);
    result.read.push_back(XXH3_64bits_digest(&read));
  }
  if (speak) report_.EndShown();
  return result;
}

PassResult Importer::Write(const File& data, std::int64_t start, const PassResult* first) {
  std::vector<char> batch;
  batch.reserve(kBatchRecords * store::kRecordSize);
  std::int64_t offset = start;
  std::int64_t handed = start;  // bytes before this are on their way to the disk
  keeper::SpaceReserve reserve(data.fd());
  const auto flush = [&] {
    if (!reserve.Allows(static_cast<std::int64_t>(batch.size()))) {
      throw CollectionRefusal{"", ReserveRefusal(reading_, paths_.data, reserve.reserve())};
    }
    platform::WriteAt(data, batch.data(), batch.size(), offset, platform::FileKind::Record);
    offset += static_cast<std::int64_t>(batch.size());
    batch.clear();
    if (const std::int64_t step = offset / kWritebackStep * kWritebackStep; step - handed >= kWritebackStep) {
      platform::StartWriteback(data, handed, step, platform::FileKind::Record);
      handed = step;
    }
  };
  // The records the first pass found to be copies, by their place in the
  // input.
  std::vector<std::uint64_t> copies;
  if (!options_.allow_duplicates) {
    copies = digests_.LaterCopyMask(static_cast<std::uint32_t>(existing_), static_cast<std::uint32_t>(digests_.size()));
  }
  std::size_t position = 0;
  PassResult result = Pass(first == nullptr, [&](const store::ThoughtRecord& record) {
    const std::size_t here = position++;
    if (here / 64 < copies.size() && (copies[here / 64] >> (here % 64) & 1) != 0) return;
    batch.insert(batch.end(), record.bytes.begin(), record.bytes.end());
    if (batch.size() == batch.capacity()) flush();
  });
  flush();
  if (first != nullptr && (result.accepted != first->accepted || result.read != first->read)) {
    throw CollectionRefusal{"", "an input changed while it was imported"};
  }
  result.written = offset - start;
  return result;
}

PassResult Importer::Append(const File& data, const PassResult* first) {
  const std::int64_t start = existing_ * store::kRecordSize;
  // A signal that ends the run meanwhile cuts the file back as a failure
  // does, before the run ends; a failure leaves no part of the batch
  // behind. Only the lock holder writes, so cutting back cannot lose
  // another process's record.
  CutBackUnlessKept cut_back(data, start);
  PassResult result = Write(data, start, first);
  if (result.written > 0) {
    if (::fsync(data.fd()) != 0 && errno != EINVAL) {
      Fail(platform::FailureForErrno(errno, platform::FileOp::Write, platform::FileKind::Record, ""));
    }
    NoteChangeMade();
  }
  cut_back.Keep();
  return result;
}

void Importer::TakeNewCollection() {
  // A new collection comes into being only once it is complete: no empty
  // or partial file is left at its name when the import fails.
  lock_.emplace(LockCollection(paths_.data, platform::LockPurpose::Collection));
  struct stat named {};
  if (::lstat(paths_.data.c_str(), &named) == 0) {
    throw CollectionRefusal{"", QuoteName(paths_.data) + " was made by another program meanwhile; run the import again"};
  }
}

std::string Importer::Summary(const PassResult& first, std::int64_t adding, std::int64_t duplicates,
                              bool exists) const {
  const std::int64_t total = existing_ + adding;
  std::string summary = std::string(options_.dry_run ? "Would import " : "Imported ") + Plural(adding, "thought") +
                        ", refused " + std::to_string(first.refused) + "; ";
  const std::string data = QuoteName(paths_.data);
  if (adding == 0 && !exists) {
    summary += options_.dry_run ? "no collection would be made.\n" : "no collection was made.\n";
  } else if (adding == 0) {
    summary += data + " is unchanged.\n";
  } else if (options_.dry_run) {
    summary += data + " would hold " + Plural(total, "thought") + ".\n";
  } else {
    summary += data + " holds " + Plural(total, "thought") + ".\n";
  }
  summary += report_.Summary();
  if (binary_files_ > 0) {
    summary += "Skipped " + Plural(binary_files_, "file") + " that " + (binary_files_ == 1 ? "is" : "are") +
               " not text (a NUL byte in the first 4 KiB, as an index of offsets has).\n";
  }
  if (first.notes.reflowed > 0) {
    summary += "Re-flowed " + Plural(first.notes.reflowed, "thought") + " to " + std::to_string(options_.wrap_width) +
               " columns (--no-wrap refuses such thoughts instead).\n";
  }
  if (first.notes.overstruck_lines > 0) {
    summary += "Resolved the overstrike (backspaces) of " + Plural(first.notes.overstruck_lines, "line") +
               " to the characters printed last.\n";
  }
  if (duplicates > 0) {
    summary += "Skipped " + Plural(duplicates, "thought") +
               " the collection holds already or the input held before (--allow-duplicates keeps them).\n";
  }
  if (first.notes.ascii_forms > 0) {
    summary += "Stored " + Plural(first.notes.ascii_forms, "typographic character") +
               " in ASCII form (--strict refuses them instead).\n";
  }
  if (first.notes.leading_blank_lines > 0) {
    summary += "Dropped " + Plural(first.notes.leading_blank_lines, "blank line") + " before the text of a thought.\n";
  }
  if (options_.dry_run) summary += "Nothing was written (--dry-run).\n";
  return summary;
}

PassResult Importer::CheckPass() {
  return Pass(true, [&](const store::ThoughtRecord& record) {
    if (options_.allow_duplicates) return;
    if (digests_.size() >= std::numeric_limits<std::uint32_t>::max()) {
      throw CollectionRefusal{"", "more than 4,294,967,294 thoughts to compare; import them with --allow-duplicates"};
    }
    digests_.Add(record, static_cast<std::uint32_t>(digests_.size()));
  });
}

PassResult Importer::Make(const PassResult* first) {
  TakeNewCollection();
  PassResult result;
  // Nothing accepted: no collection is made.
  made_ = ReplaceFileIf(paths_.data, nullptr, [&](const File& replacement) {
    result = Write(replacement, 0, first);
    return result.accepted > 0;
  });
  return result;
}

bool Importer::NameInputs() {
  if (options_.wrap && options_.no_wrap) throw UsageError{"--wrap and --no-wrap exclude each other"};
  if (options_.wrap_width < 1 || options_.wrap_width > store::kLineLength) {
    throw UsageError{"--wrap takes a width from 1 to " + std::to_string(store::kLineLength)};
  }
  bool standard_input = false;
  for (std::size_t i = 1; i < options_.operands.size(); ++i) {
    const std::string& name = options_.operands[i];
    if (name == "-") {
      if (standard_input) throw UsageError{"'-' (standard input) is given twice; it can be read only once"};
      standard_input = true;
      inputs_.push_back({.label = "<stdin>", .name = "", .kept = true});
    } else if (struct stat info {}; ::stat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      // A directory stands for the regular files directly in it.
      std::vector<std::string> files;
      if (const std::optional<DirectoryUnreadable> unreadable =
              platform::Caught<DirectoryUnreadable>([&] { files = FilesInDirectory(name); })) {
        SystemError(QuoteName(name), unreadable->error, "nothing imported");
        return false;
      }
      if (files.empty()) {
        Diagnostic(QuoteName(name) + ": no file to import in the directory");
        input_problem_ = true;
      }
      for (std::string& file : files) inputs_.push_back({.label = QuoteName(file), .name = std::move(file)});
    } else {
      // Shown quoted where the name holds what a terminal would act on.
      inputs_.push_back({.label = QuoteName(name), .name = name});
    }
  }
  return true;
}

bool Importer::ProbeInputs() {
  // A name that is wrong stops the import before anything is read, each
  // regular file opened and closed again in turn. Opening never waits (a
  // FIFO without a writer); what is not a regular file stays open, to be
  // read once into the spool, since closing a FIFO would lose its writer.
  // The data file read as text would be read while it grows.
  bool usable = true;
  const auto refuse = [&](const Input& input, const std::string& text) {
    FileError(input.label, text, "nothing imported");
    usable = false;
  };
  // The regular files to read, by identity: a second name of one (a link
  // such as a directory's NAME.u8 -> NAME) is not read again.
  std::set<std::pair<dev_t, ino_t>> to_read;
  for (Input& input : inputs_) {
    struct stat info {};
    if (input.name.empty()) {
      if (::fstat(STDIN_FILENO, &info) == 0 && BoardFileOf(paths_, info) == BoardFile::Data) {
        refuse(input, BoardFileText(BoardFile::Data));
      }
      continue;
    }
    File file(::open(input.name.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!file.is_open() || ::fstat(file.fd(), &info) != 0) {
      refuse(input, ErrorText(errno));
    } else if (S_ISDIR(info.st_mode)) {
      refuse(input, ErrorText(EISDIR));
    } else if (BoardFileOf(paths_, info) == BoardFile::Data) {
      refuse(input, BoardFileText(BoardFile::Data));
    } else if (!S_ISREG(info.st_mode)) {
      input.kept = true;
      once_.emplace_back(&input, std::move(file));
    } else if (!to_read.emplace(info.st_dev, info.st_ino).second) {
      input.skipped = true;
    } else if (LooksBinary(file.fd())) {
      // An index of offsets beside its text, or anything else that is no text.
      input.skipped = true;
      ++binary_files_;
    }
  }
  if (std::all_of(inputs_.begin(), inputs_.end(), [](const Input& input) { return input.skipped; })) {
    input_problem_ = true;
  }
  return usable;
}

void Importer::SpoolOnce() {
  // Standard input that is a regular file can be read twice as it is;
  // every other input that cannot goes into the spool, in turn.
  const auto keep = [&](Input& input, int fd) {
    if (!spool_.is_open()) spool_ = MakeSpool(paths_.data, input.name.empty() ? "standard input" : input.label);
    input.offset = ::lseek(spool_.fd(), 0, SEEK_CUR);
    input.length = CopyToSpool(fd, input.label, spool_, paths_.data, ending_);
  };
  for (Input& input : inputs_) {
    if (!input.kept) continue;
    struct stat in {};
    if (!input.name.empty()) {
      for (auto& [kept, file] : once_) {
        if (kept != &input) continue;
        keep(input, file.fd());
        file.Close();
      }
    } else if (::fstat(STDIN_FILENO, &in) == 0 && S_ISREG(in.st_mode)) {
      standard_input_ = File(::dup(STDIN_FILENO));
      if (!standard_input_.is_open()) throw CollectionRefusal{"", SystemMessage("standard input", errno)};
      // From where it stands, as a reader of a pipe would find it.
      const off_t here = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
      if (here > 0) input.offset = here;
    } else {
      keep(input, STDIN_FILENO);
    }
  }
}

void Importer::OpenCollection() {
  // Anything at the name (a dangling link too) is opened as it is, and
  // held against other writers from here to the end unless this is a dry
  // run.
  struct stat named {};
  if (::lstat(paths_.data.c_str(), &named) != 0) return;
  if (options_.dry_run) {
    unlocked_ = platform::Open(paths_.data.c_str(), O_RDONLY, platform::FileKind::Record);
    data_ = &unlocked_;
  } else {
    lock_.emplace(LockCollection(paths_.data, platform::LockPurpose::Append));
    data_ = &lock_->OpenFile();
  }
  existing_ = FileBytes(*data_) / store::kRecordSize;
  if (options_.allow_duplicates) return;
  ForEachRecord(*data_, [&](std::int64_t n, const store::ThoughtRecord& record) {
    digests_.Add(record, static_cast<std::uint32_t>(n - 1));
  });
}

Way Importer::ChooseWay() const {
  if (options_.dry_run) return Way::CheckOnly;
  // With every thought kept, the one pass that checks them writes them.
  if (options_.allow_duplicates) return data_ != nullptr ? Way::AppendWhileChecking : Way::MakeWhileChecking;
  return data_ != nullptr ? Way::CheckThenAppend : Way::CheckThenMake;
}

PassResult Importer::WriteBy(Way way) {
  PassResult first;
  switch (way) {
    case Way::AppendWhileChecking:
      first = Append(*data_, nullptr);
      break;
    case Way::MakeWhileChecking:
      first = Make(nullptr);
      break;
    case Way::CheckOnly:
    case Way::CheckThenAppend:
    case Way::CheckThenMake:
      first = CheckPass();
      break;
  }
  if (!options_.allow_duplicates) {
    digests_.Seal();
    duplicates_ = digests_.LaterCopies(static_cast<std::uint32_t>(existing_));
  }
  if (first.accepted - duplicates_ > 0) {
    if (way == Way::CheckThenAppend) Append(*data_, &first);
    if (way == Way::CheckThenMake) Make(&first);
  }
  return first;
}

int Importer::SumUp(const PassResult& first) {
  const std::int64_t adding = first.accepted - duplicates_;
  // 0: everything imported or skipped as a copy; 1: some of it refused;
  // 3: nothing imported where something was refused or missing.
  const bool fault = first.refused > 0 || first.problem || input_problem_;
  const int status = !fault ? kExitOk : adding > 0 ? kExitProblem : kExitNothingImported;
  Out(Summary(first, adding, duplicates_, data_ != nullptr));
  if (made_) Warning(paths_.data, made_->warning);
  return status;
}

int Importer::Run() {
  if (!NameInputs() || !ProbeInputs()) return kExitNothingImported;
  SpoolOnce();
  OpenCollection();
  const PassResult first = WriteBy(ChooseWay());
  return SumUp(first);
}

}  // namespace

int Import(const Options& options, const CollectionPaths& paths, Ending& ending) {
  return Importer(options, paths, ending).Run();
}

}  // namespace quipwell::quipdat
