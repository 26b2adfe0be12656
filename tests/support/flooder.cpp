// A flooding local process: runs one flood (support/flood.hpp) against a
// loopback port until its standard input closes. Each line it reads is
// answered with the number of connections opened so far.
//   velmora_flooder <port> <connections> <per-second> <receive-buffer>
//                   <repeat-ms> <reopen 0|1> <request-file>
#include <iostream>
#include <string>
#include <vector>

#include "support/flood.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto plan = velmora::testing::FloodPlan::from_arguments(args);
  if (!plan) {
    std::cerr << "usage: velmora_flooder <port> <connections> <per-second> <receive-buffer> <repeat-ms> <reopen 0|1> "
                 "<request-file>\n";
    return 2;
  }
  velmora::testing::Flood flood(std::move(*plan));
  std::string line;
  while (std::getline(std::cin, line)) std::cout << flood.opened() << std::endl;
  return 0;
}
