/*
 * Passes the command line to run_main and returns its result as the process exit code.
 */
#include "main/cli.hpp"

int main(int argc, char** argv) { return velmora::cli::run_main(argc, argv); }
