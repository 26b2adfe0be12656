// decode_live_events on a realistic batch (chat, gift, like, member and room
// user messages with full users) against parse-only into protobuf objects.
#include <memory>

#include <benchmark/benchmark.h>
#include <google/protobuf/message.h>

#include "live_batches.hpp"
#include "native/live/gift_streaks.hpp"
#include "native/live/live_event.hpp"
#include "native/live/support/reflection_json.hpp"
#include "native/live/webcast_schema.hpp"

namespace {

using namespace velmora::live;
using namespace velmora::live::testing;

void BM_DecodeLiveEvents(benchmark::State& state) {
  const Batch batch = realistic_batch();
  load_webcast_schema();
  const auto now = std::chrono::steady_clock::now();
  std::size_t events = 0;
  for (auto _ : state) {
    StreakTracker tracker;  // fresh, so the ended gift streaks are emitted every round
    auto items = decode_live_events(tracker, batch, now);
    events += items.size();
    benchmark::DoNotOptimize(items);
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["messages"] = static_cast<double>(batch.messages.size());
}
BENCHMARK(BM_DecodeLiveEvents);

void BM_ParseOnly(benchmark::State& state) {
  const Batch batch = realistic_batch();
  const auto& schema = load_webcast_schema();
  std::size_t parsed = 0;
  for (auto _ : state) {
    for (const auto& m : batch.messages) {
      const auto* type = schema.find(m.method);
      std::unique_ptr<google::protobuf::Message> msg(prototype(type)->New());
      bool ok = msg->ParseFromArray(m.payload.data(), static_cast<int>(m.payload.size()));
      parsed += ok ? 1 : 0;
      benchmark::DoNotOptimize(msg);
    }
  }
  state.counters["messages/s"] = benchmark::Counter(static_cast<double>(parsed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseOnly);

// The reference path: protobuf's parser, then the reflection walk to JSON.
void BM_ParseThenReflectJson(benchmark::State& state) {
  const Batch batch = realistic_batch();
  const auto& schema = load_webcast_schema();
  std::size_t converted = 0;
  for (auto _ : state) {
    for (const auto& m : batch.messages) {
      const auto* type = schema.find(m.method);
      std::unique_ptr<google::protobuf::Message> msg(prototype(type)->New());
      if (!msg->ParseFromArray(m.payload.data(), static_cast<int>(m.payload.size()))) continue;
      auto json = message_to_json(*msg);
      converted += json ? 1 : 0;
      benchmark::DoNotOptimize(json);
    }
  }
  state.counters["messages/s"] = benchmark::Counter(static_cast<double>(converted), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseThenReflectJson);

// Deep copy of the decoded events: the cost of building their JSON alone.
void BM_JsonCopyFloor(benchmark::State& state) {
  StreakTracker tracker;
  auto items = decode_live_events(tracker, realistic_batch(), std::chrono::steady_clock::now());
  for (auto _ : state) {
    auto copy = items;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_JsonCopyFloor);

}  // namespace

BENCHMARK_MAIN();
