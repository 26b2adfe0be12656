// The ducking helper on Windows' audio sessions: lowers and restores the
// other programs' audio for Velmora TT. Started by the program only.
#include "native/audio/helper_windows/helper_modes.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  // The arguments as UTF-8 (a state path may hold any character).
  return velmora::audio::run_helper(velmora::platform::program_arguments(argc, argv), velmora::audio::run_serve,
                                    velmora::audio::run_watch);
}
