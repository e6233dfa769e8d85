// Runs a piece of a test in a forked child, for faults that must not touch
// the test process itself: another user id, a private mount namespace, a
// file system that fills up.
#pragma once

#include <functional>
#include <optional>

#include "platform/failure.h"

namespace quipwell::testing {

// How the child's work ended.
struct ChildOutcome {
  bool returned = false;                // the work returned normally
  std::optional<Failure> failure;       // it ended through Fail()
  int other_status = -1;                // anything else: the raw wait status
};

// Forks, runs `work` in the child and waits for it. The child never returns
// into the test framework: it ends with _exit whatever happens.
ChildOutcome RunInChild(const std::function<void()>& work);

// Helpers for use inside `work`; each returns false when the step is not
// possible here (and the child should report the reason and stop).
bool DropToNobody();  // uid and gid 65534, no supplementary groups
bool EnterPrivateMountNamespace();
// Mounts a tmpfs of `bytes` bytes on `directory`, in a private mount
// namespace entered first. The current directory is not changed: a process
// inside `directory` must chdir into it again to see the new file system.
bool MountTmpfs(const char* directory, long bytes);
// Makes the file system mounted on `directory` read-only.
bool RemountReadOnly(const char* directory);

bool IsRoot();

// True once process `pid` is blocked in fcntl(2) (waiting for a lock),
// after waiting for that at most `seconds`.
bool BecomesBlockedInLock(int pid, int seconds = 10);

}  // namespace quipwell::testing
