/*
 * Turns a Fault into a command line that sets up the fault, runs a program under it and saves what
 * is left, then reads directories back as name-to-content maps for comparison. Files are staged
 * first, Wrap() builds options that the caller runs, and Kept() has something to read only after
 * that run. Fault values reach the shell script as positional parameters, so Wrap() and the script
 * must agree on their order. The probes further down tell a test whether this machine can produce
 * a given fault.
 */
#include "e2e/reliability_faults.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <regex>
#include <stdexcept>

namespace quipwell::e2e::reliability {

namespace {

std::string FaultfsBinary() {
#ifdef QUIPWELL_FAULTFS_BINARY
  return QUIPWELL_FAULTFS_BINARY;
#else
  return "";
#endif
}

// $1 work, $2 stage, $3 keep, $4 tmpfs options, $5 prepare, $6 read-only,
// $7 removed directory, $8 unprivileged, $9 file-size limit, $10 open-file
// limit, $11 cleanup, $12 faultfs binary, $13 faultfs rules; then the
// program and its arguments.
constexpr const char* kScript = R"(
work=$1; stage=$2; keep=$3; tmpfs=$4; prepare=$5; readonly=$6; gone=$7; nobody=$8
fsize=$9; shift 9; nofile=$1; cleanup=$2; faultfs=$3; rules=$4; shift 4
files=$work
if [ -n "$tmpfs" ]; then mount -t tmpfs -o "$tmpfs" tmpfs "$work" || exit 125; fi
if [ -n "$rules" ]; then
  files=$work.backing
  mkdir -p "$files" && cp -a "$stage"/. "$files"/ || exit 125
  "$faultfs" "$files" "$work" $rules </dev/null >/dev/null 2>&1 & fs=$!
  until grep -q " $work fuse" /proc/self/mounts; do kill -0 $fs 2>/dev/null || exit 125; sleep 0.01; done
  cd "$work" || exit 125
else
  cd "$work" || exit 125
  cp -a "$stage"/. . || exit 125
fi
if [ -n "$prepare" ]; then sh -c "$prepare" || exit 125; fi
if [ "$readonly" = 1 ]; then mount -o remount,ro "$work" || exit 125; fi
if [ "$gone" = 1 ]; then mkdir gone && cd gone && rmdir "$work/gone" || exit 125; fi
if [ "$nobody" = 1 ]; then set -- setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"; fi
if [ -n "$fsize$nofile" ]; then
  set -- prlimit ${fsize:+--fsize=$fsize:$fsize} ${nofile:+--nofile=$nofile:$nofile} -- "$@"
fi
"$@"; status=$?
if [ -n "$cleanup" ]; then (cd "$work" 2>/dev/null && sh -c "$cleanup"); fi
if [ -n "$rules" ]; then cd / && umount "$work" && wait $fs; fi
if cd "$files" 2>/dev/null; then cp -a . "$keep"/ || exit 125; fi
exit $status
)";


}  // namespace

FaultBench::FaultBench() {
  // The unprivileged user must be able to reach the work directory.
  if (chmod(root_.path().c_str(), 0755) != 0) throw std::runtime_error("chmod");
  for (const char* name : {"stage", "work", "keep"}) root_.MakeDirectory(name);
  // The script's `cp -a "$stage"/.` carries the stage directory's own mode onto the work
  // directory, so both need 0777 for uid 65534 to create files there.
  chmod(root_.Path("stage").c_str(), 0777);
  chmod(root_.Path("work").c_str(), 0777);
}

void FaultBench::Stage(const std::string& name, const std::string& bytes, unsigned mode) const {
  root_.Write("stage/" + name, bytes);
  // An explicit chmod is not subject to the umask, and `cp -a` then keeps these bits in the work
  // directory.
  if (chmod(StagePath(name).c_str(), mode) != 0) throw std::runtime_error("chmod " + name);
}

RunOptions FaultBench::Wrap(const RunOptions& program, const Fault& fault) const {
  std::string tmpfs;
  // An inode limit alone has no effect, as it is added only to a sized tmpfs. With 65536 bytes and
  // 10 inodes the options are "size=65536,mode=0777,nr_inodes=10".
  if (fault.tmpfs_bytes > 0) {
    tmpfs = "size=" + std::to_string(fault.tmpfs_bytes) + ",mode=0777";
    if (fault.tmpfs_inodes > 0) tmpfs += ",nr_inodes=" + std::to_string(fault.tmpfs_inodes);
  }
  RunOptions options = program;
  std::vector<std::string> args;
  // Private propagation keeps the mounts out of the caller's namespace. They vanish with the
  // script, which is why it copies the files to keep before it exits.
  if (fault.NeedsMounts()) {
    options.binary = "/usr/bin/unshare";
    args = {"-m", "--propagation", "private", "/bin/sh"};
  } else {
    options.binary = "/bin/sh";
  }
  // A negative limit becomes an empty string, for which the script's `${fsize:+...}` adds no
  // option; 0 is passed on as a real limit. 4096 gives `--fsize=4096:4096`, soft and hard alike.
  const auto limit = [](std::int64_t value) { return value < 0 ? std::string() : std::to_string(value); };
  std::string rules;
  // The script expands `$rules` unquoted, so each space starts a new faultfs argument and a rule
  // must not contain one.
  for (const std::string& rule : fault.failing) rules += (rules.empty() ? "" : " ") + rule;
  // "sh" becomes $0, which makes the work directory $1. Unused settings are still passed as empty
  // strings, since leaving one out would shift those after it. The script shifts away 13 values,
  // leaving the program and its arguments in "$@".
  for (std::string arg : {std::string("-c"), std::string(kScript), std::string("sh"), WorkDirectory(),
                          root_.Path("stage"), root_.Path("keep"), tmpfs, fault.prepare,
                          std::string(fault.read_only ? "1" : "0"), std::string(fault.removed_directory ? "1" : "0"),
                          std::string(fault.unprivileged ? "1" : "0"), limit(fault.file_size_limit),
                          limit(fault.open_file_limit), fault.cleanup, FaultfsBinary(), rules, program.binary}) {
    args.push_back(std::move(arg));
  }
  args.insert(args.end(), program.args.begin(), program.args.end());
  options.args = std::move(args);
  // Replaces the program's own directory: the script enters work itself, after mounting, because a
  // directory entered earlier would stay beneath the mount.
  options.directory = root_.path();
  return options;
}

// Reads one level only. A directory that cannot be opened gives the same empty state as an empty
// one.
DirectoryState ReadDirectoryState(const std::string& path, const std::vector<std::string>& ignored) {
  DirectoryState state;
  DIR* listing = opendir(path.c_str());
  if (listing == nullptr) return state;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || std::find(ignored.begin(), ignored.end(), name) != ignored.end()) continue;
    const std::string full = path + "/" + name;
    struct stat info {};
    if (lstat(full.c_str(), &info) != 0) continue;
    // Special files are sorted out before the read below, as opening a FIFO for reading can block
    // until a writer comes.
    if (S_ISDIR(info.st_mode)) {
      state[name] = kDirectoryEntry;
    } else if (S_ISFIFO(info.st_mode)) {
      state[name] = kFifoEntry;
    } else if (S_ISSOCK(info.st_mode)) {
      state[name] = kSocketEntry;
    } else if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
      state[name] = "<device " + std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev)) + ">";
    } else if (S_ISLNK(info.st_mode)) {
      char target[4096];
      // readlink adds no terminating null, so the target is built from the returned length; a
      // failure gives an empty target.
      const ssize_t n = readlink(full.c_str(), target, sizeof target);
      state[name] = "<link to " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0) + ">";
    } else {
      state[name] = ReadFile(full).value();
    }
  }
  closedir(listing);
  return state;
}

// Nothing here empties keep between runs, so a second run on the same bench adds to the first
// one's files.
DirectoryState FaultBench::Kept(const std::vector<std::string>& ignored) const {
  return ReadDirectoryState(root_.Path("keep"), ignored);
}

DirectoryState FaultBench::Staged() const { return ReadDirectoryState(root_.Path("stage")); }

// Entries come in name order: a five-byte A and a directory D give "{ A:5 bytes D:<directory> }".
std::string Describe(const DirectoryState& state) {
  std::string out = "{";
  for (const auto& [name, content] : state) {
    out += " " + name + ":";
    if (content.starts_with("<")) {
      out += content;
    } else {
      out += std::to_string(content.size()) + " bytes";
    }
  }
  return out + " }";
}

bool CanMount() { return PrivateMountsWork(); }

bool CanMountFaultfs() {
  static const bool works = [] {
    if (FaultfsBinary().empty() || !CanMount()) return false;
    FaultBench bench;
    bench.Stage("PROBE", "probe");
    // The rule names a file other than the one read, so the read must pass through the mount
    // untouched. A failed setup exits with 125 and counts as not working.
    const CapturedRun run = RunWithoutTerminal(
        bench.Wrap({.binary = "/bin/cat", .args = {"PROBE"}}, {.failing = {"OTHER:read:EIO"}}));
    return run.status == ExitStatus::Code(0) && run.stdout_text == "probe";
  }();
  return works;
}

bool CanSwitchUser() {
  static const bool works = [] {
    if (!IsRoot()) return false;
    RunOptions probe = AsUnprivileged({.binary = "/bin/true"});
    return RunWithoutTerminal(probe).status == ExitStatus::Code(0);
  }();
  return works;
}

::testing::AssertionResult IsQuipwellReport(const std::string& text, const std::string& message) {
  // The message goes into the pattern unescaped, so regex characters in it keep their special
  // meaning. The whole text must match: output before or after the report, or lowercase hex
  // digits, fail it.
  const std::regex layout("\r\n" + message + " in module QUIPWELL at address [0-9A-F]{4}:[0-9A-F]{4}\r\n");
  if (std::regex_match(text, layout)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not the report of \"" << message
                                       << "\": " << ::testing::PrintToString(text);
}

std::string Records(int count, const std::string& tag) {
  std::string out;
  // Room for 630 bytes a record, so 1890 for three; a negative count would turn into an enormous
  // size.
  out.reserve(static_cast<std::size_t>(count) * 630);
  for (int i = 1; i <= count; ++i) {
    out += ThoughtRecordBytes({tag + " number " + std::to_string(i), "keeps its place in line."});
  }
  return out;
}

void ReportFigure(const std::string& name, std::int64_t value) {
  std::cout << "[reliability] " << name << " " << value << std::endl;
}


}  // namespace quipwell::e2e::reliability
