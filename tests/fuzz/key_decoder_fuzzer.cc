// The key decoder on any bytes a terminal (or a user pasting garbage) can
// send:
// - every key it delivers is a PollKey text: one byte 1-255, byte 0 and a
//   scan code the PC keyboard reports, or the typed glyph (0, 0);
// - bytes fed one at a time or in chunks of any size give the same keys;
// - after a time-out no Esc is pending, and whatever came before, a key
//   typed after that pause arrives as itself;
// - a known key sent after any garbage and a pause is decoded as that key;
// - all of it with or without a terminal description's key strings.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "console/key_decoder.h"
#include "fuzz/fuzz_support.h"

namespace {

using quipwell::console::KeyDecoder;
using quipwell::console::TerminalKey;

// Key strings of a description: one that hides a built-in key, one that
// gives a built-in Alt key another meaning, prefixes of each other.
const std::vector<TerminalKey>& EntryKeys() {
  static const std::vector<TerminalKey> keys = {
      {"\x1b[1~", ""},
      {"\x1b" "A", std::string("\0\x48", 2)},
      {"\x1b[11;9~", std::string("\0\x3b", 2)},
      {"\x1b[11", std::string("\0\x3c", 2)},
      {"\x1bOM", "\r"},
      {"\x1b]", "x"},
  };
  return keys;
}

bool Reported(int scan) {
  return scan == 3 || (scan >= 15 && scan <= 25) || (scan >= 30 && scan <= 38) || (scan >= 44 && scan <= 50) ||
         (scan >= 59 && scan <= 68) || (scan >= 71 && scan <= 73) || scan == 75 || scan == 77 ||
         (scan >= 79 && scan <= 140);
}

std::string Drain(KeyDecoder& decoder) {
  std::string keys;
  while (decoder.HasKey()) {
    const std::string key = decoder.TakeKey();
    FUZZ_CHECK(key.size() == 1 || key.size() == 2);
    if (key.size() == 1) {
      FUZZ_CHECK(key[0] != '\0');
    } else {
      FUZZ_CHECK(key[0] == '\0');
      FUZZ_CHECK(Reported(static_cast<unsigned char>(key[1])) || key == quipwell::console::kTypedGlyph);
    }
    keys += key;
  }
  FUZZ_CHECK(decoder.TakeKey().empty());
  return keys;
}

void Pause(KeyDecoder& decoder) {
  if (decoder.EscapePending()) decoder.ResolveTimeout();
  FUZZ_CHECK(!decoder.EscapePending());
}

// Keys whose bytes, sent after a pause, must come out as exactly this.
struct KnownKey {
  std::string_view bytes;
  std::string_view key;
};
constexpr KnownKey kKnownKeys[] = {
    {"a", "a"},
    {"\r", "\r"},
    {"\x7f", "\x08"},
    {"\x1b[A", std::string_view("\0\x48", 2)},
    {"\x1b[3~", std::string_view("\0\x53", 2)},
    {"\x1b[1;5D", std::string_view("\0\x73", 2)},
    {"\xc3\xa9", "\x82"},  // é
    {"\xe2\x86\x90", quipwell::console::kTypedGlyph},  // ←, whose byte is Esc's
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const KnownKey& known = kKnownKeys[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kKnownKeys) - 1)];
  const std::size_t chunk = input.ConsumeIntegralInRange<std::size_t>(1, 16);
  const bool with_entry = input.ConsumeBool();
  const std::string bytes = input.ConsumeRemainingBytesAsString();
  const auto decoder = [&] {
    KeyDecoder made;
    if (with_entry) made.SetTerminalKeys(EntryKeys());
    return made;
  };

  KeyDecoder whole = decoder();
  whole.Feed(bytes);
  const std::string keys = Drain(whole);

  KeyDecoder one_by_one = decoder();
  std::string keys_one_by_one;
  for (unsigned char byte : bytes) {
    one_by_one.Feed(byte);
    keys_one_by_one += Drain(one_by_one);
  }
  FUZZ_CHECK(keys_one_by_one == keys);
  FUZZ_CHECK(whole.EscapePending() == one_by_one.EscapePending());

  KeyDecoder chunked = decoder();
  std::string keys_chunked;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    chunked.Feed(std::string_view(bytes).substr(at, chunk));
    keys_chunked += Drain(chunked);
  }
  FUZZ_CHECK(keys_chunked == keys);

  // A pause, then a key: the garbage before it is resolved or dropped, and
  // the key comes out whole, as the last thing delivered.
  Pause(whole);
  Drain(whole);
  whole.Feed(known.bytes);
  Pause(whole);
  FUZZ_CHECK(Drain(whole) == known.key);

  // Reset forgets everything.
  one_by_one.Reset();
  FUZZ_CHECK(!one_by_one.HasKey());
  FUZZ_CHECK(!one_by_one.EscapePending());
  return 0;
}
