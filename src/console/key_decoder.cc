#include "console/key_decoder.h"

#include <utility>

#include "console/console.h"

namespace quipwell::console {

namespace {

constexpr std::uint8_t kEsc = 0x1B;

// The introducers of strings that a terminal sends on its own: OSC, DCS,
// APC, PM and SOS.
constexpr std::string_view kStringIntroducers = "]P_^X";

constexpr std::uint8_t kBel = 0x07;
constexpr std::uint8_t kCan = 0x18;
constexpr std::uint8_t kSub = 0x1A;

}  // namespace

void KeyDecoder::Feed(std::string_view bytes) {
  for (const char c : bytes) Feed(static_cast<std::uint8_t>(c));
}

void KeyDecoder::SetTerminalKeys(std::vector<TerminalKey> keys) {
  terminal_keys_.clear();
  for (auto& key : keys) {
    if (key.bytes.size() >= 2 && key.bytes[0] == static_cast<char>(kEsc)) terminal_keys_.push_back(std::move(key));
  }
}

void KeyDecoder::Feed(std::uint8_t byte) {
  const bool after_cr = after_cr_;
  after_cr_ = false;
  if (!terminal_keys_.empty() && !replaying_ && (!held_.empty() || (state_ == State::Ground && byte == kEsc))) {
    Hold(byte);
    return;
  }
  if (state_ == State::Ground && byte == '\n' && after_cr) return;  // the LF of a CR LF pair
  switch (state_) {
    case State::Ground:
      Ground(byte);
      break;
    case State::Escape:
      Escape(byte);
      break;
    case State::Csi:
    case State::Ss3:
    case State::Discard:
      Sequence(byte);
      break;
    case State::LinuxFKey:
      LinuxFKey(byte);
      break;
    case State::Utf8:
      Utf8(byte);
      break;
    case State::String:
      String(byte);
      break;
  }
}

void KeyDecoder::Hold(std::uint8_t byte) {
  held_.push_back(static_cast<char>(byte));
  bool longer = false;
  for (const TerminalKey& key : terminal_keys_) {
    if (key.bytes == held_) {
      held_.clear();
      keys_ += key.key;
      return;
    }
    if (key.bytes.size() > held_.size() && key.bytes.compare(0, held_.size(), held_) == 0) longer = true;
  }
  if (!longer) Replay();
}

void KeyDecoder::Replay() {
  const std::string held = std::move(held_);
  held_.clear();
  replaying_ = true;
  Feed(held);
  replaying_ = false;
}

std::string KeyDecoder::TakeKey() {
  if (keys_.empty()) return {};
  const std::size_t length = keys_[0] == '\0' ? 2 : 1;
  std::string key = keys_.substr(0, length);
  keys_.erase(0, length);
  return key;
}

bool KeyDecoder::EscapePending() const {
  return !held_.empty() || (state_ != State::Ground && state_ != State::Utf8);
}

int KeyDecoder::PendingTimeoutMs(int escape_ms) const {
  return held_.empty() && state_ == State::String && (string_length_ > 0 || string_escape_) ? kStringTimeoutMs
                                                                                            : escape_ms;
}

void KeyDecoder::ResolveTimeout() {
  if (!held_.empty()) Replay();
  const State state = state_;
  if (state == State::String) {
    // ESC P or ESC X and nothing after it: that key with Alt. A string
    // broken off is dropped.
    const bool bare = string_length_ == 0 && !string_escape_;
    Start(State::Ground);
    if (bare) keys_ += AltKey(string_introducer_);
    return;
  }
  const bool meta = meta_;
  Start(State::Ground);
  if (meta) Character(kEsc);  // ESC ESC and nothing: two Esc keys
  if (state == State::Escape) {
    Character(kEsc);
  } else if (state == State::Ss3 && parameters_.empty()) {
    keys_ += AltKey('o');  // Esc, then O: Alt+O
  }
  parameters_.clear();
}

void KeyDecoder::Reset() {
  Start(State::Ground);
  held_.clear();
  after_cr_ = false;
  keys_.clear();
}

void KeyDecoder::Start(State state) {
  state_ = state;
  if (state == State::Ground || state == State::Escape) meta_ = false;
  if (state == State::Csi || state == State::Ss3) parameters_.clear();
  utf8_.Reset();
}

void KeyDecoder::Ground(std::uint8_t byte) {
  if (byte == kEsc) {
    Start(State::Escape);
  } else if (byte == 0x00) {
    keys_ += ExtendedKey(3);  // Ctrl+2 / Ctrl+Space
  } else if (byte == 0x7F) {
    Character(8);  // Backspace
  } else if (byte == '\r' || byte == '\n') {
    // Enter: CR, or LF (Ctrl+J, and keypad Enter on several terminals).
    Character(13);
    after_cr_ = byte == '\r';
  } else if (byte < 0x80) {
    Character(byte);
  } else {
    alt_character_ = false;
    state_ = State::Utf8;
    Utf8(byte);
  }
}

void KeyDecoder::Escape(std::uint8_t byte) {
  if (byte == '[' || byte == 'O') {
    const bool meta = meta_;
    Start(byte == '[' ? State::Csi : State::Ss3);
    meta_ = meta;
    return;
  }
  if (meta_) {
    // ESC ESC and then no sequence: the first was an Esc key of its own.
    Character(kEsc);
    Start(State::Escape);
    Escape(byte);
    return;
  }
  if (byte == kEsc) {
    meta_ = true;
    return;
  }
  if (kStringIntroducers.find(static_cast<char>(byte)) != std::string_view::npos) {
    Start(State::String);
    string_introducer_ = byte;
    string_length_ = 0;
    string_escape_ = false;
    return;
  }
  Start(State::Ground);
  if (byte >= 0x80) {
    // Alt with a character that the PC keyboard has no scan code for.
    alt_character_ = true;
    state_ = State::Utf8;
    Utf8(byte);
    return;
  }
  keys_ += AltKey(byte);
}

void KeyDecoder::Sequence(std::uint8_t byte) {
  if (byte < 0x20 || byte >= 0x7F) {
    // Not part of any sequence: what came so far is dropped, the byte is a
    // key of its own.
    Start(State::Ground);
    Ground(byte);
    return;
  }
  if (state_ == State::Csi && byte == '[' && parameters_.empty()) {
    state_ = State::LinuxFKey;
    return;
  }
  const bool final_byte = (byte >= 0x40 && byte <= 0x7E) || (state_ == State::Csi && byte == '$');
  if (!final_byte) {
    if (state_ != State::Discard) parameters_.push_back(static_cast<char>(byte));
    if (parameters_.size() > kMaxSequenceParameters) state_ = State::Discard;
    return;
  }
  if (state_ == State::Discard) {
    Start(State::Ground);
    return;
  }
  const char introducer = state_ == State::Csi ? '[' : 'O';
  const bool meta = meta_;
  Start(State::Ground);
  keys_ += SequenceKey(introducer, parameters_, byte, meta);
  parameters_.clear();
}

void KeyDecoder::LinuxFKey(std::uint8_t byte) {
  const bool meta = meta_;
  Start(State::Ground);
  if (byte >= 'A' && byte <= 'E') {
    keys_ += LinuxFunctionKey(byte, meta);
  } else if (byte < 0x20 || byte >= 0x7F) {
    Ground(byte);
  }
}

void KeyDecoder::String(std::uint8_t byte) {
  if (string_escape_) {
    string_escape_ = false;
    if (byte == '\\') {
      Start(State::Ground);  // ST
      return;
    }
    // An ESC that is not ST ends the string and begins a sequence of its own.
    Start(State::Escape);
    Escape(byte);
    return;
  }
  if (byte == kBel || byte == kCan || byte == kSub) {
    Start(State::Ground);
    return;
  }
  if (byte == kEsc) {
    string_escape_ = true;
    return;
  }
  // Past the limit the string counts as over: what follows is typed again.
  if (++string_length_ >= kMaxStringLength) Start(State::Ground);
}

void KeyDecoder::Utf8(std::uint8_t byte) {
  const auto result = utf8_.Feed(byte);
  switch (result.status) {
    case platform::Utf8Decoder::Status::Pending:
      return;
    case platform::Utf8Decoder::Status::Character:
      state_ = State::Ground;
      if (alt_character_) return;
      if (const auto cp437 = platform::UnicodeToCp437(result.character); cp437 && *cp437 != 0) {
        if (*cp437 < 0x20) {
          keys_ += kTypedGlyph;
        } else {
          Character(*cp437);
        }
      }
      return;
    case platform::Utf8Decoder::Status::Invalid:
      state_ = State::Ground;
      return;
    case platform::Utf8Decoder::Status::Broken:
      state_ = State::Ground;
      Ground(byte);
      return;
  }
}

}  // namespace quipwell::console
