// The user data document through the native command dispatcher, with a
// 1 MB document in a real profile folder: a changing save (read, compare,
// backup, durable replace), an unchanged save (read and compare only) and a load.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fstream>

#include "base/async/runtime.hpp"
#include "base/json.hpp"
#include "base/net/http_client.hpp"
#include "native/app/create_native_context.hpp"
#include "native/app/dispatch.hpp"
#include "native/app/local_site.hpp"
#include "native/app/native_context.hpp"
#include "native/server/local_server.hpp"
#include "native/store/store.hpp"
#include "support/temp_dir.hpp"

namespace velmora::app {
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
    ctx->store = store::new_store(dir.path());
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

// The same changing save, as the web client sends it: a POST through the
// local server (one kept-alive connection of the shared HTTP client), the
// request gate, the strict body parse and the dispatcher.
void BM_SaveUserDataChangedOverHttp(benchmark::State& state) {
  testing::TempDir dir;
  Runtime rt{2};
  std::filesystem::create_directories(dir.path() / "res" / "web-client");
  std::ofstream(dir.path() / "res" / "web-client" / "index.html") << "<!doctype html>";
  auto server = server::LocalServer::bind(rt.executor(), 0, {});
  if (!server) return state.SkipWithError("bind failed");
  auto [tx, rx] = make_channel<DesktopRequest>(kDesktopRequestSlots);
  ServiceOptions services;
  services.relay.port = 0;
  auto ctx = create_native_context(rt.executor(), dir.path() / "res", dir.path() / "profile", (*server)->port(), "https://x", false,
                                   std::move(tx), services);
  if (!ctx) return state.SkipWithError("context failed");
  (*server)->start(local_site(*ctx));
  auto client = net::HttpClient::create(rt.executor(), {});
  if (!client) return state.SkipWithError("client failed");

  const std::string url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/__nevri/rpc/saveUserData";
  const std::string bodies[2] = {dump_json(Json::array({megabyte_of_values('a')})),
                                 dump_json(Json::array({megabyte_of_values('b')}))};
  auto post = [&](const std::string& body) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"x-velmora-desktop", (*ctx)->session_token}, {"content-type", "application/json"}};
    req.body = body;
    auto res = rt.block_on((*client)->fetch(std::move(req)));
    return res && res->status == 200 && res->body == "true";
  };
  post(bodies[0]);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    if (!post(bodies[flip ? 1 : 0])) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bodies[0].size()));
  client->reset();
  (*server)->stop();
}
BENCHMARK(BM_SaveUserDataChangedOverHttp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmora::app

BENCHMARK_MAIN();
