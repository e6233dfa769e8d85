#include "keeper/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string_view>

#include "platform/file.h"

namespace quipwell::keeper {

namespace {

constexpr std::string_view kSettings = "QUIPWELL.CFG";
constexpr std::string_view kMenu = "QUIPWELL.MNU";
// How old a rewrite's temporary file must be before it counts as left over.
constexpr std::time_t kRewriteAge = 3600;
// The characters mkstemp(3) puts in place of its six X's.
constexpr std::size_t kRandomLength = 6;

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The process that a name ending in PID or PID-N was made by, or 0.
pid_t ProcessOf(std::string_view suffix) {
  const std::size_t dash = suffix.find('-');
  const std::string_view number = suffix.substr(0, dash);
  if (!AllDigits(number) || number.size() > 9) return 0;
  if (dash != std::string_view::npos && !AllDigits(suffix.substr(dash + 1))) return 0;
  return static_cast<pid_t>(std::stol(std::string(number)));
}

bool Gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

bool RandomSuffix(std::string_view suffix) {
  return suffix.size() == kRandomLength && std::all_of(suffix.begin(), suffix.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
         });
}

struct Wanted {
  bool runs = false;         // .QUIPWELL.CFG.PID[-N] and .QUIPWELL.MNU.PID of a process that is gone
  std::string rewrite_base;  // .BASE.XXXXXX an hour old; "" for none
};

// The part of `name` after ".BASE.", if it has that form.
std::optional<std::string_view> SuffixOf(std::string_view name, std::string_view base) {
  if (base.empty() || name.size() <= base.size() + 2 || name[0] != '.' || name.substr(1, base.size()) != base ||
      name[base.size() + 1] != '.') {
    return std::nullopt;
  }
  return name.substr(base.size() + 2);
}

// Why `name` in the directory open as `listing` is left over, or "".
std::string LeftBy(DIR* listing, std::string_view name, const Wanted& wanted, std::int64_t& bytes) {
  const std::optional<std::string_view> settings = wanted.runs ? SuffixOf(name, kSettings) : std::nullopt;
  const std::optional<std::string_view> menu = wanted.runs ? SuffixOf(name, kMenu) : std::nullopt;
  const std::optional<std::string_view> rewrite = SuffixOf(name, wanted.rewrite_base);
  if (!settings && !menu && !rewrite) return "";
  struct stat info {};
  if (::fstatat(::dirfd(listing), std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(info.st_mode)) {
    return "";
  }
  bytes = info.st_size;
  const pid_t pid = ProcessOf(settings ? *settings : menu ? *menu : std::string_view());
  const std::string process = "(process " + std::to_string(pid) + ", now gone) that was cut off while it wrote ";
  if (menu && Gone(pid)) return "a normal run of quipwell " + process + "a new menu";
  if (settings && Gone(pid)) return "a first run of quipwell " + process + "the default settings";
  if (rewrite && RandomSuffix(*rewrite) && info.st_mtim.tv_sec + kRewriteAge < std::time(nullptr)) {
    return "a rewrite of " + std::string(kSettings) + " (fix-config or config edit) that was cut off more than an "
           "hour ago";
  }
  return "";
}

void Scan(const std::string& directory, const Wanted& wanted, std::vector<Leftover>& found) {
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return;
  std::vector<Leftover> here;
  while (const dirent* entry = ::readdir(listing)) {
    std::int64_t bytes = 0;
    if (std::string left_by = LeftBy(listing, entry->d_name, wanted, bytes); !left_by.empty()) {
      here.push_back({directory == "." ? std::string(entry->d_name) : directory + "/" + entry->d_name,
                      std::move(left_by), bytes});
    }
  }
  ::closedir(listing);
  std::sort(here.begin(), here.end(), [](const Leftover& a, const Leftover& b) { return a.path < b.path; });
  for (Leftover& leftover : here) found.push_back(std::move(leftover));
}

}  // namespace

std::vector<Leftover> FindLeftovers(const CollectionPaths& paths) {
  // A rewrite of the settings makes its file beside the one their name
  // leads to.
  const std::string target = Resolved(paths.config);
  const std::string rewrites = platform::DirectoryOf(target);
  const std::string base = target.substr(target.rfind('/') + 1);
  const std::string board = platform::DirectoryOf(paths.config);
  struct stat a {};
  struct stat b {};
  const bool same = ::stat(rewrites.c_str(), &a) != 0 || ::stat(board.c_str(), &b) != 0 ||
                    (a.st_dev == b.st_dev && a.st_ino == b.st_ino);
  std::vector<Leftover> found;
  Scan(board, {.runs = true, .rewrite_base = same ? base : ""}, found);
  if (!same) Scan(rewrites, {.rewrite_base = base}, found);
  return found;
}

void RemoveLeftovers(const CollectionPaths& paths) {
  for (const Leftover& leftover : FindLeftovers(paths)) static_cast<void>(::unlink(leftover.path.c_str()));
}

}  // namespace quipwell::keeper
