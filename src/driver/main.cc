/*
 * Hands the arguments on unchanged and returns the result as the exit status.
 */
#include "driver/program.h"

int main(int argc, char** argv) { return quipwell::driver::RunQuipwell(argc, argv); }
