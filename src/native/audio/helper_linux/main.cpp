// The ducking helper on PulseAudio: lowers and restores the other programs'
// playback streams for Velmora TT. Started by the program only.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "native/audio/helper_linux/duck_actions.hpp"
#include "native/audio/helper/helper_args.hpp"

int main(int argc, char** argv) {
  // An owner that has gone must not end us half-way through a restore.
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = velmora::audio::parse_helper_args(args);
  if (!parsed) {
    std::fprintf(stderr, "velmora-audio-duck: %s\n", parsed.error().c_str());
    return 2;
  }
  if (parsed->mode == velmora::audio::HelperMode::watch) return velmora::audio::run_watch(*parsed);
  return velmora::audio::run_serve(*parsed);
}
