#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <initializer_list>

#include "platform/ending_signals.h"
#include "quipdat/commands.h"

int main(int argc, char** argv) {
  // A closed standard descriptor is held by /dev/null opened the other way
  // round, so that no file the command opens takes its number (a report
  // written into the collection) and its reads or writes still fail, as
  // they would have, with "Bad file descriptor".
  for (const int fd : {0, 1, 2}) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      static_cast<void>(::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY));
    }
  }
  // A file-size limit then shows as a short write ("Disk full"), not a kill.
  quipwell::platform::IgnoreEndingSignal(SIGXFSZ);
  return quipwell::quipdat::RunQuipdat(argc, argv);
}
