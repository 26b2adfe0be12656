// Custom sounds as the web client uses them.
//
// An 8 MiB sound saved and read back through the local server's command
// endpoint (base64 in JSON both ways, strict body parse, validation, SHA-256,
// durable replace, read and check), against writing and reading the same
// bytes with plain file calls, with and without fsync. Goal: the endpoint
// within 2x of the plain calls with fsync.
//
// listCustomSounds over 1,000 stored sounds through the dispatcher, which
// reads only the headers. Goal: under 50 ms.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/encoding.hpp"
#include "platform/files.hpp"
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

constexpr std::size_t kSoundBytes = 8 * 1024 * 1024;

std::string audio_bytes(char variant) {
  std::string bytes(kSoundBytes, '\0');
  // Byte i is (i × 31 + variant) mod 256, so 'a' and 'b' differ at every position. For example, i
  // = 1 with 'a' (97) gives 128.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + variant) & 0xFF);
  return bytes;
}

// A local server with a real context over a temporary profile, and one
// kept-alive client connection to it.
struct Host {
  // Members are destroyed in reverse order, so the runtime outlives the server and client, and the
  // temporary directory is removed last.
  testing::TempDir dir;
  Runtime rt{2};
  std::unique_ptr<server::LocalServer> server;
  std::shared_ptr<NativeContext> ctx;
  std::shared_ptr<net::HttpClient> client;

  // Returns false as soon as the bind, the context or the client fails. The server must already be
  // bound before the context is built, because the context is given the server's port.
  bool start() {
    std::filesystem::create_directories(dir.path() / "res" / "web-client");
    std::ofstream(dir.path() / "res" / "web-client" / "index.html") << "<!doctype html>";
    // Port 0 lets the system pick a free port, which is then read back through port().
    auto bound = server::LocalServer::bind(rt.executor(), 0, {});
    if (!bound) return false;
    server = std::move(*bound);
    auto [tx, rx] = make_channel<DesktopRequest>(kDesktopRequestSlots);
    ServiceOptions services;
    services.relay.port = 0;
    auto built = create_native_context(rt.executor(), dir.path() / "res", dir.path() / "profile", server->port(),
                                       "https://x", false, std::move(tx), services);
    if (!built) return false;
    ctx = *built;
    server->start(local_site(ctx));
    // The 64 MiB body limit leaves room for the reply of roughly 11.2 MB that carries a base64 8
    // MiB sound.
    auto made = net::HttpClient::create(rt.executor(), {.default_body_limit = 64 * 1024 * 1024});
    if (!made) return false;
    client = *made;
    return true;
  }
  // Drops the client connection before stopping the server. The other members are then torn down
  // by their own destructors.
  ~Host() {
    client.reset();
    if (server) server->stop();
  }

  // Returns nullopt on a transport failure and on any status other than 200. The caller cannot
  // tell these cases apart.
  std::optional<net::HttpResponse> post(const std::string& name, const std::string& body) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/__nevri/rpc/" + name;
    req.headers = {{"x-velmora-desktop", ctx->session_token}, {"content-type", "application/json"}};
    req.body = body;
    auto res = rt.block_on(client->fetch(std::move(req)));
    if (!res || res->status != 200) return std::nullopt;
    return std::move(*res);
  }
};

void BM_SoundSaveAndReadOverCommandEndpoint(benchmark::State& state) {
  Host host;
  if (!host.start()) return state.SkipWithError("host failed");
  // Two variants make each timed save change the stored content instead of rewriting identical
  // bytes.
  const std::string audio[2] = {audio_bytes('a'), audio_bytes('b')};
  std::string saves[2];
  for (int i = 0; i < 2; ++i) {
    saves[i] = dump_json(Json::array(
        {Json{{"id", "custom:bench"}, {"name", "Bench"}, {"type", "audio/mpeg"}, {"bytes", base64_encode(audio[i])}}}));
  }
  const std::string get = R"(["custom:bench"])";
  // Checked once, outside the loop: the reply carries the saved bytes.
  for (int i = 0; i < 2; ++i) {
    // The read is sent only when the save succeeded.
    auto read = host.post("saveCustomSound", saves[i]) ? host.post("getCustomSound", get) : std::nullopt;
    if (!read || base64_decode(Json::parse(read->body).at("bytes").get<std::string>()) != audio[i]) {
      return state.SkipWithError("round trip failed");
    }
  }
  // The check loop leaves variant 'b' stored. flip first becomes 1, so the first timed save
  // repeats 'b', and later saves alternate.
  int flip = 0;
  for (auto _ : state) {
    flip ^= 1;
    if (!host.post("saveCustomSound", saves[flip])) return state.SkipWithError("save failed");
    auto read = host.post("getCustomSound", get);
    // Inside the loop only the size is checked, because the full compare happened once above. Any
    // reply at least as long as the raw sound passes.
    if (!read || read->body.size() < kSoundBytes) return state.SkipWithError("read failed");
  }
  // Each iteration counts 8 MiB written plus 8 MiB read.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSoundBytes * 2));
}
BENCHMARK(BM_SoundSaveAndReadOverCommandEndpoint)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same save and read through the dispatcher, without HTTP.
void BM_SoundSaveAndReadThroughDispatcher(benchmark::State& state) {
  testing::TempDir dir;
  Runtime rt{2};
  // This context holds only a profile folder and a store, with no server or other services. This
  // is enough for the dispatcher's sound commands.
  auto ctx = std::make_shared<NativeContext>();
  ctx->profile_dir = dir.path();
  ctx->store = store::new_store(dir.path());
  const std::string audio[2] = {audio_bytes('a'), audio_bytes('b')};
  Json saves[2];
  for (int i = 0; i < 2; ++i) {
    saves[i] = Json{{"id", "custom:bench"}, {"name", "Bench"}, {"type", "audio/mpeg"}, {"bytes", base64_encode(audio[i])}};
  }
  int flip = 0;
  for (auto _ : state) {
    flip ^= 1;
    auto saved = rt.block_on(dispatch_native_command("saveCustomSound", {saves[flip]}, ctx));
    if (!saved || saved->contains("error")) return state.SkipWithError("save failed");
    auto read = rt.block_on(dispatch_native_command("getCustomSound", {Json("custom:bench")}, ctx));
    if (!read || !read->is_object()) return state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSoundBytes * 2));
}
BENCHMARK(BM_SoundSaveAndReadThroughDispatcher)->Unit(benchmark::kMillisecond)->UseRealTime();

void plain_write_read(benchmark::State& state, bool durable) {
  testing::TempDir dir;
  const std::string audio[2] = {audio_bytes('a'), audio_bytes('b')};
  const std::string path = (dir.path() / "plain.sound").string();
  int flip = 0;
  for (auto _ : state) {
    flip ^= 1;
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A short write counts as a failure, since the whole sound must go out in one write call.
    if (out < 0 || ::write(out, audio[flip].data(), kSoundBytes) != static_cast<ssize_t>(kSoundBytes)) {
      return state.SkipWithError("write failed");
    }
    // The fsync result is not checked. Only the durable variant pays for the flush.
    if (durable) ::fsync(out);
    ::close(out);
    // The read limit equals the sound size, so an exact match is required for the compare to pass.
    auto back = read_file_limited(path, kSoundBytes);
    if (!back || *back != audio[flip]) return state.SkipWithError("read failed");
  }
  // Counts the same 16 MiB per iteration as the endpoint benchmarks, which keeps the throughput
  // figures comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSoundBytes * 2));
}

void BM_SoundPlainFileCalls(benchmark::State& state) { plain_write_read(state, false); }
BENCHMARK(BM_SoundPlainFileCalls)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SoundPlainFileCallsWithFsync(benchmark::State& state) { plain_write_read(state, true); }
BENCHMARK(BM_SoundPlainFileCallsWithFsync)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListCustomSounds1000(benchmark::State& state) {
  testing::TempDir dir;
  Runtime rt{2};
  auto ctx = std::make_shared<NativeContext>();
  ctx->profile_dir = dir.path();
  ctx->store = store::new_store(dir.path());
  auto call = [&](const std::string& name, std::vector<Json> args) {
    auto reply = rt.block_on(dispatch_native_command(name, std::move(args), ctx));
    return reply ? *reply : Json();
  };
  // 64 KiB of audio each: the listing must not read it.
  const std::string audio = base64_encode(std::string(64 * 1024, 'x'));
  for (int i = 0; i < 1000; ++i) {
    // Because 7919 and 1000 share no factor, (i × 7919) mod 1000 visits every value from 0 to 999
    // once. Names are therefore unique but out of id order: i = 1 gives "Sound 919" and i = 2
    // gives "Sound 838".
    Json sound{{"id", "custom:s" + std::to_string(i)}, {"name", "Sound " + std::to_string((i * 7919) % 1000)},
               {"type", "audio/mpeg"}, {"bytes", audio}};
    if (call("saveCustomSound", {sound}).contains("error")) return state.SkipWithError("save failed");
  }
  for (auto _ : state) {
    Json list = call("listCustomSounds", {});
    // A listing that lost or merged any entry fails the run instead of reporting a faster time.
    if (list.size() != 1000) return state.SkipWithError("list incomplete");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListCustomSounds1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmora::app

BENCHMARK_MAIN();
