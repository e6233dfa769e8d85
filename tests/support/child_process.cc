/*
 * Runs work in a forked child and carries its result back to the parent through the exit status.
 * The remaining functions change the privileges or mounts of the process that calls them, or poll
 * /proc to see another process block.
 */
#include "support/child_process.h"

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <string>

namespace quipwell::testing {

namespace {

// Exit codes carry the result: a failure whose enum value is 3 leaves as 103, and the parent
// subtracts 100 again. 99 stays below the base, so it can't be taken for a failure.
constexpr int kReturned = 0;
constexpr int kFailureBase = 100;
constexpr int kOther = 99;

}  // namespace

ChildOutcome RunInChild(const std::function<void()>& work) {
  // Empties the stdio buffers before the fork; otherwise the child would inherit pending output
  // and print it a second time.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = kOther;
    try {
      work();
      code = kReturned;
    } catch (const FatalFailure& failure) {
      code = kFailureBase + static_cast<int>(failure.failure);
    } catch (...) {
      code = kOther;
    }
    // _exit doesn't flush stdio, so the child's output would be lost without this.
    std::fflush(nullptr);
    ::_exit(code);
  }
  ChildOutcome outcome;
  int status = 0;
  // When fork or waitpid fails, the outcome keeps its defaults: not returned, no failure, status
  // -1.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return outcome;
  if (WIFEXITED(status) && WEXITSTATUS(status) == kReturned) {
    outcome.returned = true;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) >= kFailureBase) {
    outcome.failure = static_cast<Failure>(WEXITSTATUS(status) - kFailureBase);
  } else {
    outcome.other_status = status;
  }
  return outcome;
}

bool DropToNobody() {
  // The user id goes last, since giving up root first would take away the right to change the
  // groups.
  return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

bool EnterPrivateMountNamespace() {
  // Marking the whole tree private keeps later mounts from spreading back to the parent namespace.
  return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool MountTmpfs(const char* directory, long bytes) {
  if (!EnterPrivateMountNamespace()) return false;
  std::string options = "size=" + std::to_string(bytes);
  return ::mount("tmpfs", directory, "tmpfs", 0, options.c_str()) == 0;
}

bool RemountReadOnly(const char* directory) {
  return ::mount(nullptr, directory, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

bool IsRoot() { return ::geteuid() == 0; }

}  // namespace quipwell::testing

namespace quipwell::testing {

bool BecomesBlockedInLock(int pid, int seconds) {
  // /proc/PID/syscall starts with the number of the call a blocked process
  // sleeps in; /proc/locks cannot tell whose an OFD lock request is.
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  // The trailing space makes the whole number match: 72 must not accept 720.
  const std::string fcntl_call = std::to_string(SYS_fcntl) + " ";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    std::string line;
    if (std::getline(in, line) && line.starts_with(fcntl_call)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace quipwell::testing
