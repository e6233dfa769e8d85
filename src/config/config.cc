#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/failure.h"
#include "platform/file_size.h"
#include "platform/name_walk.h"
#include "platform/ownership.h"

namespace quipwell::config {

namespace {

// The rule of the default bars: a single stroke, 36 double strokes and a
// single stroke, in heart-code colour 7.
std::string DefaultBar() {
  std::string bar = "\x03" "7" "\xC4";
  bar.append(36, '\xCD');
  bar += '\xC4';
  return bar;
}

constexpr int kEndOfFileMark = 26;

}  // namespace

std::string DefaultConfigText() {
  const ConfigLines settings = DefaultConfig();
  const std::array<std::string_view, 13> lines = {
      settings.HeaderLine1,
      settings.HeaderLine2,
      settings.HeaderBar,
      settings.FooterBar,
      settings.ThoughtColor,
      settings.TrailerColor,
      "",
      ";The First Line is The First Line Of The QUIPWELL.MNU When Created",
      ";The Second Line is The Second Line Of The QUIPWELL.MNU When Created",
      ";The Third Line is The Header Bar Before The Thought Generated",
      ";The Fourth Line is The Footer Bar After The Thought Generated",
      ";The Fifth Line is The Heart-Code Color of The Thought Itself",
      ";The Sixth Line is The Heart-Code Color of The Last 2 Lines of QUIPWELL.MNU",
  };
  std::string text;
  for (std::string_view line : lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

ConfigLines DefaultConfig() {
  const std::string bar = DefaultBar();
  return {"\x03" "2" "And Now...", "\x03" "2" "Deep Thoughts - By Tamberlow", bar, bar, "U", "2"};
}

ConfigDecision DecideConfig(const ConfigProbe& probe) {
  using Step = ConfigDecision::Step;
  using platform::Found;
  if (probe.size > 0) return {Step::Read};
  if (probe.found == Found::UntrustedLink) return {Step::End, Failure::PathFileAccessError};
  if (probe.holds_bytes) {
    return {Step::End, platform::FailureForErrno(probe.open_error, platform::FileOp::OpenRead,
                                                 platform::FileKind::Text, kConfigFileName)};
  }
  switch (probe.found) {
    case Found::Missing:
    case Found::Unknown:
      // Writing tells why it cannot be done, where it cannot.
      return {Step::WriteDefaultsThenRead};
    case Found::Regular:
      // An empty file is given the defaults in place, so that a second name
      // of it shows them too (the probe has judged that name).
      if (!probe.through_link) return {Step::WriteDefaultsThenRead};
      break;
    default:
      break;
  }
  return {Step::NoticeThenEnd, Failure::PathFileAccessError};
}

ConfigLines LoadOrCreateConfig(console::Console& console, const char* name) {
  platform::ProbedFile probed = platform::OpenIfPresent(name);
  const ConfigProbe probe{probed.size,  probed.open_error,   probed.holds_bytes,
                          probed.found, probed.through_link, probed.single_name};
  const ConfigDecision decision = DecideConfig(probe);
  ConfigLines config;
  switch (decision.step) {
    case ConfigDecision::Step::Read:
      ReadConfig(probed.file, config, probed.may_have_holes);
      break;
    case ConfigDecision::Step::WriteDefaultsThenRead:
      // A missing file is made whole before it has its name, so that runs
      // started together never read a part of it; when another run gave it
      // the name first, its file is read.
      // (A name that could not be looked at is opened as before, so that
      // the open tells why nothing can be written there.)
      WriteDefaultConfig(console, name,
                         probe.found == platform::Found::Missing ? DefaultsInto::NewFile : DefaultsInto::PresentFile);
      LoadConfig(config, name);
      break;
    case ConfigDecision::Step::NoticeThenEnd:
      ShowConfigNotice(console);
      Fail(decision.failure, probe.open_error);
    case ConfigDecision::Step::End:
      Fail(decision.failure, probe.open_error);
  }
  return config;
}

void ShowConfigNotice(console::Console& console) {
  console.ClearScreen();
  console.Locate(13, 1);
  console.SetColor(31);
  console.PrintText("Configuration File Not Found...Initializing the deafult...", true);
  console.SetColor(7);
  // The notice is meant to be on the screen while the file is written.
  console.Flush();
}

namespace {

// The temporary file that the defaults are written into before they get
// the name: beside the configuration file, named after it and the process.
// Deleted when it goes out of scope, so a failed write leaves nothing.
class DefaultsTemporary {
  static constexpr const char* kDataFileName = "QUIPWELL.DAT";

 public:
  explicit DefaultsTemporary(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    const std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string stem = std::string(name.substr(0, base)) + "." + std::string(name.substr(base)) + "." +
                             std::to_string(::getpid());
    // A name left by an earlier process of the same number is passed over.
    for (int attempt = 0;; ++attempt) {
      path_ = attempt == 0 ? stem : stem + "-" + std::to_string(attempt);
      // Exclusive, so never through a link; the mode is the one a plain
      // create of the configuration file gets.
      int fd;
      do {
        fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
      } while (fd < 0 && errno == EINTR);
      if (fd >= 0) {
        file_ = platform::File(fd);
        platform::GiveOwnerReadWrite(fd);
        // The board's, like the data file beside it, not root's.
        struct stat model {};
        const std::string data = std::string(name.substr(0, base)) + kDataFileName;
        if (platform::BoardModel(path_, data, model)) static_cast<void>(platform::GiveToBoard(fd, model));
        return;
      }
      if (errno != EEXIST || attempt == kAttempts) {
        const int error = errno;
        path_.clear();
        platform::FailWithErrno(error, platform::FileOp::OpenWrite, platform::FileKind::Text,
                                std::string(name).c_str());
      }
    }
  }
  DefaultsTemporary(const DefaultsTemporary&) = delete;
  DefaultsTemporary& operator=(const DefaultsTemporary&) = delete;
  ~DefaultsTemporary() {
    file_.Close();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  const platform::File& file() const { return file_; }
  const std::string& path() const { return path_; }
  // The file was moved to its name: there is nothing left to delete.
  void Moved() { path_.clear(); }

 private:
  static constexpr int kAttempts = 100;
  std::string path_;
  platform::File file_;
};

// Gives the written temporary file the configuration file's name unless a
// file has it by now; false when one has. A second name (link(2)) is taken
// where the file system allows it, a rename that replaces nothing
// elsewhere, and a plain rename where the file system has neither.
bool PublishDefaults(DefaultsTemporary& temporary, const char* name) {
  if (::link(temporary.path().c_str(), name) == 0) return true;
  int error = errno;
  if (error == EPERM || error == EOPNOTSUPP || error == ENOSYS) {
    if (::renameat2(AT_FDCWD, temporary.path().c_str(), AT_FDCWD, name, RENAME_NOREPLACE) == 0) {
      temporary.Moved();
      return true;
    }
    error = errno;
    if (error == EINVAL || error == ENOSYS) {
      if (::rename(temporary.path().c_str(), name) == 0) {
        temporary.Moved();
        return true;
      }
      error = errno;
    }
  }
  if (error == EEXIST) return false;
  platform::FailWithErrno(error, platform::FileOp::OpenWrite, platform::FileKind::Text, name);
}

}  // namespace

bool WriteDefaultConfig(console::Console& console, const char* name, DefaultsInto into) {
  ShowConfigNotice(console);
  const std::string text = DefaultConfigText();
  if (into == DefaultsInto::NewFile) {
    DefaultsTemporary temporary(name);
    platform::WriteAll(temporary.file(), text.data(), text.size(), platform::FileKind::Text);
    return PublishDefaults(temporary, name);
  }
  // Never through a link, and into a second name only as the rule for
  // links allows: the defaults must not land in another user's file.
  const platform::NameWalk walk = platform::WalkName(name);
  if (walk.through_link) Fail(Failure::PathFileAccessError, ELOOP);
  const int fd = platform::OpenWalked(walk, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) platform::FailWithErrno(errno, platform::FileOp::OpenWrite, platform::FileKind::Text, name);
  platform::File file(fd);
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode)) Fail(Failure::PathFileAccessError);
  platform::WriteAll(file, text.data(), text.size(), platform::FileKind::Text);
  return true;
}

void LoadConfig(ConfigLines& config, const char* name) {
  ReadConfig(platform::Open(name, O_RDONLY, platform::FileKind::Text), config);
}

void ReadConfig(const platform::File& file, ConfigLines& config, bool skip_holes) {
  LineReader reader(file, skip_holes);
  for (std::string* field : {&config.HeaderLine1, &config.HeaderLine2, &config.HeaderBar, &config.FooterBar,
                             &config.ThoughtColor, &config.TrailerColor}) {
    *field = reader.ReadLine();
  }
}

LineReader::Ahead LineReader::SkipHole() {
  if (position_ < 0) position_ = ::lseek(file_.fd(), 0, SEEK_CUR);
  hole_from_ = position_;
  const off_t data = position_ < 0 ? -1 : ::lseek(file_.fd(), static_cast<off_t>(position_), SEEK_DATA);
  if (data >= 0) {
    const bool hole = data > position_;
    position_ = data;
    return hole ? Ahead::HoleThenData : Ahead::Data;
  }
  if (position_ >= 0 && errno == ENXIO) {
    // No data from here on: a hole up to the end, or the end itself. The
    // position is then the end, after the hole's stand-in.
    const off_t end = ::lseek(file_.fd(), 0, SEEK_END);
    if (end <= position_) return Ahead::End;
    position_ = end;
    return Ahead::HoleThenEnd;
  }
  // A file system that cannot tell (or a file that cannot seek) is read
  // byte by byte, holes and all, from where it stands.
  skip_holes_ = false;
  return Ahead::Data;
}

int LineReader::Peek() {
  if (ended_) return -1;
  if (next_ == length_) {
    if (exhausted_) {
      ended_ = true;
      return -1;
    }
    // A skipped hole stands in the buffer as one zero byte: the reader drops
    // zero bytes, so their number never matters, only that there are some
    // (between a CR and a LF, or before the end of the file).
    std::size_t start = 0;
    if (skip_holes_) {
      const Ahead ahead = SkipHole();
      if (ahead == Ahead::End) {
        ended_ = true;
        return -1;
      }
      if (ahead != Ahead::Data) buffer_[start++] = 0;
      exhausted_ = ahead == Ahead::HoleThenEnd;
    }
    start_ = start;
    ssize_t n = 0;
    while (!exhausted_ && (n = ::read(file_.fd(), buffer_ + start, sizeof buffer_ - start)) < 0 && errno == EINTR) {
    }
    if (n < 0) platform::FailWithErrno(errno, platform::FileOp::Read, platform::FileKind::Text, "");
    length_ = start + static_cast<std::size_t>(n);
    next_ = 0;
    if (position_ >= 0) position_ += n;
    // A short read of a file means its end: no further read to confirm it.
    exhausted_ = exhausted_ || static_cast<std::size_t>(n) < sizeof buffer_ - start;
    if (length_ == 0) {
      ended_ = true;
      return -1;
    }
  }
  const int byte = static_cast<unsigned char>(buffer_[next_]);
  if (byte == kEndOfFileMark) {
    ended_ = true;
    return -1;
  }
  return byte;
}

void LineReader::Advance() { ++next_; }

bool LineReader::AtEnd() { return Peek() < 0; }

std::int64_t LineReader::Offset() {
  // Nothing read yet: where the file stands.
  if (position_ < 0 && skip_holes_) position_ = ::lseek(file_.fd(), 0, SEEK_CUR);
  if (position_ < 0) return -1;
  if (next_ < start_) return hole_from_;
  return position_ - static_cast<std::int64_t>(length_ - next_);
}

std::string LineReader::ReadLine() {
  if (AtEnd()) Fail(Failure::InputPastEndOfFile);
  std::string line;
  // A CR directly after a stored LF is content, not a line end.
  bool after_stored_line_feed = false;
  for (int byte; (byte = Peek()) >= 0;) {
    Advance();
    if (byte == 0) continue;
    if (byte == '\r' && !after_stored_line_feed) {
      if (Peek() == '\n') Advance();
      break;
    }
    if (line.size() == platform::kMaxTextBytes) Fail(Failure::OutOfStringSpace);
    line += static_cast<char>(byte);
    after_stored_line_feed = byte == '\n';
  }
  return line;
}

}  // namespace quipwell::config
