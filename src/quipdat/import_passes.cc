// The passes of quipdat import over its inputs: each input read and its
// thoughts converted, the records written in large batches straight into
// the collection or into a new one, and the summary of what was found.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include "keeper/pipe_codes.h"
#include "keeper/line_source.h"
#include "platform/name_walk.h"
#include "platform/quoting.h"
#include "keeper/space_reserve.h"
#include "quipdat/importer.h"

namespace quipwell::quipdat::importing {

namespace {

constexpr std::size_t kBatchRecords = 1664;  // 1,048,320 bytes
// Written bytes are handed to the disk in steps of this size while the
// import goes on, on boundaries of it.
constexpr std::int64_t kWritebackStep = 8 << 20;

}  // namespace

std::string ReserveRefusal(const std::string& where, const std::string& data_path, std::int64_t reserve) {
  const std::int64_t tenths = reserve * 10 / (1 << 20);
  std::string amount = std::to_string(reserve / 1024) + " KiB";
  if (tenths >= 10) {
    amount = std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") + " MiB";
  }
  return where + ": the file system of " + platform::QuoteName(platform::DirectoryOf(Resolved(data_path))) +
         " would be left with less than " + amount + " free (5 % of it, at most 64 MiB, stays free for the "
         "other programs there)";
}

int OpenInput(const Input& input, std::string& refused) {
  constexpr int kFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK;
  if (input.directory != nullptr) {
    const platform::NameWalk walk = platform::WalkNameIn(input.directory->directory, input.directory->path, input.name);
    refused = platform::RefusalText(walk);
    if (!refused.empty()) return -1;
    return platform::OpenWalked(walk, kFlags);
  }
  // A name that is no link opens straight, as the walk would open it.
  struct stat info {};
  if (const int fd = platform::OpenWithoutWalk(input.name.c_str(), kFlags, info); fd >= 0) return fd;
  const platform::NameWalk walk = platform::WalkName(input.name.c_str());
  refused = platform::RefusalText(walk);
  if (!refused.empty()) return -1;
  return platform::OpenWalked(walk, kFlags);
}

void Importer::ReadInput(const Input& input, bool speak, PassResult& result, XXH3_state_t& read,
                         const std::function<void(const store::ThoughtRecord&)>& take) {
  File opened;
  int fd = -1;
  if (!input.kept) {
    std::string refused;
    opened = File(OpenInput(input, refused));
    if (!refused.empty()) throw CollectionRefusal{"", input.label + ": " + refused};
    if (!opened.is_open()) throw CollectionRefusal{"", SystemMessage(input.label, errno)};
    struct stat info {};
    // Regular when the names were checked; anything else now is a change.
    if (::fstat(opened.fd(), &info) != 0 || !S_ISREG(info.st_mode)) {
      throw CollectionRefusal{"", input.label + ": changed while it was imported"};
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
      if (speak) {
        if (std::string code = FirstPipeCodeInRecord(record->bytes.data()); !code.empty()) {
          if (result.pipe_codes++ == 0) result.pipe_code = std::move(code);
        }
      }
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
      RawUtf8Warning(input.label + ":" + std::to_string(line.number));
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

std::string Importer::ChangedInput(const PassResult& first, const PassResult& second) const {
  // The digests are those of the inputs read, in their order.
  std::size_t read = 0;
  for (const Input& input : inputs_) {
    if (input.skipped) continue;
    if (read >= first.read.size() || read >= second.read.size() || first.read[read] != second.read[read]) {
      return input.label;
    }
    ++read;
  }
  return "an input";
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
    throw CollectionRefusal{"", ChangedInput(*first, result) + ": changed while it was imported"};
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
    throw CollectionRefusal{"", platform::QuoteName(paths_.data) + " was made by another program meanwhile; run the import again"};
  }
}

std::string Importer::Summary(const PassResult& first, std::int64_t adding, std::int64_t duplicates,
                              bool exists) const {
  const std::int64_t total = existing_ + adding;
  std::string summary = std::string(options_.dry_run ? "Would import " : "Imported ") + Plural(adding, "thought") +
                        ", refused " + std::to_string(first.refused) + "; ";
  const std::string data = platform::QuoteName(paths_.data);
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
  if (refused_entries_ > 0) {
    summary += "Skipped " + Plural(refused_entries_, "link") + " in a directory that the rule for links of quipwell(5) " +
               "does not follow (such as " + first_refused_entry_ + "); nothing was read through " +
               (refused_entries_ == 1 ? "it" : "them") + ".\n";
  }
  if (first.notes.reflowed > 0) {
    summary += "Re-flowed " + Plural(first.notes.reflowed, "thought") + " to " + std::to_string(options_.wrap_width) +
               " columns (--no-wrap refuses such thoughts instead).\n";
  }
  if (first.pipe_codes > 0) {
    summary += "Found the host's pipe codes (such as \"" + first.pipe_code + "\") in " +
               Plural(first.pipe_codes, "thought") + ", which the host shows as colours or macros, not as text.\n";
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

}  // namespace quipwell::quipdat::importing
