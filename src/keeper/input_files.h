// What import reads of the names it is given: a directory stands for the
// regular files directly in it, and what is not text is left out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"

namespace quipwell::keeper {

// Why a directory could not be listed: the errno.
struct DirectoryUnreadable {
  int error = 0;
};

// A directory given to import. Its entries are not names the user typed,
// so each is taken under the rule for links (platform/name_walk.h), walked
// from the directory held here, never again through the directory's name.
struct DirectoryListing {
  platform::File directory;  // held open for as long as its entries are read
  std::string path;          // as given
  // The entries (names starting with "." left out) whose walk ends at a
  // regular file, in byte order of their names. Directories, FIFOs,
  // devices and trusted links to nothing are not there. Below it nothing
  // is read.
  std::vector<std::string> files;
  // The entries the rule refuses (another user's link, a dangling one
  // too, a second name of another user's file), in the same order;
  // nothing is read through them.
  std::vector<std::string> refused;
};

// Lists `directory` (its name followed as given). Throws
// DirectoryUnreadable.
DirectoryListing FilesInDirectory(const std::string& directory);

// `leaf` of the listing as a path, for messages.
std::string EntryPath(const DirectoryListing& listing, const std::string& leaf);

// How much of a file's start is looked at for a NUL byte: text never holds
// one, a binary file (an index of offsets, a program) nearly always does.
inline constexpr std::size_t kBinaryProbeBytes = 4096;

// The first kBinaryProbeBytes of the file open as `fd` from `offset`, at
// most `length` of them when that is not negative; read with pread, so its
// offset does not move.
std::string StartOf(int fd, std::int64_t offset = 0, std::int64_t length = -1);

// True when `start` holds a NUL byte.
bool LooksBinary(std::string_view start);

// What `start`, the first bytes of an input, tells of UTF-16 text: "UTF-16
// text (little-endian, by its byte order mark)" and the like, or "" when
// it does not look like UTF-16. Known by a byte order mark, or, without
// one, by NUL bytes in every other byte and in no byte between them (the
// high half of each character of Latin text).
std::string Utf16Form(std::string_view start);

// Why import does not read such an input, after Utf16Form's words.
inline constexpr std::string_view kUtf16Advice =
    "; import reads UTF-8 text: convert it first, as with iconv -f UTF-16 -t UTF-8";

}  // namespace quipwell::keeper
