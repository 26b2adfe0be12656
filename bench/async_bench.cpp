// Baselines for the async primitives: broadcast fan-out and channel throughput.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <thread>

#include "base/async/broadcast.hpp"
#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"

namespace velmora {
namespace {

// One publisher thread, 4 receiver coroutines on a 2-worker runtime; each
// iteration publishes `n` 1 KB lines and waits until every receiver has seen
// (or skipped, if it lagged) all of them.
void BM_BroadcastFanOut4(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Runtime rt(2);
  const std::string line(1024, 'x');
  std::uint64_t lagged_total = 0;
  for (auto _ : state) {
    auto bus = std::make_unique<Broadcast<std::string>>(512);
    std::vector<std::future<std::uint64_t>> done;
    for (int r = 0; r < 4; ++r) {
      auto rx = bus->subscribe();
      done.push_back(asio::co_spawn(rt.executor(), [rx = std::move(rx)]() mutable -> asio::awaitable<std::uint64_t> {
        std::uint64_t lagged = 0;
        for (;;) {
          auto r = co_await rx.receive();
          if (auto* l = std::get_if<Lagged>(&r)) lagged += l->missed;
          if (std::holds_alternative<BroadcastClosed>(r)) co_return lagged;
        }
      }, asio::use_future));
    }
    for (int i = 0; i < n; ++i) bus->send(line);
    bus.reset();
    for (auto& f : done) lagged_total += f.get();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["lagged_per_iter"] = static_cast<double>(lagged_total) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BroadcastFanOut4)->Arg(10000)->UseRealTime();

// A coroutine producer and a coroutine consumer through a 48-slot channel.
void BM_ChannelCoroutines(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Runtime rt(2);
  for (auto _ : state) {
    auto [tx, rx] = make_channel<int>(48);
    auto consumer = asio::co_spawn(rt.executor(), [rx = std::move(rx)]() mutable -> asio::awaitable<long> {
      long sum = 0;
      while (auto v = co_await rx.receive()) sum += *v;
      co_return sum;
    }, asio::use_future);
    auto producer = asio::co_spawn(rt.executor(), [tx = std::move(tx), n]() mutable -> asio::awaitable<void> {
      for (int i = 0; i < n; ++i) co_await tx.send(i);
    }, asio::use_future);
    producer.get();
    benchmark::DoNotOptimize(consumer.get());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ChannelCoroutines)->Arg(100000)->UseRealTime();

// A plain thread receiving with receive_blocking from a coroutine producer
// (the window controller's pattern).
void BM_ChannelToBlockingThread(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Runtime rt(2);
  for (auto _ : state) {
    auto [tx, rx] = make_channel<int>(48);
    std::thread consumer([&rx = rx] {
      long sum = 0;
      while (auto v = rx.receive_blocking()) sum += *v;
      benchmark::DoNotOptimize(sum);
    });
    rt.block_on([&tx = tx, n]() -> asio::awaitable<void> {
      for (int i = 0; i < n; ++i) co_await tx.send(i);
    }());
    tx.reset();
    consumer.join();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ChannelToBlockingThread)->Arg(100000)->UseRealTime();

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
