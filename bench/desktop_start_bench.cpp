// The desktop program's start: from the process start to the local server
// answering a request, the browser's share of that (the start-up window is up
// before the native start-up begins), and the native process's memory at idle.
// Headless Chromium, a fresh profile per run, the fixture web client.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "desktop/desktop.hpp"
#include "desktop_run.hpp"
#include "native/server/local_server.hpp"
#include "platform/process.hpp"

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;

// Waits until the process listens on loopback, then for the first answer
// there; nothing when it ended or never answered.
std::optional<Clock::time_point> serving_since(platform::ChildProcess& child, std::chrono::seconds limit = 30s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (child.try_wait()) return std::nullopt;
    for (std::uint16_t port : listening_ports(child.pid())) {
      if (answers_http(port)) return Clock::now();
    }
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

platform::ChildProcess start_program(const InstalledProgram& program, const fs::path& profile, bool smoke) {
  platform::SpawnOptions o;
  o.argv = {program.exe().string()};
  if (smoke) o.argv.push_back("--app-smoke");
  o.env = program_env(profile);
  o.null_stdio = true;
  o.kill_with_parent = true;
  auto child = platform::spawn_process(o);
  if (!child) std::abort();
  return std::move(*child);
}

// The built program in smoke mode (a free port; it ends by itself once the
// windows have passed): process start to the first HTTP answer.
void BM_ProgramStartToServing(benchmark::State& state) {
  InstalledProgram program;
  std::vector<double> runs;
  int failed = 0;
  for (auto _ : state) {
    for (int i = 0; i < state.range(0); ++i) {
      testing::TempDir profile;
      const auto started = Clock::now();
      auto child = start_program(program, profile.path(), true);
      const auto serving = serving_since(child);
      if (serving) {
        runs.push_back(ms_between(started, *serving));
      } else {
        ++failed;
      }
      (void)child.wait();
      kill_processes_naming(profile.path());
    }
    const auto s = spread_of(runs);
    state.SetIterationTime(s.median / 1000.0);
    state.counters["median_ms"] = s.median;
    state.counters["p95_ms"] = s.p95;
    state.counters["runs"] = static_cast<double>(runs.size());
    state.counters["failed"] = failed;
  }
}
BENCHMARK(BM_ProgramStartToServing)->Arg(15)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same start in this process, split where the browser ends: the run's
// start to the start-up window being ready (the browser's start), and from
// there to the local server answering (the native start-up).
void BM_StartSplitBrowserAndNative(benchmark::State& state) {
  std::vector<double> browser, native, whole;
  for (auto _ : state) {
    for (int i = 0; i < state.range(0); ++i) {
      testing::TempDir profile, resources;
      copy_fixture_web_client(resources.path());
      ::setenv("VELMORA_LAB_PROFILE_DIR", profile.path().c_str(), 1);
      desktop::DesktopRunOptions o = headless_run_options(resources.path());
      std::thread watcher;
      Clock::time_point set_up, serving;
      std::atomic<bool> answered{false};
      o.after_setup = [&](desktop::App& app) {
        set_up = Clock::now();
        watcher = std::thread([&app, &serving, &answered] {
          auto& desktop = app.state<desktop::Desktop>();
          const auto deadline = Clock::now() + 30s;
          while (Clock::now() < deadline && !answered) {
            std::shared_ptr<server::LocalServer> server = *desktop.local_server.lock();
            if (server && answers_http(server->port())) {
              serving = Clock::now();
              answered = true;
            } else {
              std::this_thread::sleep_for(1ms);
            }
          }
          app.request_exit(0);
        });
      };
      const auto started = Clock::now();
      (void)desktop::desktop_run_with(o);
      if (watcher.joinable()) watcher.join();
      ::unsetenv("VELMORA_LAB_PROFILE_DIR");
      kill_processes_naming(profile.path());
      if (!answered) continue;
      browser.push_back(ms_between(started, set_up));
      native.push_back(ms_between(set_up, serving));
      whole.push_back(ms_between(started, serving));
    }
    const auto b = spread_of(browser), n = spread_of(native), w = spread_of(whole);
    state.SetIterationTime(n.median / 1000.0);
    state.counters["browser_median_ms"] = b.median;
    state.counters["browser_p95_ms"] = b.p95;
    state.counters["native_median_ms"] = n.median;
    state.counters["native_p95_ms"] = n.p95;
    state.counters["whole_median_ms"] = w.median;
    state.counters["runs"] = static_cast<double>(native.size());
  }
}
BENCHMARK(BM_StartSplitBrowserAndNative)->Arg(15)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The program in normal mode (port 47931, which must be free) at idle once
// it serves: resident memory of the native process alone, sampled until it
// has settled. The browsers are processes of their own and not counted.
void BM_NativeMemoryAtIdle(benchmark::State& state) {
  for (auto _ : state) {
    InstalledProgram program;
    testing::TempDir profile;
    auto child = start_program(program, profile.path(), false);
    const auto started = Clock::now();
    const auto serving = serving_since(child);
    if (!serving) {
      kill_processes_naming(profile.path());
      state.SkipWithError("the program did not serve (is port 47931 taken?)");
      break;
    }
    // Settled: the same figure (within 1%) for a whole second.
    long rss = 0, settled_for = 0;
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline && settled_for < 10) {
      std::this_thread::sleep_for(100ms);
      const long now = proc_status_kib(child.pid(), "VmRSS");
      settled_for = std::labs(now - rss) * 100 <= rss ? settled_for + 1 : 0;
      rss = now;
    }
    const long peak = proc_status_kib(child.pid(), "VmHWM");
    child.terminate();
    (void)child.wait();
    kill_processes_naming(profile.path());
    state.SetIterationTime(ms_between(started, *serving) / 1000.0);
    state.counters["idle_rss_MiB"] = static_cast<double>(rss) / 1024.0;
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
    state.counters["settled"] = settled_for >= 10;
  }
}
BENCHMARK(BM_NativeMemoryAtIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora::bench

BENCHMARK_MAIN();
