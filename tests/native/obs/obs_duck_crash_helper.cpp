// Ducks one OBS input and then is killed (SIGKILL; on Windows
// TerminateProcess), leaving its duck state file behind the way a crashed
// program would.
// Usage: obs_duck_crash_helper <port> <profile folder> <key folder> <input>
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <string>

#include "base/async/runtime.hpp"
#include "native/obs/obs_ducks.hpp"
#include "native/obs/obs_settings.hpp"

namespace {

boost::asio::awaitable<bool> duck(velmora::obs::ObsControl& control, std::string input) {
  auto wait = control.lock.lock();
  auto guard = co_await std::move(wait);
  auto connect = velmora::obs::connect_obs(control.controller);
  if (!co_await std::move(connect)) co_return false;
  auto ducking = velmora::obs::duck_input(control.controller, std::move(input), velmora::obs::kDefaultDuckLevel);
  auto ducked = co_await std::move(ducking);
  co_return ducked.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: obs_duck_crash_helper <port> <profile> <keys> <input>\n", stderr);
    return 2;
  }
  velmora::Runtime runtime(1);
  velmora::obs::ObsOptions options;
  options.protect_key_dir = argv[3];
  auto control = velmora::obs::load_obs_controller(argv[2], options);
  control->controller.config.port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  if (!runtime.block_on(duck(*control, argv[4]))) return 3;
#ifdef _WIN32
  ::TerminateProcess(::GetCurrentProcess(), 1);
#else
  ::kill(::getpid(), SIGKILL);
#endif
  return 4;
}
