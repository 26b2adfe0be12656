#include "main/cli.hpp"

int main(int argc, char** argv) { return velmora::run_main(argc, argv); }
