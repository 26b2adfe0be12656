// The overlay API in process (no sockets): POST /api/obs/events with 100
// events and GET /api/obs/snapshot on the busy state of overlay_fixture.hpp,
// with the database on disk. Set against overlay_engine_bench's
// BM_IngestHundredEvents and BM_PublicSnapshotAndDump, the difference is what
// the API and the database add. The "Unparsed" variants turn the reuse of
// parsed rows off, to show what the strict read of the stored state costs.
// Requests run on the benchmark's own thread; the CPU column counts the
// whole process.
#include <benchmark/benchmark.h>

#include <atomic>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async/runtime.hpp"
#include "base/net/http_client.hpp"
#include "native/overlay/overlay_api.hpp"
#include "native/overlay/overlay_service.hpp"
#include "overlay_fixture.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

namespace velmora::overlay {
namespace {

constexpr std::string_view kOrigin = "http://127.0.0.1:47931";
constexpr std::string_view kCookie = "velq_session=bench";

class StringBody final : public server::BodyReader {
 public:
  explicit StringBody(const std::string& data) : data_(data) {}
  std::optional<std::uint64_t> declared_length() const override { return data_.size(); }
  boost::asio::awaitable<std::expected<std::optional<std::string>, server::BodyError>> next_chunk(
      std::size_t limit) override {
    if (done_) co_return std::optional<std::string>{};
    if (data_.size() > limit) co_return std::unexpected(server::BodyError::too_large);
    done_ = true;
    co_return std::optional<std::string>(data_);
  }

 private:
  const std::string& data_;
  bool done_ = false;
};

struct ApiBench {
  explicit ApiBench(std::size_t parsed_rows) : rt(1) {
    account.route("/api/auth/session", [](const testing::TestRequest&) {
      return testing::TestReply::json(200, R"({"user":{"id":"bench-user"}})");
    });
    account.route("/api/obs", [](const testing::TestRequest&) { return testing::TestReply::json(200, "{}"); });
    OverlayOptions options;
    options.clock = [this] { return now.load(); };
    options.rates.write = options.rates.read = UINT32_MAX;
    options.session_ttl_ms = UINT64_MAX / 2;
    options.parsed_rows = parsed_rows;
    service = open_overlay_store(dir.path() / "obs", account.base_url(), options).value();
    client = net::HttpClient::create(rt.executor()).value();

    bench::Fixture& f = bench::fixture();
    const auto settings = call("PUT", "/api/obs", dump_json(f.config));
    if (settings.status != 200) throw std::runtime_error(settings.body);
    auto db = lock_overlay_db(*service).value();
    State state = f.state;
    state.seen = now.load();
    if (!save_overlay_state(db, "bench-user", state)) throw std::runtime_error("seed failed");
    auto row = read_overlay_row(db, "bench-user", "SELECT access_token,config_json,runtime_json FROM obs_overlays "
                                                  "WHERE user_id=?1", {"bench-user"}).value();
    token = row->access_token;
    for (const auto& body : f.bodies) posts.push_back(dump_json(body));
  }
  ~ApiBench() {
    client.reset();
    rt.shutdown();
  }

  server::Answer call(std::string method, std::string target, const std::string& body = {}) {
    server::Request request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.headers = {{"cookie", std::string(kCookie)}, {"origin", std::string(kOrigin)}};
    StringBody reader(body);
    request.body = &reader;
    auto run = [&]() -> boost::asio::awaitable<server::Answer> {
      auto handling = handle_obs_request(request, service, std::string(kOrigin), client);
      auto reply = co_await std::move(handling);
      co_return reply ? std::move(*reply) : overlay_error_response(reply.error());
    };
    // Run on this thread, so the time is the request's and not a hand-over
    // between threads.
    std::optional<server::Answer> answer;
    boost::asio::co_spawn(io, run(), [&](std::exception_ptr e, server::Answer a) {
      if (e) std::rethrow_exception(e);
      answer = std::move(a);
    });
    io.restart();
    io.run();
    return std::move(answer).value();
  }

  testing::TempDir dir;
  testing::HttpTestServer account;
  std::atomic<std::uint64_t> now{bench::kNow};
  velmora::Runtime rt;
  boost::asio::io_context io;
  std::shared_ptr<OverlayService> service;
  std::shared_ptr<net::HttpClient> client;
  std::string token;
  std::vector<std::string> posts;
};

void events_post(benchmark::State& st, std::size_t parsed_rows) {
  ApiBench b(parsed_rows);
  std::size_t next = 0;
  std::size_t bytes = 0;
  for (auto _ : st) {
    b.now += 2000;
    auto answer = b.call("POST", "/api/obs/events", b.posts[next]);
    if (answer.status != 200 || answer.body != R"({"accepted":true})") {
      st.SkipWithError(answer.body.c_str());
      break;
    }
    bytes = b.posts[next].size();
    next = (next + 1) % b.posts.size();
  }
  st.counters["body_bytes"] = static_cast<double>(bytes);
}

void snapshot_poll(benchmark::State& st, std::size_t parsed_rows) {
  ApiBench b(parsed_rows);
  const std::string target = "/api/obs/snapshot?token=" + b.token;
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto answer = b.call("GET", target);
    if (answer.status != 200) {
      st.SkipWithError(answer.body.c_str());
      break;
    }
    bytes = answer.body.size();
  }
  st.counters["reply_bytes"] = static_cast<double>(bytes);
}

// The engine's own ingest of the same posts (as overlay_engine_bench's
// BM_IngestHundredEvents), run here so both figures come from one run.
void BM_EngineIngestHundred(benchmark::State& st) {
  bench::Fixture& f = bench::fixture();
  State state = f.state;
  std::uint64_t now = bench::kNow;
  std::size_t next = 0;
  for (auto _ : st) {
    now += 2000;
    benchmark::DoNotOptimize(ingest_live_snapshot(state, f.bodies[next], f.config, now));
    next = (next + 1) % f.bodies.size();
  }
}
BENCHMARK(BM_EngineIngestHundred)->Unit(benchmark::kMicrosecond);

// The parts of an events post that are not the ingest: copying the stored
// state, and writing it back (serialisation and the UPDATE).
void BM_CopyBusyState(benchmark::State& st) {
  const State& state = bench::fixture().state;
  for (auto _ : st) {
    State copy = state;
    benchmark::DoNotOptimize(copy);
  }
}
void BM_SaveBusyState(benchmark::State& st) {
  ApiBench b(OverlayOptions{}.parsed_rows);
  State state = bench::fixture().state;
  for (auto _ : st) {
    state.sequence += 1;
    auto db = lock_overlay_db(*b.service).value();
    if (!save_overlay_state(db, "bench-user", state)) {
      st.SkipWithError("save failed");
      break;
    }
  }
}
BENCHMARK(BM_CopyBusyState)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveBusyState)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_ApiEventsPostHundred(benchmark::State& st) { events_post(st, OverlayOptions{}.parsed_rows); }
void BM_ApiEventsPostHundredUnparsed(benchmark::State& st) { events_post(st, 0); }
void BM_ApiSnapshot(benchmark::State& st) { snapshot_poll(st, OverlayOptions{}.parsed_rows); }
void BM_ApiSnapshotUnparsed(benchmark::State& st) { snapshot_poll(st, 0); }
BENCHMARK(BM_ApiEventsPostHundred)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApiEventsPostHundredUnparsed)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApiSnapshot)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApiSnapshotUnparsed)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora::overlay

BENCHMARK_MAIN();
