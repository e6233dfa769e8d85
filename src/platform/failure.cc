#include "platform/failure.h"

#include <array>

namespace quipwell {

std::string_view FailureMessage(Failure failure) {
  // Indexed by Failure; the texts are the program's own and exact.
  static constexpr std::array<std::string_view, 16> kMessages = {
      "File not found",
      "Path not found",
      "Permission denied",
      "Path/File access error",
      "Too many files",
      "Disk full",
      "Input past end of file",
      "Bad record number",
      "Advanced feature unavailable",
      "Disk not ready",
      "Disk-media error",
      "Device unavailable",
      "Device fault",
      "Device I/O error",
      "Out of string space",
      "Illegal function call",
  };
  return kMessages.at(static_cast<std::size_t>(failure));
}

FailureSite SiteOf(SourcePoint where) {
  std::string_view path = where.file;
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  // FNV-1a over the base name, folded to 16 bits: the same file gives the
  // same code in every build, wherever the tree was checked out.
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : path) {
    hash ^= c;
    hash *= 16777619u;
  }
  return {static_cast<std::uint16_t>((hash >> 16) ^ (hash & 0xFFFFu)),
          static_cast<std::uint16_t>(where.line)};
}

void Fail(Failure failure, SourcePoint where) { throw FatalFailure{failure, SiteOf(where), 0}; }

void Fail(Failure failure, int error, SourcePoint where) { throw FatalFailure{failure, SiteOf(where), error}; }

}  // namespace quipwell
