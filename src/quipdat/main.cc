#include <csignal>

#include "quipdat/commands.h"

int main(int argc, char** argv) {
  // A file-size limit then shows as a short write ("Disk full"), not a kill.
  std::signal(SIGXFSZ, SIG_IGN);
  return quipwell::quipdat::RunQuipdat(argc, argv);
}
