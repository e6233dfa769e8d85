// Measures what the add form sends to a terminal and what it costs while it
// waits, by running `quipwell ADD` on a pseudo-terminal of 80 x 25.
//
//   pty_probe QUIPWELL WORKDIR [DUMPDIR]
//
// WORKDIR must hold a QUIPWELL.DAT (and may hold a QUIPWELL.CFG); the form is
// ended by SIGTERM before any thought is saved, so the file is left as it was.
// Prints "key value" lines on standard output; with DUMPDIR, also writes the
// raw bytes of each step there (first_draw.bin, char_N.bin, ctrl_y.bin, ...).
//
// "Until output goes quiet" is decided from the child's state, not from a
// pause alone: a step is over when the child has blocked again after the
// key (its voluntary context switches went up and it sleeps in a read, poll
// or select), nothing is left to read on the master, and no byte arrived for
// a short window.
//
// Plain pty code (no terminal emulator): the bytes are counted, not
// interpreted.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kQuietMs = 40;
constexpr int kStepLimitMs = 5000;

long long NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "pty_probe: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

std::string ReadFile(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

struct ChildState {
  char state = '?';         // from /proc/PID/stat
  long long cpu_ticks = 0;  // utime + stime, in clock ticks
  long long cpu_ns = -1;    // from /proc/PID/schedstat: time on a processor
  long long voluntary_switches = 0;
  long syscall = -2;        // from /proc/PID/syscall; -1 while running
};

ChildState ReadChild(pid_t pid) {
  ChildState s;
  std::string base = "/proc/" + std::to_string(pid);
  std::string stat = ReadFile(base + "/stat");
  size_t paren = stat.rfind(')');
  if (paren != std::string::npos && paren + 2 < stat.size()) {
    s.state = stat[paren + 2];
    // Fields after the command name, counted from 3 (state): utime is 14,
    // stime 15.
    std::vector<std::string> fields;
    size_t pos = paren + 2;
    while (pos < stat.size()) {
      size_t end = stat.find(' ', pos);
      if (end == std::string::npos) end = stat.size();
      fields.push_back(stat.substr(pos, end - pos));
      pos = end + 1;
    }
    if (fields.size() > 12) s.cpu_ticks = std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str());
  }
  std::string sched = ReadFile(base + "/schedstat");
  if (!sched.empty()) s.cpu_ns = std::atoll(sched.c_str());
  std::string status = ReadFile(base + "/status");
  size_t v = status.find("\nvoluntary_ctxt_switches:");
  if (v != std::string::npos) s.voluntary_switches = std::atoll(status.c_str() + v + 25);
  std::string sc = ReadFile(base + "/syscall");
  if (sc.rfind("running", 0) == 0) {
    s.syscall = -1;
  } else if (!sc.empty()) {
    s.syscall = std::atol(sc.c_str());
  }
  return s;
}

// Sleeping in a call that waits for input: read, poll, select, ppoll,
// pselect6, epoll_wait, epoll_pwait, epoll_pwait2 (x86-64 numbers). Where
// /proc/PID/syscall cannot be read, the sleeping state alone counts.
bool WaitsForInput(const ChildState& s) {
  if (s.state != 'S') return false;
  switch (s.syscall) {
    case -2:
    case 0:
    case 7:
    case 23:
    case 232:
    case 270:
    case 271:
    case 281:
    case 441:
      return true;
    default:
      return false;
  }
}

class Probe {
 public:
  Probe(const char* program, const char* workdir) { Start(program, workdir); }

  ~Probe() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // Every key of the measured steps makes the form send something (a moved
  // cursor at least), so a step with no byte is not over yet.
  //
  // Reads what the child sends until it waits for a key again, having sent
  // at least `min_bytes` and switched at least once since
  // `switches_before`. Returns the bytes.
  std::string Settle(long long switches_before, size_t min_bytes, bool* timed_out) {
    std::string out;
    long long start = NowNs();
    long long last_byte = start;
    *timed_out = false;
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      int r = poll(&p, 1, 5);
      if (r > 0 && (p.revents & POLLIN)) {
        char buffer[65536];
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n > 0) {
          out.append(buffer, static_cast<size_t>(n));
          last_byte = NowNs();
          continue;
        }
      }
      if (r > 0 && (p.revents & (POLLHUP | POLLERR))) {
        *timed_out = true;  // the child went away
        return out;
      }
      long long now = NowNs();
      if (now - last_byte >= kQuietMs * 1000000LL) {
        ChildState s = ReadChild(pid_);
        int pending = 0;
        ioctl(master_, FIONREAD, &pending);
        if (pending == 0 && out.size() >= min_bytes && s.voluntary_switches > switches_before && WaitsForInput(s)) return out;
      }
      if (now - start > kStepLimitMs * 1000000LL) {
        *timed_out = true;
        return out;
      }
    }
  }

  std::string Key(const std::string& bytes, bool* timed_out) {
    long long before = ReadChild(pid_).voluntary_switches;
    if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) Die("write");
    return Settle(before, 1, timed_out);
  }

  // Counts what arrives during `ms` milliseconds without sending anything.
  std::string Idle(int ms) {
    std::string out;
    long long end = NowNs() + ms * 1000000LL;
    for (;;) {
      long long left = end - NowNs();
      if (left <= 0) return out;
      pollfd p{master_, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left / 1000000 + 1));
      if (r > 0 && (p.revents & POLLIN)) {
        char buffer[4096];
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n > 0) out.append(buffer, static_cast<size_t>(n));
      } else if (r > 0) {
        return out;
      }
    }
  }

  int Stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    bool timed_out;
    Settle(-1, 0, &timed_out);  // drain what the restore sends, up to the hang-up
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  void Start(const char* program, const char* workdir) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) Die("posix_openpt");
    const char* slave_name = ptsname(master_);
    if (slave_name == nullptr) Die("ptsname");
    std::string slave_path = slave_name;
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    if (ioctl(master_, TIOCSWINSZ, &size) != 0) Die("TIOCSWINSZ");
    pid_ = fork();
    if (pid_ < 0) Die("fork");
    if (pid_ == 0) {
      setsid();
      int slave = open(slave_path.c_str(), O_RDWR);
      if (slave < 0) _exit(126);
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
      if (slave > 2) close(slave);
      if (chdir(workdir) != 0) _exit(126);
      setenv("TERM", "xterm", 1);
      unsetenv("COLUMNS");
      unsetenv("LINES");
      char* argv[] = {const_cast<char*>("quipwell"), const_cast<char*>("ADD"), nullptr};
      execv(program, argv);
      _exit(127);
    }
  }

  int master_ = -1;
  pid_t pid_ = -1;
};

void Dump(const char* dir, const std::string& name, const std::string& bytes) {
  if (dir == nullptr) return;
  std::string path = std::string(dir) + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: pty_probe QUIPWELL WORKDIR [DUMPDIR]\n");
    return 2;
  }
  const char* dump = argc > 3 ? argv[3] : nullptr;
  if (dump != nullptr) mkdir(dump, 0755);
  signal(SIGPIPE, SIG_IGN);

  Probe probe(argv[1], argv[2]);
  bool timed_out = false;
  int failures = 0;
  auto note = [&](const char* step) {
    if (timed_out) {
      std::printf("timeout_%s 1\n", step);
      ++failures;
    }
  };

  long long start = NowNs();
  std::string first = probe.Settle(-1, 1, &timed_out);
  note("first_draw");
  std::printf("first_draw_bytes %zu\n", first.size());
  std::printf("first_draw_ms %.1f\n", (NowNs() - start) / 1e6);
  Dump(dump, "first_draw.bin", first);

  // Processor time while the form waits for a key.
  ChildState before = ReadChild(probe.pid());
  long long idle_start = NowNs();
  std::string idle = probe.Idle(5000);
  ChildState after = ReadChild(probe.pid());
  double idle_seconds = (NowNs() - idle_start) / 1e9;
  long tick = sysconf(_SC_CLK_TCK);
  std::printf("idle_seconds %.3f\n", idle_seconds);
  std::printf("idle_cpu_ms_stat %.1f\n", (after.cpu_ticks - before.cpu_ticks) * 1000.0 / tick);
  if (before.cpu_ns >= 0) std::printf("idle_cpu_ms_schedstat %.3f\n", (after.cpu_ns - before.cpu_ns) / 1e6);
  std::printf("idle_wakeups %lld\n", after.voluntary_switches - before.voluntary_switches);
  std::printf("idle_bytes %zu\n", idle.size());

  // Some text first, so that the measured characters land at the end of a
  // field's text and not on its first cell.
  const std::string text = "Never lend a ladder to a cloud.  It stays";  // 41 bytes
  std::vector<size_t> sizes;
  for (size_t i = 0; i < 40; ++i) {
    std::string out = probe.Key(text.substr(i, 1), &timed_out);
    note("typing");
    sizes.push_back(out.size());
    if (i >= 10 && i < 15) Dump(dump, "char_" + std::to_string(i + 1) + ".bin", out);
  }
  // Characters 11 to 15, typed at the end of ten characters of text.
  std::vector<size_t> measured(sizes.begin() + 10, sizes.begin() + 15);
  std::printf("char_at_end_bytes");
  for (size_t n : measured) std::printf(" %zu", n);
  std::printf("\n");
  std::printf("char_at_end_max %zu\n", *std::max_element(measured.begin(), measured.end()));
  std::printf("char_first_bytes %zu\n", sizes[0]);
  std::printf("char_all_max %zu\n", *std::max_element(sizes.begin(), sizes.end()));

  // The field now holds 40 characters; a 41st beeps.
  std::string beep = probe.Key(text.substr(40, 1), &timed_out);
  note("char_41");
  std::printf("char_41_bytes %zu\n", beep.size());
  Dump(dump, "char_41.bin", beep);

  std::string ctrl_y = probe.Key("\x19", &timed_out);
  note("ctrl_y");
  std::printf("ctrl_y_full_bytes %zu\n", ctrl_y.size());
  Dump(dump, "ctrl_y.bin", ctrl_y);

  std::string enter = probe.Key("\r", &timed_out);
  note("enter");
  std::printf("next_line_bytes %zu\n", enter.size());
  Dump(dump, "next_line.bin", enter);

  int status = probe.Stop();
  if (WIFSIGNALED(status)) {
    std::printf("end_signal %d\n", WTERMSIG(status));
  } else {
    std::printf("end_status %d\n", WEXITSTATUS(status));
  }
  return failures == 0 ? 0 : 1;
}
