#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "platform/failure.h"
#include "platform/file_size.h"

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
      if (!probe.through_link && probe.single_name) return {Step::WriteDefaultsThenRead};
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
      ReadConfig(probed.file, config);
      break;
    case ConfigDecision::Step::WriteDefaultsThenRead:
      WriteDefaultConfig(console, name);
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

void WriteDefaultConfig(console::Console& console, const char* name) {
  ShowConfigNotice(console);
  // Never through a link, and only into a regular file of one name: the
  // defaults must not land outside the board's directory.
  platform::File file =
      platform::Open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY, platform::FileKind::Text);
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink > 1) {
    Fail(Failure::PathFileAccessError);
  }
  const std::string text = DefaultConfigText();
  platform::WriteAll(file, text.data(), text.size(), platform::FileKind::Text);
}

void LoadConfig(ConfigLines& config, const char* name) {
  ReadConfig(platform::Open(name, O_RDONLY, platform::FileKind::Text), config);
}

void ReadConfig(const platform::File& file, ConfigLines& config) {
  LineReader reader(file);
  for (std::string* field : {&config.HeaderLine1, &config.HeaderLine2, &config.HeaderBar, &config.FooterBar,
                             &config.ThoughtColor, &config.TrailerColor}) {
    *field = reader.ReadLine();
  }
}

int LineReader::Peek() {
  if (ended_) return -1;
  if (next_ == length_) {
    if (exhausted_) {
      ended_ = true;
      return -1;
    }
    ssize_t n;
    do {
      n = ::read(file_.fd(), buffer_, sizeof buffer_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) platform::FailWithErrno(errno, platform::FileOp::Read, platform::FileKind::Text, "");
    length_ = static_cast<std::size_t>(n);
    next_ = 0;
    // A short read of a file means its end: no further read to confirm it.
    exhausted_ = length_ < sizeof buffer_;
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
