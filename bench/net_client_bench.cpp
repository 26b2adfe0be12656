// Requests per second of the HTTP client against the loopback test server,
// over one kept-alive connection and with a new connection (and, for https, a
// new TLS handshake) for every request. A baseline for the services built on
// the client.
#include <benchmark/benchmark.h>

#include "base/async/runtime.hpp"
#include "base/net/http_client.hpp"
#include "support/http_test_server.hpp"
#include "support/test_tls.hpp"

namespace velmora::net {
namespace {

using testing::HttpTestServer;
using testing::TestReply;
using testing::TestRequest;

// Shared body of the four benchmarks. One test server answers every request to / with body_size
// bytes of 'x', and one client runs on a one-thread runtime. The client's keep_alive option is the
// only thing that separates the connection variants.
void run_requests(benchmark::State& state, bool tls, bool keep_alive, std::size_t body_size) {
  // Installed before the server and client are created, so the https variants verify against the
  // shared test PKI.
  testing::TestPki::shared().install_as_trust_store();
  HttpTestServer server({.tls = tls});
  TestReply reply;
  reply.body = std::string(body_size, 'x');
  reply.headers.push_back({"Content-Type", "application/octet-stream"});
  // The reply is captured by value, so every request is answered with its own copy of the same
  // body.
  server.route("/", [reply](const TestRequest&) { return reply; });
  Runtime rt(1);
  HttpClientOptions options;
  options.keep_alive = keep_alive;
  auto client = HttpClient::create(rt.executor(), options);
  if (!client) {
    state.SkipWithError("client");
    return;
  }
  auto http = *client;
  const std::string url = server.url("/", tls ? "localhost" : "127.0.0.1");
  bool failed = false;
  // The benchmark's state loop runs inside this coroutine, and each fetch is awaited before the
  // next starts. At most one request is in flight at a time.
  auto body = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      HttpRequest request{.url = url};
      auto r = co_await http->fetch(std::move(request));
      // A missing response, or a body of any other length, ends the loop at once and marks the run
      // as failed.
      if (!r || r->body.size() != body_size) {
        failed = true;
        co_return;
      }
    }
  };
  rt.block_on(body());
  if (failed) state.SkipWithError("request failed");
  // Counts come from the iterations that actually ran. For example, 1000 iterations of the
  // 65536-byte variant report 65,536,000 bytes.
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body_size));
  // The server's connection count after the whole run, for comparing the kept-alive variants with
  // the new-connection ones.
  state.counters["connections"] = static_cast<double>(server.connections());
}

void BM_HttpKeptAlive(benchmark::State& s) { run_requests(s, false, true, static_cast<std::size_t>(s.range(0))); }
void BM_HttpNewConnection(benchmark::State& s) { run_requests(s, false, false, static_cast<std::size_t>(s.range(0))); }
void BM_HttpsKeptAlive(benchmark::State& s) { run_requests(s, true, true, static_cast<std::size_t>(s.range(0))); }
void BM_HttpsNewConnection(benchmark::State& s) { run_requests(s, true, false, static_cast<std::size_t>(s.range(0))); }

// Each variant runs once with a 64-byte body and once with a 65536-byte body.
BENCHMARK(BM_HttpKeptAlive)->Arg(64)->Arg(64 * 1024)->UseRealTime();
BENCHMARK(BM_HttpNewConnection)->Arg(64)->Arg(64 * 1024)->UseRealTime();
BENCHMARK(BM_HttpsKeptAlive)->Arg(64)->Arg(64 * 1024)->UseRealTime();
BENCHMARK(BM_HttpsNewConnection)->Arg(64)->Arg(64 * 1024)->UseRealTime();

}  // namespace
}  // namespace velmora::net

BENCHMARK_MAIN();
