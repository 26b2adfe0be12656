// Events per second through the whole native path (TLS push socket, gzip,
// frame and batch decoding, event decoding, gift streaks, the packet
// channel) against decoding alone on the same batches, and the session's
// resident memory after 10,000 and after 1,000,000 events. Each session run
// also times decoding alone on its own thread right after (`vs_decode`).
//
// The push server runs in this process on its own thread and writes one
// pre-encoded gzip frame after another as fast as the socket takes them.
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/inbox_loop.hpp"
#include "base/async/runtime.hpp"
#include "live_batches.hpp"
#include "native/live/gift_streaks.hpp"
#include "native/live/live_event.hpp"
#include "native/live/native_connection.hpp"
#include "native/live/webcast_schema.hpp"
#include "support/live_peers.hpp"

namespace {

using namespace velmora;
using namespace velmora::live;
using velmora::testing::LivePeers;
using velmora::testing::PushPeer;

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string frame_bytes() {
  return velmora::testing::push_frame_bytes(velmora::live::testing::realistic_batch(), {.gzip = true, .log_id = 1});
}

struct SessionFigures {
  double seconds = 0;
  std::uint64_t events = 0;
  long rss_early = 0;  // after `early` events
  long rss_end = 0;
  double decode_events_per_second = 0;  // decoding alone, on the session's thread
};

// The decoding steps alone (frame, gzip, batch, events) on `frame`, `rounds`
// times; returns the events made.
std::uint64_t decode_frames(const std::string& frame, StreakTracker& tracker, std::size_t rounds) {
  std::uint64_t events = 0;
  for (std::size_t i = 0; i < rounds; ++i) {
    auto decoded = decode_push_frame(std::make_shared<const std::string>(frame));
    auto batch = decode_push_payload(*decoded);
    auto items = decode_live_events(tracker, std::move(*batch));
    events += items.size();
    benchmark::DoNotOptimize(items);
  }
  return events;
}

// Decoding alone for about a second on the calling thread: the reference the
// session is held against, taken on the same core it just ran on (cores of a
// shared machine can differ by half).
double decode_rate_here(const std::string& frame) {
  StreakTracker tracker;
  decode_frames(frame, tracker, 200);  // warm
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t events = 0;
  double seconds = 0;
  while (seconds < 1.0) {
    events += decode_frames(frame, tracker, 500);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  return static_cast<double>(events) / seconds;
}

// One session that runs until `target` message packets have been taken, on
// a runtime of `workers` threads. The packets are taken as the desktop takes
// them: by the LIVE run loop, each one consumed (and freed) by its hook.
SessionFigures run_session(std::uint64_t target, std::uint64_t early, std::size_t workers, bool reference) {
  Runtime rt(workers);
  LivePeers peers;
  const std::string frame = frame_bytes();
  peers.push.set_script([frame](PushPeer& p) -> boost::asio::awaitable<void> {
    co_await p.read_frame();
    for (;;) {
      p.queue_bytes(frame);
      if (!co_await p.flush()) co_return;
    }
  });
  auto options = peers.connection_options();
  auto http = build_live_http_client(rt.executor(), peers.http_options());
  SessionFigures f;
  auto body = [&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto [tx, inbox] = make_channel<LivePacket>(48);
    auto work = [&, tx = std::move(tx)]() mutable {
      return run_native_connection(*http, "bench", "creator", std::move(tx), options);
    };
    bool opened = false;
    auto start = std::chrono::steady_clock::now();
    InboxHooks<LivePacket> hooks;
    hooks.on_item = [&](LivePacket& packet) {
      LivePacket taken = std::move(packet);
      if (!opened) {  // the open packet
        opened = true;
        start = std::chrono::steady_clock::now();
        return false;
      }
      if (++f.events == early) f.rss_early = rss_kib();
      return f.events >= target;
    };
    auto loop = run_inbox_loop<LiveClose>(executor, std::move(work), inbox, std::move(hooks));
    co_await std::move(loop);
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.rss_end = rss_kib();
    if (reference) f.decode_events_per_second = decode_rate_here(frame);
  };
  // On the runtime's thread of its own, as the desktop runs its session.
  boost::asio::co_spawn(boost::asio::make_strand(rt.single_thread_executor()), body(), boost::asio::use_future).get();
  return f;
}

void BM_NativeSessionEvents(benchmark::State& state) {
  load_webcast_schema();
  SessionFigures f;
  for (auto _ : state) {
    f = run_session(static_cast<std::uint64_t>(state.range(0)), 0, static_cast<std::size_t>(state.range(1)), true);
    state.SetIterationTime(f.seconds);
  }
  const double rate = static_cast<double>(f.events) / f.seconds;
  state.counters["events/s"] = rate;
  state.counters["decode_here/s"] = f.decode_events_per_second;
  state.counters["vs_decode"] = rate / f.decode_events_per_second;
}
BENCHMARK(BM_NativeSessionEvents)
    ->Args({300'000, 1})
    ->Args({300'000, 2})
    ->Args({300'000, 4})
    ->ArgNames({"events", "workers"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same batches through the decoding steps alone: frame, gzip, batch, events.
void BM_DecodeOnly(benchmark::State& state) {
  load_webcast_schema();
  const std::string frame = frame_bytes();
  StreakTracker tracker;
  std::uint64_t events = 0;
  for (auto _ : state) events += decode_frames(frame, tracker, 1);
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeOnly)->UseRealTime();

// decode_live_events alone on the batch already unpacked.
void BM_DecodeEventsOnly(benchmark::State& state) {
  load_webcast_schema();
  const std::string frame = frame_bytes();
  const Batch unpacked = *decode_push_payload(*decode_push_frame(std::string_view(frame)));
  StreakTracker tracker;
  std::uint64_t events = 0;
  for (auto _ : state) {
    auto items = decode_live_events(tracker, unpacked);
    events += items.size();
    benchmark::DoNotOptimize(items);
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeEventsOnly)->UseRealTime();

void BM_NativeSessionMemory(benchmark::State& state) {
  load_webcast_schema();
  SessionFigures f;
  for (auto _ : state) {
    f = run_session(1'000'000, 10'000, 2, false);
    state.SetIterationTime(f.seconds);
  }
  state.counters["rss_10k_KiB"] = static_cast<double>(f.rss_early);
  state.counters["rss_1M_KiB"] = static_cast<double>(f.rss_end);
  state.counters["growth_KiB"] = static_cast<double>(f.rss_end - f.rss_early);
  state.counters["events/s"] = static_cast<double>(f.events) / f.seconds;
}
BENCHMARK(BM_NativeSessionMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
