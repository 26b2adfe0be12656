// Cost of one ingest of a 100-event post and of one public snapshot, on a
// state whose rings and rankings are all full, next to a plain
// parse-and-dump of that state's stored text as the yardstick.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "native/overlay/engine/actions.hpp"
#include "native/overlay/engine/config.hpp"
#include "native/overlay/engine/ingest.hpp"
#include "native/overlay/engine/state.hpp"
#include "overlay_fixture.hpp"

namespace velmora::overlay {
namespace {

using bench::fixture;
using bench::Fixture;
using bench::kNow;

// A WheelDraw that ignores its argument and returns 3 on every call, so wheel outcomes during
// ingest are the same on every run; it is a function-local static, so each iteration reuses one
// object.
const WheelDraw& fixed_draw() {
  static const WheelDraw draw = [](std::uint64_t) -> std::optional<std::uint64_t> { return 3; };
  return draw;
}

// Yardstick: a parse and dump of the same stored text, with no overlay logic; state_bytes reports
// that text's size, so the other benchmarks can be read against it.
void BM_PlainParseAndDumpOfState(benchmark::State& st) {
  const std::string& text = fixture().text;
  for (auto _ : st) {
    Json parsed = Json::parse(text);
    std::string out = parsed.dump();
    benchmark::DoNotOptimize(out);
  }
  st.counters["state_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_PlainParseAndDumpOfState)->Unit(benchmark::kMicrosecond);

// The state is copied once, before the loop, so ingests pile up in one state across iterations, as
// they would for a live account; the ids and ranking_rows counters show the sizes it ended at.
void BM_IngestHundredEvents(benchmark::State& st) {
  Fixture& f = fixture();
  State state = f.state;
  std::uint64_t now = kNow;
  std::size_t next = 0;
  for (auto _ : st) {
    // Each post comes 2000 ms after the last, so time only moves forward; next cycles through the
    // fixture's 64 posts.
    now += 2000;
    const bool accepted = ingest_live_snapshot(state, f.bodies[next], f.config, now, fixed_draw());
    benchmark::DoNotOptimize(accepted);
    next = (next + 1) % f.bodies.size();
  }
  st.counters["ids"] = static_cast<double>(state.ids.size());
  st.counters["ranking_rows"] = static_cast<double>(state.ranking.size());
}
BENCHMARK(BM_IngestHundredEvents)->Unit(benchmark::kMicrosecond);

// Reads the shared fixture state without changing it, at one fixed time, so every iteration does
// the same work.
void BM_PublicSnapshot(benchmark::State& st) {
  Fixture& f = fixture();
  for (auto _ : st) {
    Json snapshot = public_snapshot(f.state, f.config, kNow + 1000);
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_PublicSnapshot)->Unit(benchmark::kMicrosecond);

void BM_PublicSnapshotAndDump(benchmark::State& st) {
  Fixture& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : st) {
    // reply_bytes keeps the size of the last reply; every reply comes from the same state and
    // time.
    std::string reply = dump_json(public_snapshot(f.state, f.config, kNow + 1000));
    bytes = reply.size();
    benchmark::DoNotOptimize(reply);
  }
  st.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PublicSnapshotAndDump)->Unit(benchmark::kMicrosecond);

// The whole events request as the API runs it: read the stored text, ingest, write it back.
void BM_ReadIngestWrite(benchmark::State& st) {
  Fixture& f = fixture();
  // Each iteration reads the text the previous one wrote, so the stored state carries over between
  // requests; a text that fails to read stops the benchmark with an error rather than timing a
  // no-op.
  std::string text = f.text;
  std::uint64_t now = kNow;
  std::size_t next = 0;
  for (auto _ : st) {
    now += 2000;
    auto state = read_overlay_state(text);
    if (!state) {
      st.SkipWithError("stored state did not read");
      break;
    }
    ingest_live_snapshot(*state, f.bodies[next], f.config, now, fixed_draw());
    text = write_overlay_state(*state);
    next = (next + 1) % f.bodies.size();
  }
}
BENCHMARK(BM_ReadIngestWrite)->Unit(benchmark::kMicrosecond);

// Read and write are also timed on their own, to split BM_ReadIngestWrite's cost between them.
void BM_ReadOverlayState(benchmark::State& st) {
  const std::string& text = fixture().text;
  for (auto _ : st) {
    auto state = read_overlay_state(text);
    benchmark::DoNotOptimize(state);
  }
}
BENCHMARK(BM_ReadOverlayState)->Unit(benchmark::kMicrosecond);

void BM_WriteOverlayState(benchmark::State& st) {
  const State& state = fixture().state;
  for (auto _ : st) {
    std::string text = write_overlay_state(state);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteOverlayState)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora::overlay

BENCHMARK_MAIN();
