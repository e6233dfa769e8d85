// quipwell's entry point. Everything the program does, from the command
// tail to the exit status, is driver::RunQuipwell (program.h).
#include "driver/program.h"

int main(int argc, char** argv) { return quipwell::driver::RunQuipwell(argc, argv); }
