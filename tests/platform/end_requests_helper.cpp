// Stands in for a program that ends in order on a signal: it says "ready"
// once its watch is in place, "first" when the first request reaches it, and
// then either ends by itself ("exit") or never gets there ("hang"). With
// "ending" it begins to end by a way of its own (exit code 7) and hangs.
//   end_requests_helper <limit ms> exit|hang|ending
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/signals.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const auto limit = std::chrono::milliseconds(std::atoll(argv[1]));
  const bool hang = std::string_view(argv[2]) == "hang";
  std::atomic<bool> asked{false};
  velmora::platform::EndRequests watch(
      [&] {
        std::fputs("first\n", stdout);
        std::fflush(stdout);
        asked = true;
        asked.notify_all();
      },
      limit);
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  if (std::string_view(argv[2]) == "ending") {
    watch.ending(7);
    for (;;) pause();
  }
  asked.wait(false);
  // Never ends by itself: only the watch's limit or a second request ends it.
  if (hang) {
    for (;;) pause();
  }
  return 0;
}
