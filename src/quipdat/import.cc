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

#include "keeper/collection.h"
#include "platform/caught.h"
#include "keeper/input_files.h"
#include "keeper/space_reserve.h"
#include "quipdat/command_line.h"
#include "quipdat/importer.h"
#include "quipdat/refusal_report.h"
#include "keeper/line_source.h"
#include "platform/quoting.h"
#include "keeper/record_digests.h"

namespace quipwell::quipdat {

namespace importing {

namespace {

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
                                           platform::QuoteName(data_path)};
  }
  return File(fd);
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
    ending.not_done =
        label + " is kept there while it is imported, beside " + platform::QuoteName(data_path) + "; " + before.not_done;
    platform::WriteAll(spool, buffer.data(), static_cast<std::size_t>(got), platform::FileKind::Record);
    ending = before;
    total += got;
  }
}

}  // namespace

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
      if (const std::optional<DirectoryUnreadable> unreadable = platform::Caught<DirectoryUnreadable>(
              [&] { directories_.push_back(FilesInDirectory(name)); })) {
        SystemError(platform::QuoteName(name), unreadable->error, "nothing imported");
        return false;
      }
      const DirectoryListing& listing = directories_.back();
      for (const std::string& entry : listing.refused) RefuseEntry(EntryPath(listing, entry));
      if (listing.files.empty()) {
        Diagnostic(platform::QuoteName(name) + ": no file to import in the directory");
        input_problem_ = true;
      }
      for (const std::string& file : listing.files) {
        inputs_.push_back({.label = platform::QuoteName(EntryPath(listing, file)), .name = file, .directory = &listing});
      }
    } else {
      // Shown quoted where the name holds what a terminal would act on.
      inputs_.push_back({.label = platform::QuoteName(name), .name = name});
    }
  }
  return true;
}

void Importer::RefuseEntry(const std::string& path) {
  if (refused_entries_++ == 0) first_refused_entry_ = platform::QuoteName(path);
  input_problem_ = true;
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
    std::string refused;
    File file(OpenInput(input, refused));
    if (!refused.empty() && input.directory != nullptr) {
      // An entry of a directory that the rule refuses now: skipped, as the
      // listing skips one.
      input.skipped = true;
      RefuseEntry(EntryPath(*input.directory, input.name));
    } else if (!refused.empty()) {
      refuse(input, refused);
    } else if (!file.is_open() || ::fstat(file.fd(), &info) != 0) {
      refuse(input, ErrorText(errno));
    } else if (BoardFileOf(paths_, info) == BoardFile::Data) {
      refuse(input, BoardFileText(BoardFile::Data));
    } else if (!S_ISREG(info.st_mode) && input.directory != nullptr) {
      input.skipped = true;  // no longer a regular file, as the listing would find it
    } else if (S_ISDIR(info.st_mode)) {
      refuse(input, ErrorText(EISDIR));
    } else if (!S_ISREG(info.st_mode)) {
      input.kept = true;
      once_.emplace_back(&input, std::move(file));
    } else if (!to_read.emplace(info.st_dev, info.st_ino).second) {
      input.skipped = true;
    } else if (const std::string start = StartOf(file.fd()); !Utf16Form(start).empty()) {
      refuse(input, Utf16Form(start) + std::string(kUtf16Advice));
    } else if (LooksBinary(start)) {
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
    // Text in UTF-16 would be refused thought by thought for what it is not.
    const int fd = input.length < 0 ? standard_input_.fd() : spool_.fd();
    if (const std::string form = Utf16Form(StartOf(fd, input.offset, input.length)); !form.empty()) {
      throw CollectionRefusal{"", input.label + ": " + form + std::string(kUtf16Advice)};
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
    // As the import itself would find it: a regular file, or the refusal.
    unlocked_ = OpenData(paths_);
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

}  // namespace importing

int Import(const Options& options, const CollectionPaths& paths, Ending& ending) {
  return importing::Importer(options, paths, ending).Run();
}

}  // namespace quipwell::quipdat
