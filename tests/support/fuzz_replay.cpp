// Runs a fuzz target without libFuzzer: every file of the folders named on
// the command line goes once to the target's LLVMFuzzerTestOneInput, in name
// order, so the suite's own compiler builds the target and replays its seeds
// and the inputs that once failed. An input that crashes or aborts ends the
// run with it (the last input it names); a folder or an input that cannot be
// read, and a run with no input at all, fail too.
#ifndef _WIN32
#include <signal.h>
#include <sys/time.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/process.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;
using velmora::path_from_utf8;
using velmora::path_to_utf8;

// Well above every target's -max_len.
constexpr std::size_t kMaxInputBytes = std::size_t{1} << 20;

// libFuzzer's timer for -timeout signals the process while inputs run, so
// any blocking call of a target may return early (EINTR). The replay signals
// it far more often: a target that takes an interrupted wait for a failure
// fails here too. (libFuzzer on Windows times inputs from a thread instead.)
void interrupt_blocking_calls() {
#ifndef _WIN32
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGALRM, &action, nullptr) != 0) std::abort();
  const itimerval every{{0, 2000}, {0, 2000}};
  if (setitimer(ITIMER_REAL, &every, nullptr) != 0) std::abort();
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const auto folders = velmora::platform::program_arguments(argc, argv);
  if (folders.empty()) {
    std::fprintf(stderr, "usage: %s FOLDER...\n", argc > 0 ? argv[0] : "fuzz_replay");
    return 2;
  }
  interrupt_blocking_calls();
  std::size_t replayed = 0;
  for (const auto& name : folders) {
    std::vector<fs::path> inputs;
    std::error_code ec;
    for (fs::directory_iterator it(path_from_utf8(name), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      // A dot file (.gitkeep) keeps a folder that holds no input yet in git.
      std::error_code type_ec;
      if (it->is_regular_file(type_ec) && !path_to_utf8(it->path().filename()).starts_with('.')) {
        inputs.push_back(it->path());
      }
    }
    if (ec) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), velmora::error_text(ec).c_str());
      return 1;
    }
    std::sort(inputs.begin(), inputs.end());
    for (const auto& input : inputs) {
      const auto shown = path_to_utf8(input);
      auto bytes = velmora::read_file_limited(input, kMaxInputBytes);
      if (!bytes) {
        std::fprintf(stderr, "%s: %s\n", shown.c_str(), velmora::error_text(bytes.error()).c_str());
        return 1;
      }
      // Said before the run, so a crash leaves the input's name last.
      std::printf("%s (%zu bytes)\n", shown.c_str(), bytes->size());
      std::fflush(stdout);
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
      ++replayed;
    }
  }
  if (replayed == 0) {
    std::fprintf(stderr, "no input to replay\n");
    return 1;
  }
  std::printf("%zu inputs replayed\n", replayed);
  return 0;
}
