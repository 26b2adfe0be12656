// System audio ducking on a private PulseAudio server with three playback
// streams (two other programs, one child of a stand-in webview): the time
// from startAudioDucking until the server shows the two others lowered, and
// from stopAudioDucking until it shows them restored, with the Serve helper
// already running (goal: both under 50 ms); the reply times; the first duck
// of a run, which starts the helper; and the helpers' resident memory.
// A probe thread watches the server through its own connection.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "native/app/dispatch.hpp"
#include "native/app/maintenance.hpp"
#include "native/app/native_context.hpp"
#include "native/audio/audio_ducker.hpp"
#include "native/audio/helper_linux/pulse_client.hpp"
#include "support/pulse_test_server.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

double ms_since(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Setup {
  testing::PulseTestServer server;
  testing::TempDir tmp;
  Runtime runtime{2};
  std::shared_ptr<audio::AudioDucker> ducker;
  std::shared_ptr<app::NativeContext> ctx = std::make_shared<app::NativeContext>();
  std::vector<pid_t> others;
  pid_t webview = 0;
  std::string error;

  Setup() {
    error = server.start();
    if (!error.empty()) return;
    server.export_env();
    others = {server.play(45000), server.play(52000)};
    webview = server.play(60000, {"/usr/bin/timeout", "600"});
    for (int i = 0; i < 2000; ++i) {
      auto all = server.streams();
      if (all && all->size() == 3) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    audio::AudioDuckerOptions options;
    options.helper_program = VELMORA_AUDIO_HELPER;
    auto made = audio::new_audio_ducker(tmp / "resources", tmp / "desktop-data", true, options);
    std::filesystem::create_directories(tmp / "desktop-data");
    ducker = std::move(*made);
    ctx->audio = ducker;
    runtime.block_on(app::record_webview_pid(ctx, static_cast<std::uint32_t>(webview)));
  }
  // One command through the dispatcher, as the local server runs it.
  Json command(const char* name) {
    auto reply = runtime.block_on(app::dispatch_native_command(name, {}, ctx));
    return reply.value_or(Json());
  }

  ~Setup() {
    if (ducker) runtime.block_on(audio::shutdown_audio(*ducker));
    if (ducker && ducker->state.watcher) ducker->state.watcher->kill();
    ducker.reset();
  }
};

// The volumes of the two other programs' streams, through a connection of
// the probe's own.
class Probe {
 public:
  explicit Probe(std::vector<pid_t> others) : others_(std::move(others)) {}

  std::vector<std::uint32_t> volumes() {
    std::vector<std::uint32_t> out;
    auto streams = client_.sink_inputs();
    if (!streams) return out;
    for (pid_t pid : others_) {
      for (const auto& s : *streams) {
        if (s.pid == pid && !s.volume.empty()) out.push_back(s.volume[0]);
      }
    }
    return out;
  }

  // Watches from another thread until `done(volumes)` holds; the moment it
  // was first seen.
  template <class Done>
  std::thread watch(Done done, Clock::time_point& seen) {
    return std::thread([this, done, &seen] {
      for (int i = 0; i < 200000; ++i) {
        if (done(volumes())) {
          seen = Clock::now();
          return;
        }
      }
    });
  }

 private:
  std::vector<pid_t> others_;
  audio::PulseClient client_;
};

void BM_DuckAndRestore(benchmark::State& state) {
  Setup setup;
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  Probe probe(setup.others);
  const auto original = probe.volumes();
  auto lowered = [&](const std::vector<std::uint32_t>& v) {
    if (v.size() != original.size() || v.empty()) return false;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] >= original[i]) return false;
    }
    return true;
  };
  auto restored = [&](const std::vector<std::uint32_t>& v) { return v == original; };

  // The first duck of a run starts the Serve helper.
  auto t0 = Clock::now();
  setup.command("startAudioDucking");
  const double cold_ms = ms_since(t0, Clock::now());
  setup.command("stopAudioDucking");

  std::vector<double> duck_seen, duck_reply, restore_seen, restore_reply;
  for (auto _ : state) {
    Clock::time_point seen{};
    auto watcher = probe.watch(lowered, seen);
    t0 = Clock::now();
    const Json started = setup.command("startAudioDucking");
    const auto replied = Clock::now();
    watcher.join();
    if (!started.value("ok", false) || seen == Clock::time_point{}) {
      state.SkipWithError("the duck did not lower the streams");
      return;
    }
    duck_reply.push_back(ms_since(t0, replied));
    duck_seen.push_back(ms_since(t0, seen));

    seen = {};
    watcher = probe.watch(restored, seen);
    t0 = Clock::now();
    const Json stopped = setup.command("stopAudioDucking");
    const auto stop_replied = Clock::now();
    watcher.join();
    if (!stopped.value("ok", false) || seen == Clock::time_point{}) {
      state.SkipWithError("the restore did not bring the streams back");
      return;
    }
    restore_reply.push_back(ms_since(t0, stop_replied));
    restore_seen.push_back(ms_since(t0, seen));
  }
  state.counters["first_duck_ms"] = cold_ms;
  state.counters["duck_seen_p50_ms"] = percentile(duck_seen, 0.5);
  state.counters["duck_seen_p99_ms"] = percentile(duck_seen, 0.99);
  state.counters["duck_reply_p50_ms"] = percentile(duck_reply, 0.5);
  state.counters["restore_seen_p50_ms"] = percentile(restore_seen, 0.5);
  state.counters["restore_seen_p99_ms"] = percentile(restore_seen, 0.99);
  state.counters["restore_reply_p50_ms"] = percentile(restore_reply, 0.5);
  if (auto serve = audio::serve_helper_pid(*setup.ducker)) state.counters["serve_rss_kib"] = rss_kib(*serve);
  if (setup.ducker->state.watcher) state.counters["watch_rss_kib"] = rss_kib(setup.ducker->state.watcher->pid());
}
BENCHMARK(BM_DuckAndRestore)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
