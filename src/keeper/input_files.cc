/*
 * Lists the regular files of a directory and probes an input's first bytes for NULs or UTF-16.
 * FilesInDirectory gathers candidate names by entry type, then walks each from the held descriptor
 * and files it as readable or refused, or drops it. StartOf reads the bytes that LooksBinary and
 * Utf16Form judge; UTF-16 Latin text holds NULs too, so LooksBinary alone cannot tell it from
 * binary data.
 */
#include "keeper/input_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/name_walk.h"

namespace quipwell::keeper {

DirectoryListing FilesInDirectory(const std::string& directory) {
  DirectoryListing listing;
  listing.directory = platform::File(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  listing.path = directory;
  if (!listing.directory.is_open()) throw DirectoryUnreadable{errno};
  // A second descriptor, because closedir closes the one fdopendir took over, while the listing's
  // own must stay open for the walks.
  const int fd = ::openat(listing.directory.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* entries = fd < 0 ? nullptr : ::fdopendir(fd);
  if (entries == nullptr) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    throw DirectoryUnreadable{error};
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno, cleared before each call,
  // tells them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(entries)) {
    const unsigned char type = entry->d_type;
    // Some file systems report no type, so DT_UNKNOWN stays in and the walk below decides.
    if (entry->d_name[0] != '.' && (type == DT_REG || type == DT_LNK || type == DT_UNKNOWN)) {
      names.emplace_back(entry->d_name);
    }
    errno = 0;
  }
  const int error = errno;
  ::closedir(entries);
  if (error != 0) throw DirectoryUnreadable{error};
  std::sort(names.begin(), names.end());
  for (std::string& name : names) {
    // Judged on descriptors, hop by hop, from the directory held.
    const platform::NameWalk walk = platform::WalkNameIn(listing.directory, directory, name);
    if (platform::RefusalFor(walk, O_RDONLY) != platform::Refusal::None) {
      listing.refused.push_back(std::move(name));  // to nothing, for all it may tell, too
    } else if (walk.object.is_open() && S_ISREG(walk.info.st_mode)) {
      listing.files.push_back(std::move(name));
    }
  }
  return listing;
}

std::string EntryPath(const DirectoryListing& listing, const std::string& leaf) {
  std::string entry = listing.path.ends_with('/') ? listing.path : listing.path + "/";
  return entry.append(leaf);
}

std::string StartOf(int fd, std::int64_t offset, std::int64_t length) {
  std::size_t want = kBinaryProbeBytes;
  if (length >= 0 && static_cast<std::uint64_t>(length) < want) want = static_cast<std::size_t>(length);
  std::string start(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd, start.data() + got, want - got, static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the probe like the end of the file, keeping the bytes read so far.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  start.resize(got);
  return start;
}

bool LooksBinary(std::string_view start) { return start.find('\0') != std::string_view::npos; }

std::string Utf16Form(std::string_view start) {
  if (start.starts_with("\xFF\xFE")) return "UTF-16 text (little-endian, by its byte order mark FFh FEh)";
  if (start.starts_with("\xFE\xFF")) return "UTF-16 text (big-endian, by its byte order mark FEh FFh)";
  // Without a mark: the NULs of Latin text, all in even or all in odd
  // places, and in at least half of the characters.
  const std::size_t pairs = start.size() / 2;
  std::size_t even = 0;
  std::size_t odd = 0;
  for (std::size_t i = 0; i < pairs * 2; ++i) {
    if (start[i] == '\0') ++(i % 2 == 0 ? even : odd);
  }
  // Without this, an empty start would pass the next test as 0 >= 0. With three pairs, one odd NUL
  // fails (2 < 3) and two pass (4 >= 3).
  if (pairs == 0) return "";
  if (even == 0 && odd * 2 >= pairs) return "UTF-16 text (little-endian: a NUL byte after each character)";
  if (odd == 0 && even * 2 >= pairs) return "UTF-16 text (big-endian: a NUL byte before each character)";
  return "";
}

}  // namespace quipwell::keeper
