// A program run that ducks the system audio and then waits to be killed:
// the crash that the Watch process is for.
// Arguments: helper program, resources folder, profile folder, webview pid.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/async/runtime.hpp"
#include "native/audio/audio_ducker.hpp"

int main(int argc, char** argv) {
  using namespace velmora;
  if (argc != 5) return 2;
  Runtime runtime{2};
  audio::AudioDuckerOptions options;
  options.helper_program = argv[1];
  auto ducker = audio::new_audio_ducker(argv[2], argv[3], true, options);
  if (!ducker) return 1;
  runtime.block_on(audio::set_webview_pid(**ducker, static_cast<std::uint32_t>(std::stoul(argv[4]))));
  const Json reply = runtime.block_on(audio::request_audio_ducking(**ducker, true));
  std::printf("%s\n", dump_json(reply).c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
