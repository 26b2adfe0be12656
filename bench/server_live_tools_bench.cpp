// getLiveTools in process: lock, status object, unlock.
#include <benchmark/benchmark.h>

#include "base/async/runtime.hpp"
#include "native/relay/live_tools.hpp"
#include "support/temp_dir.hpp"

namespace velmora::relay {
namespace {

// Each timed iteration runs one coroutine that calls get_live_tools 1000 times against the same
// relay state, so items processed is iterations × 1000.
void BM_GetLiveTools(benchmark::State& state) {
  Runtime rt(1);
  testing::TempDir temp;
  auto relay = *load_relay_state(temp.path() / "live-tools.json");
  auto run = [&]() -> asio::awaitable<std::size_t> {
    std::size_t bytes = 0;
    for (int i = 0; i < 1000; ++i) {
      Json status = co_await get_live_tools(*relay);
      // Summing the dump sizes gives the coroutine a result that DoNotOptimize consumes, so the
      // serialization work cannot be dropped.
      bytes += dump_json(status).size();
    }
    co_return bytes;
  };
  for (auto _ : state) benchmark::DoNotOptimize(rt.block_on(run()));
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_GetLiveTools)->UseRealTime();

}  // namespace
}  // namespace velmora::relay

BENCHMARK_MAIN();
