// A flooding local process: runs one flood (support/flood.hpp) against a
// loopback port until its standard input closes, or for as long as it was
// told. Each line it reads is answered with the number of connections
// opened so far.
//   velmora_flooder <port> <connections> <per-second> <times>
//                   <receive-buffer> <repeat-ms> <reopen 0|1> <lasts-s>
//                   <request in hexadecimal digits>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/open_files.hpp"
#include "support/flood.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto plan = velmora::testing::FloodPlan::from_arguments(args);
  if (!plan) {
    std::fprintf(stderr,
                 "usage: velmora_flooder <port> <connections> <per-second> <times> <receive-buffer> <repeat-ms> "
                 "<reopen 0|1> <lasts-s> <request-hex>\n");
    return 2;
  }
  // Its own descriptors are not what is tested: as many as the system allows.
  (void)velmora::platform::raise_open_file_limit();
  const auto lasts = plan->lasts;
  velmora::testing::Flood flood(std::move(*plan));
  if (lasts.count() > 0) {
    std::this_thread::sleep_for(lasts);
    return 0;
  }
  std::string line;
  for (int c = std::getchar(); c != EOF; c = std::getchar()) {
    if (c != '\n') continue;
    std::printf("%zu\n", flood.opened());
    std::fflush(stdout);
  }
  return 0;
}
