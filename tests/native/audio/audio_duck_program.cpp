// A program run that ducks the system audio and then waits to be killed:
// the crash that the Watch process is for.
// Arguments: helper program, resources folder, profile folder, webview pid.
#include <cstdio>
#include <future>
#include <string>

#include "base/async/runtime.hpp"
#include "native/audio/audio_ducker.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  using namespace velmora;
  const auto args = platform::program_arguments(argc, argv);  // UTF-8 on Windows too
  if (args.size() != 4) return 2;
  Runtime runtime{2};
  audio::AudioDuckerOptions options;
  options.helper_program = path_from_utf8(args[0]);
  auto ducker = audio::new_audio_ducker(path_from_utf8(args[1]), path_from_utf8(args[2]), true, options);
  if (!ducker) return 1;
  runtime.block_on(audio::set_webview_pid(**ducker, static_cast<std::uint32_t>(std::stoul(args[3]))));
  const Json reply = runtime.block_on(audio::request_audio_ducking(**ducker, true));
  std::printf("%s\n", dump_json(reply).c_str());
  std::fflush(stdout);
  // Ducked until killed.
  std::promise<void>().get_future().wait();
}
