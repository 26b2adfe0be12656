// How long a window takes from the browser's start to its first document, and
// how much memory one browser process holds. Runs headless Chromium.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "desktop/app.hpp"
#include "support/temp_dir.hpp"

namespace velmora::desktop {
namespace {

using namespace platform;

// Resident memory of one process, in KiB.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Proportional memory (shared pages split among their users) of one process, in KiB.
long pss_kib(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  }
  return 0;
}

// Proportional memory of every process in the browser's process group, in KiB.
long group_pss_kib(pid_t group) {
  long total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (::getpgid(pid) == group) total += pss_kib(pid);
  }
  return total;
}

struct Loaded {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  void set() {
    std::lock_guard lk(m);
    done = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return done; });
    done = false;
  }
};

webview::WindowOptions startup_page(Loaded& loaded) {
  webview::WindowOptions o;
  o.label = "startup";
  o.app_page = "startup.html";
  o.width = 340;
  o.height = 260;
  o.on_navigation_completed = [&loaded](webview::Window&, const webview::NavigationCompleted&) { loaded.set(); };
  return o;
}

// A fresh browser each time: spawn → start-up page loaded.
void BM_WindowFromBrowserStart(benchmark::State& state) {
  long rss = 0, group = 0;
  for (auto _ : state) {
    testing::TempDir dir;
    auto loop = EventLoop::create();
    std::thread runner([&] { loop->run(); });
    webview::Options o;
    o.headless = true;
    o.default_data_dir = dir / "browser";
    o.exit_when_last_window_closes = false;
    App app(loop, builtin_app_context(), o);
    Loaded loaded;
    const auto start = std::chrono::steady_clock::now();
    auto w = app.webview().create_window(startup_page(loaded));
    if (!w) {
      state.SkipWithError(w.error().c_str());
      loop->request_exit(0);
      runner.join();
      return;
    }
    loaded.wait();
    const auto took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    const pid_t pid = app.webview().browser_pids().front();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the page settle before reading memory
    rss = rss_kib(pid);
    group = group_pss_kib(pid);
    app.webview().shutdown();
    loop->request_exit(0);
    runner.join();
  }
  state.counters["browser_rss_MiB"] = static_cast<double>(rss) / 1024.0;
  state.counters["all_processes_pss_MiB"] = static_cast<double>(group) / 1024.0;
}
BENCHMARK(BM_WindowFromBrowserStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// A running browser: a new window → start-up page loaded.
void BM_WindowInRunningBrowser(benchmark::State& state) {
  testing::TempDir dir;
  auto loop = EventLoop::create();
  std::thread runner([&] { loop->run(); });
  webview::Options o;
  o.headless = true;
  o.default_data_dir = dir / "browser";
  o.exit_when_last_window_closes = false;
  App app(loop, builtin_app_context(), o);
  Loaded loaded;
  double created_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto w = app.webview().create_window(startup_page(loaded));
    if (!w) {
      state.SkipWithError(w.error().c_str());
      break;
    }
    created_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    loaded.wait();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    (void)w->destroy();
  }
  // Of the time above, how much passed before create_window returned.
  state.counters["create_window_ms"] = created_ms / static_cast<double>(state.iterations());
  app.webview().shutdown();
  loop->request_exit(0);
  runner.join();
}
BENCHMARK(BM_WindowInRunningBrowser)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace velmora::desktop

BENCHMARK_MAIN();
