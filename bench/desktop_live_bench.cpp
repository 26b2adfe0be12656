// connectLive to the session's first event on the NDJSON stream: the whole
// desktop run in this process (headless Chromium), the command and the stream
// over the local server as the web client uses them, the native connection
// against the loopback TikTok peers. Each round starts a new session, which
// stops the one before it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <thread>

#include "desktop/desktop.hpp"
#include "desktop_run.hpp"
#include "native/app/native_context.hpp"
#include "native/server/local_server.hpp"
#include "support/loopback_client.hpp"
#include "support/live_peers.hpp"

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;
using testing::http_request;
using testing::RawHttpClient;

// Whether a stream line is an event of session `id` (keep-alive lines are empty).
bool event_of(const std::string& line, const std::string& id) {
  // Keep-alive lines are empty and are never events.
  if (line.empty()) return false;
  auto event = Json::parse(line, nullptr, false);
  return event.is_object() && event.value("id", "") == id;
}

void BM_ConnectLiveToFirstEvent(benchmark::State& state) {
  testing::LivePeers peers;
  // The push peer reads the client's first frame, sends one gzip-compressed batch with one chat,
  // then holds the socket open until the client closes it.
  peers.push.set_script([](testing::PushPeer& p) -> boost::asio::awaitable<void> {
    auto enter = co_await p.read_frame();
    (void)enter;
    p.queue_batch(testing::chat_batch(1, 1), {.gzip = true});
    if (!co_await p.flush()) co_return;
    co_await p.read_until_closed();
  });
  testing::TempDir profile, resources;
  copy_fixture_web_client(resources.path());
  ::setenv("VELMORA_LAB_PROFILE_DIR", profile.path().c_str(), 1);

  desktop::DesktopRunOptions o = headless_run_options(resources.path());
  o.tuning.show_main_fallback = 10min;
  o.tuning.live_http = peers.http_options();
  o.tuning.live_connection = peers.connection_options();
  const int rounds = static_cast<int>(state.range(0));
  std::vector<double> first_event;
  std::string failure;
  std::thread driver;
  // The driver runs on its own thread because desktop_run_with blocks until the app is asked to
  // exit.
  o.after_setup = [&](desktop::App& app) {
    driver = std::thread([&app, &first_event, &failure, rounds] {
      auto& desktop = app.state<desktop::Desktop>();
      std::shared_ptr<app::NativeContext> ctx;
      std::shared_ptr<server::LocalServer> server;
      const auto deadline = Clock::now() + 30s;
      // The context and server are published during the run, so the driver polls for both, every
      // millisecond for up to 30 s.
      while (Clock::now() < deadline && !server) {
        ctx = *desktop.native_context.lock();
        server = *desktop.local_server.lock();
        std::this_thread::sleep_for(1ms);
      }
      if (!ctx || !server) {
        failure = "the desktop run never served";
        return app.request_exit(1);
      }
      const std::string host = "127.0.0.1:" + std::to_string(server->port());
      const std::vector<std::pair<std::string, std::string>> token = {{"x-velmora-desktop", ctx->session_token}};
      // One event stream serves every round; sessions share it.
      RawHttpClient stream(server->port());
      stream.send(http_request("GET", "/__nevri/events", host, token));
      if (!stream.read_stream_head()) {
        failure = "no event stream";
        return app.request_exit(1);
      }
      RawHttpClient commands(server->port());
      auto rpc_headers = token;
      rpc_headers.emplace_back("content-type", "application/json");
      // Each round uses a new session id, and connectLive for it stops the previous session.
      for (int i = 0; i < rounds && failure.empty(); ++i) {
        const std::string id = "bench-" + std::to_string(i);
        const std::string body = dump_json(Json::array({id, "creator"}));
        const auto sent = Clock::now();
        commands.send(http_request("POST", "/__nevri/rpc/connectLive", host, rpc_headers, body));
        auto reply = commands.read_response();
        // The command counts as accepted only when the reply body parses to exactly true.
        if (!reply || Json::parse(reply->body(), nullptr, false) != Json(true)) {
          failure = "connectLive was refused";
          break;
        }
        // Lines of earlier sessions and keep-alives are read past until this session's first event
        // appears.
        for (;;) {
          auto line = stream.next_line();
          if (!line) {
            failure = "the stream ended before the session's first event";
            break;
          }
          if (event_of(*line, id)) {
            first_event.push_back(ms_between(sent, Clock::now()));
            break;
          }
        }
      }
      // Requesting exit ends desktop_run_with, so the loop below can join the driver.
      app.request_exit(failure.empty() ? 0 : 1);
    });
  };
  for (auto _ : state) {
    (void)desktop::desktop_run_with(o);
    if (driver.joinable()) driver.join();
  }
  ::unsetenv("VELMORA_LAB_PROFILE_DIR");
  // Browsers still naming the profile are killed so none outlives the benchmark.
  kill_processes_naming(profile.path());
  if (!failure.empty()) return state.SkipWithError(failure.c_str());
  const auto s = spread_of(first_event);
  // The single iteration reports the median time to first event.
  state.SetIterationTime(s.median / 1000.0);
  state.counters["median_ms"] = s.median;
  state.counters["p95_ms"] = s.p95;
  state.counters["sessions"] = static_cast<double>(first_event.size());
}
BENCHMARK(BM_ConnectLiveToFirstEvent)->Arg(30)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora::bench

BENCHMARK_MAIN();
