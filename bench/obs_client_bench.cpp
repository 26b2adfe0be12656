// The obs-websocket client against the loopback obs-websocket peer:
// requests per second and p99 latency of GetVersion, and the time from an
// obsDuck command to the peer receiving its SetInputVolume (goal: p99 under
// 5 ms, so a ducked alert is never late). The duck includes its durable write
// of the duck state file before the volume changes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "base/async/runtime.hpp"
#include "native/obs/obs_commands.hpp"
#include "native/obs/obs_controller.hpp"
#include "native/obs/obs_settings.hpp"
#include "support/obs_test_peer.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  return samples[index];
}

void report(benchmark::State& state, const std::vector<double>& micros) {
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
  state.counters["max_us"] = percentile(micros, 1.0);
}

// Members are built in declaration order, so the temp dir and the peer exist before the controller
// that refers to them. control is destroyed before the runtime.
struct Setup {
  testing::TempDir tmp;
  testing::ObsTestPeer peer;
  Runtime runtime{1};
  std::shared_ptr<obs::ObsControl> control;

  Setup() {
    // The data directory must exist before load_obs_controller is given it.
    std::filesystem::create_directories(tmp / "desktop-data");
    obs::ObsOptions options;
    options.protect_key_dir = tmp / "keys";
    control = obs::load_obs_controller(tmp / "desktop-data", options);
    // Points the controller at the loopback peer instead of its configured port.
    control->controller.config.port = peer.port();
    // The "Music" input is the one the duck benchmark names.
    peer.add_input("Music", {.kind = "ffmpeg_source", .volume_mul = 0.8f});
  }

  // Runs connect_obs to completion on the runtime and returns true only when it produced a value.
  bool connect() {
    auto work = [](obs::ObsController& c) -> asio::awaitable<bool> {
      auto connect = obs::connect_obs(c);
      co_return (co_await std::move(connect)).has_value();
    };
    return runtime.block_on(work(control->controller));
  }
};

void BM_ObsGetVersion(benchmark::State& state) {
  Setup setup;
  if (!setup.connect()) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<double> micros;
  bool failed = false;
  // Requests are sent one after another, each awaited in turn, so each sample is the round trip of
  // one GetVersion.
  auto body = [&]() -> asio::awaitable<void> {
    auto& controller = setup.control->controller;
    for (auto _ : state) {
      const auto start = Clock::now();
      auto request = obs::obs_request(controller, "GetVersion", Json::object());
      auto answer = co_await std::move(request);
      // The sample is recorded before the answer is checked, so a failed request's time also ends
      // up in micros.
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (!answer) {
        failed = true;
        co_return;
      }
    }
  };
  setup.runtime.block_on(body());
  if (failed) state.SkipWithError("request failed");
  state.SetItemsProcessed(state.iterations());
  report(state, micros);
}

void BM_ObsDuckToSetInputVolume(benchmark::State& state) {
  Setup setup;
  if (!setup.connect()) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<double> micros;
  bool failed = false;
  const Json duck_args = Json::array({"Music"});
  // NativeArgs takes a vector of Json, so the one-element array is copied into one. The same list
  // serves both duck and restore.
  const std::vector<Json> duck_list(duck_args.begin(), duck_args.end());
  auto body = [&]() -> asio::awaitable<void> {
    auto& controller = setup.control->controller;
    for (auto _ : state) {
      // Clearing first ensures sets.front() is this iteration's SetInputVolume and not one left
      // from an earlier duck or restore.
      setup.peer.clear_requests();
      const auto start = Clock::now();
      auto duck = obs::obs_duck(controller, NativeArgs(duck_list));
      auto ducked = co_await std::move(duck);
      const auto sets = setup.peer.requests_of("SetInputVolume");
      if (!ducked || sets.empty()) {
        failed = true;
        co_return;
      }
      // The latency ends when the peer received the volume change, not when obs_duck returned.
      micros.push_back(std::chrono::duration<double, std::micro>(sets.front().received_at - start).count());
      // Restore runs with timing paused, so only the duck is measured, and each iteration ducks
      // again from the restored state.
      state.PauseTiming();
      auto restore = obs::obs_restore(controller, NativeArgs(duck_list));
      auto restored = co_await std::move(restore);
      state.ResumeTiming();
      if (!restored) {
        failed = true;
        co_return;
      }
    }
  };
  setup.runtime.block_on(body());
  if (failed) state.SkipWithError("duck failed");
  report(state, micros);
}

BENCHMARK(BM_ObsGetVersion)->UseRealTime();
// A fixed 2000 iterations gives every run the same sample count for p99, which is index 1979.
BENCHMARK(BM_ObsDuckToSetInputVolume)->UseRealTime()->Iterations(2000);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
