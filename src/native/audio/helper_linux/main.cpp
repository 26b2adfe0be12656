// The ducking helper on PulseAudio: lowers and restores the other programs'
// playback streams for Velmora TT. Started by the program only.
#include <signal.h>

#include "native/audio/helper_linux/duck_actions.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  // An owner that has gone must not end us half-way through a restore.
  ::signal(SIGPIPE, SIG_IGN);
  return velmora::audio::run_helper(velmora::platform::program_arguments(argc, argv), velmora::audio::run_serve,
                                    velmora::audio::run_watch);
}
