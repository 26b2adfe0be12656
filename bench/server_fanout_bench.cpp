// Fan-out latency: from publish_app_event to the NDJSON line at each of 4
// event-stream listeners and to the text frame at each of 8 relay clients,
// at 1,000 events per second of 1-2 KB events. Reports p50/p99/max in
// microseconds and the number of events a reading client did not get.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/async/runtime.hpp"
#include "native/relay/live_tools.hpp"
#include "native/relay/relay_server.hpp"
#include "native/app/app_events.hpp"
#include "native/app/create_native_context.hpp"
#include "native/app/local_site.hpp"
#include "native/server/local_server.hpp"
#include "support/loopback_client.hpp"
#include "support/temp_dir.hpp"

namespace velmora::app {
namespace {

using Clock = std::chrono::steady_clock;

// Publisher and readers run in one process, so steady_clock stamps from different threads can be
// subtracted directly.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The sequence number and publish time sit first in the sorted object, so a
// receiver finds them without parsing the whole event.
bool read_stamp(std::string_view text, std::int64_t& seq, std::int64_t& sent) {
  // The offsets 8 and 6 are the lengths of "\"a_seq\":" and "\"a_t\":", so strtoll starts at the
  // number and stops at the next comma. A message without both keys, such as the open packet,
  // returns false and is skipped.
  auto s = text.find("\"a_seq\":");
  auto t = text.find("\"a_t\":");
  if (s == std::string_view::npos || t == std::string_view::npos) return false;
  seq = std::strtoll(text.data() + s + 8, nullptr, 10);
  sent = std::strtoll(text.data() + t + 6, nullptr, 10);
  return true;
}

// One per reader: its latencies in microseconds and how many timed events it got.
struct Samples {
  std::vector<double> micros;
  std::int64_t received = 0;
};

// Takes the vector by value, so sorting leaves the caller's unchanged. The index is p * size,
// clamped to the last element: with 5000 samples, p = 0.99 gives index 4950, and p = 1.0 gives
// 5000, clamped to 4999, the maximum. Empty input gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Each iteration builds the whole stack: runtime, temporary profile, local server, native context
// and relay.
void BM_EventFanOut(benchmark::State& state) {
  const int kEvents = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Runtime rt(2);
    testing::TempDir temp;
    std::filesystem::create_directories(temp.path() / "res" / "web-client");
    std::ofstream(temp.path() / "res" / "web-client" / "index.html") << "x";
    auto [tx, rx] = make_channel<DesktopRequest>(kDesktopRequestSlots);
    auto server = std::move(*server::LocalServer::bind(rt.executor(), 0));
    ServiceOptions services;
    // Port 0 lets the system pick the relay's port; it is read back from the part of the endpoint
    // after its last ':'.
    services.relay.port = 0;
    auto ctx = *create_native_context(rt.executor(), temp.path() / "res", temp.path() / "profile", server->port(), "https://x",
                                      false, std::move(tx), services);
    server->start(local_site(ctx));
    const std::vector<Json> on = {Json{{"mode", "standard"}, {"relayEnabled", true}}};
    Json status = rt.block_on(relay::set_live_tools(*ctx->relay, on));
    const std::string endpoint = status["endpoint"].get<std::string>();
    const auto relay_port = static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));

    // These counts must match the receiver counts the wait loop below checks, 8 relay and 4
    // app-event receivers.
    constexpr int kListeners = 4, kRelayClients = 8;
    std::vector<Samples> samples(kListeners + kRelayClients);
    std::atomic<int> ready{0};
    std::vector<std::thread> readers;
    const std::string host = "127.0.0.1:" + std::to_string(server->port());
    for (int i = 0; i < kListeners; ++i) {
      // Each listener reads the stream head and its first line before counting itself ready, so
      // that first line is never timed. It writes only samples[i]; the vector is sized before any
      // thread starts and is read only after the joins.
      readers.emplace_back([&, i] {
        testing::RawHttpClient c(server->port());
        c.send(testing::http_request("GET", "/__nevri/events", host, {{"x-velmora-desktop", ctx->session_token}}));
        c.read_stream_head();
        c.next_line();
        ++ready;
        while (auto line = c.next_line()) {
          if (line->empty()) continue;
          const auto at = now_ns();
          std::int64_t seq, sent;
          if (!read_stamp(*line, seq, sent)) continue;
          // A negative sequence is the end event and ends this reader.
          if (seq < 0) break;
          samples[i].micros.push_back(static_cast<double>(at - sent) / 1000.0);
          ++samples[i].received;
        }
      });
    }
    for (int i = 0; i < kRelayClients; ++i) {
      readers.emplace_back([&, i] {
        testing::WsClient c(relay_port);
        c.handshake("/?token=" + ctx->relay->token);
        // The first text frame is read before counting ready and is not timed.
        c.read_text();
        ++ready;
        while (auto text = c.read_text()) {
          const auto at = now_ns();
          std::int64_t seq, sent;
          if (!read_stamp(*text, seq, sent)) continue;
          if (seq < 0) break;
          samples[kListeners + i].micros.push_back(static_cast<double>(at - sent) / 1000.0);
          ++samples[kListeners + i].received;
        }
      });
    }
    // Publishing waits until every reader is ready and the server side shows all its subscribers
    // attached; an event sent earlier could miss a subscriber and count as lost.
    while (ready.load() < kListeners + kRelayClients || ctx->relay->shared->relay_events.receiver_count() < 8 ||
           ctx->app_events.receiver_count() < 4) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    publish_app_event(*ctx, live::open_packet("bench", std::nullopt, ""), "creator");

    // Sleeping until start + i ms, rather than 1 ms after each send, keeps lateness from piling
    // up: 1000 events a second, so 5000 events take about 5 s.
    const auto start = Clock::now();
    for (int i = 0; i < kEvents; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * i));
      // 1-2 KB events, as a chat or gift message with user details decodes to.
      const std::string payload(1000 + (i * 37) % 1000, 'x');
      auto event = live::message_packet(
          "bench", live::LiveEvent{"chat", Json{{"a_seq", i}, {"a_t", now_ns()}, {"payload", payload}}});
      publish_app_event(*ctx, event, "creator");
    }
    // The a_seq of -1 makes every reader leave its loop, so the joins below can return.
    publish_app_event(*ctx, live::message_packet("bench", live::LiveEvent{"end", Json{{"a_seq", -1}, {"a_t", 0}}}),
                      "creator");
    for (auto& t : readers) t.join();

    std::vector<double> ndjson, relay;
    std::int64_t lost_ndjson = 0, lost_relay = 0;
    for (int i = 0; i < kListeners; ++i) {
      ndjson.insert(ndjson.end(), samples[i].micros.begin(), samples[i].micros.end());
      // Whatever a reader did not receive out of kEvents counts as lost; a listener that got 4990
      // of 5000 adds 10.
      lost_ndjson += kEvents - samples[i].received;
    }
    for (int i = kListeners; i < kListeners + kRelayClients; ++i) {
      relay.insert(relay.end(), samples[i].micros.begin(), samples[i].micros.end());
      lost_relay += kEvents - samples[i].received;
    }
    state.counters["ndjson_p50_us"] = percentile(ndjson, 0.50);
    state.counters["ndjson_p99_us"] = percentile(ndjson, 0.99);
    state.counters["ndjson_max_us"] = percentile(ndjson, 1.0);
    state.counters["ndjson_lost"] = static_cast<double>(lost_ndjson);
    state.counters["relay_p50_us"] = percentile(relay, 0.50);
    state.counters["relay_p99_us"] = percentile(relay, 0.99);
    state.counters["relay_max_us"] = percentile(relay, 1.0);
    state.counters["relay_lost"] = static_cast<double>(lost_relay);
    // The server and relay stop before the iteration's runtime and temporary folder go out of
    // scope.
    server->stop();
    rt.block_on(relay::stop_relay_server(*ctx->relay));
  }
}
// One iteration of 5000 events, timed in real time, since most of the work happens on other
// threads and in sleeps.
BENCHMARK(BM_EventFanOut)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmora::app

BENCHMARK_MAIN();
