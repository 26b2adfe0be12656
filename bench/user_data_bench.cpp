// The user data document through the native command dispatcher, with a
// 1 MB document in a real profile folder: a changing save (read, compare,
// backup, durable replace), an unchanged save (read and compare only) and a load.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/json.hpp"
#include "native/commands/dispatch.hpp"
#include "native/server/native_context.hpp"
#include "native/store/store.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

// About 1 MB of stored values shaped like the web client's: JSON texts
// stored as strings, so quotes are escaped in the document.
Json megabyte_of_values(char variant) {
  Json values = Json::object();
  for (int i = 0; i < 100; ++i) {
    std::string text = "{\"items\":[";
    while (text.size() < 10'000) text += "{\"id\":\"" + std::to_string(i) + variant + "\",\"on\":true},";
    text += "{}]}";
    values["velq-key-" + std::to_string(i)] = text;
  }
  return values;
}

struct Fixture {
  testing::TempDir dir;
  Runtime rt{2};
  std::shared_ptr<NativeContext> ctx = std::make_shared<NativeContext>();
  Fixture() {
    ctx->profile_dir = dir.path();
    ctx->store = new_store(dir.path());
  }
  Json call(const std::string& name, std::vector<Json> args) {
    auto reply = rt.block_on(dispatch_native_command(name, std::move(args), ctx));
    return reply ? *reply : Json();
  }
};

std::size_t document_bytes(const Json& values) { return dump_json(values).size(); }

void BM_SaveUserDataChanged(benchmark::State& state) {
  Fixture f;
  const Json a = megabyte_of_values('a');
  const Json b = megabyte_of_values('b');
  f.call("saveUserData", {a});
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    if (f.call("saveUserData", {flip ? b : a}) != Json(true)) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_bytes(a)));
}
BENCHMARK(BM_SaveUserDataChanged)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveUserDataUnchanged(benchmark::State& state) {
  Fixture f;
  const Json a = megabyte_of_values('a');
  f.call("saveUserData", {a});
  for (auto _ : state) {
    if (f.call("saveUserData", {a}) != Json(true)) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_bytes(a)));
}
BENCHMARK(BM_SaveUserDataUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadUserData(benchmark::State& state) {
  Fixture f;
  const Json a = megabyte_of_values('a');
  f.call("saveUserData", {a});
  for (auto _ : state) {
    Json reply = f.call("loadUserData", {});
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_bytes(a)));
}
BENCHMARK(BM_LoadUserData)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
