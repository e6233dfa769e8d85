// The ways of opening the collection's files and of reading thought
// numbers that the commands share; what stops them is a refusal.
#include "quipdat/command_line.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/name_walk.h"

namespace quipwell::quipdat {

using platform::File;

// Opens for reading and refuses all but a regular file. The hint is given only when the name does
// not exist and NotARegularFile finds nothing odd there.
File OpenCollectionFile(const std::string& path, std::string_view missing_hint) {
  bool is_link = false;
  const int fd = platform::OpenNoStrangeLink(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, &is_link);
  if (fd < 0) {
    // Saved at once, as the name walk below may change errno.
    const int error = errno;
    if (const std::string refused = platform::RefusalText(platform::WalkName(path.c_str()));
        error == EACCES && !refused.empty()) {
      throw CollectionRefusal{path, refused};
    }
    // A socket, or a link to nothing: no hint to import through it.
    if (const std::string kind = NotARegularFile(path); !kind.empty()) throw CollectionRefusal{path, kind};
    throw CollectionRefusal{path, ErrorText(error), error == ENOENT ? std::string(missing_hint) : ""};
  }
  File file(fd);
  struct stat info {};
  // Asks the open descriptor, so the answer concerns the file that will be read even if the name
  // has changed since.
  if (::fstat(fd, &info) != 0) throw CollectionRefusal{path, ErrorText(errno)};
  if (!S_ISREG(info.st_mode)) {
    const std::string kind = NotARegularFile(path);
    // This second look goes by the name, which may show a regular file by now; the general words
    // then serve.
    throw CollectionRefusal{path, kind.empty() ? "not a regular file" : kind};
  }
  return file;
}

File OpenData(const CollectionPaths& paths) {
  return OpenCollectionFile(paths.data, "add thoughts with: quipdat import FILE");
}

std::vector<ThoughtRange> NumberOperands(const Options& options) {
  std::string why;
  std::optional<std::vector<ThoughtRange>> ranges =
      ParseThoughtRanges({options.operands.begin() + 1, options.operands.end()}, why);
  if (!ranges) throw UsageError{why};
  return std::move(*ranges);
}

void RequireAllThere(const std::vector<ThoughtRange>& ranges, std::int64_t count, const CollectionPaths& paths,
                     Ending& ending) {
  if (const std::optional<std::string> missing = FirstBeyond(ranges, count)) {
    // Cleared so that the refusal goes out without the text set earlier.
    ending.not_done.clear();
    throw CollectionRefusal{"", NoSuchThought(*missing, paths.data, count)};
  }
}

int TerminalWidth() {
  constexpr int kDefaultWidth = 80;
  winsize size {};
  // The call fails when output goes to a pipe or file, and a terminal may report 0 columns; both
  // give 80.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultWidth;
}

}  // namespace quipwell::quipdat
