#include "driver/program.h"

namespace quipwell::driver {

int RunQuipwell(int, char**) { return 0; }

}  // namespace quipwell::driver
