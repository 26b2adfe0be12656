// The ducking helper on Windows' audio sessions: lowers and restores the
// other programs' audio for Velmora TT. Started by the program only.
#include <cstdio>
#include <string>
#include <vector>

#include "native/audio/helper/helper_args.hpp"
#include "native/audio/helper_windows/helper_modes.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  // The arguments as UTF-8 (a state path may hold any character).
  const std::vector<std::string> args = velmora::platform::program_arguments(argc, argv);
  auto parsed = velmora::audio::parse_helper_args(args);
  if (!parsed) {
    std::fprintf(stderr, "velmora-audio-duck: %s\n", parsed.error().c_str());
    return 2;
  }
  if (parsed->mode == velmora::audio::HelperMode::watch) return velmora::audio::run_watch(*parsed);
  return velmora::audio::run_serve(*parsed);
}
