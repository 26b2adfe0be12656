// Installer download throughput: the updater (TLS, running SHA-256, writes on
// the blocking pool, flush, rename) against curl writing the same file to
// disk, both from one loopback TLS update service in a process of its own, so
// the resident memory counted is the downloader's alone.
//
//   build/bench/updater_download_bench [--size-mb=N]
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/net/http_client.hpp"
#include "native/updater/updater.hpp"
#include "platform/process.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_tls.hpp"

#include <openssl/evp.h>

namespace velmora {
namespace {

std::size_t g_size = 200u * 1024 * 1024;
std::uint16_t g_port = 0;
std::string g_sha;
constexpr const char* kVersion = "9.0.0";

char body_byte(std::size_t i) { return static_cast<char>((i * 2654435761u) >> 13); }

std::string make_body(std::size_t offset, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = body_byte(offset + i);
  return out;
}

std::string body_sha256() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (std::size_t off = 0; off < g_size; off += 1 << 20) {
    const std::string piece = make_body(off, std::min<std::size_t>(1 << 20, g_size - off));
    EVP_DigestUpdate(ctx, piece.data(), piece.size());
  }
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string installer_name() { return std::string("Velmora-TT-Setup-") + kVersion + ".exe"; }

// The update service: runs in a child until the bench ends.
[[noreturn]] void serve(int port_pipe) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  testing::HttpTestServer server({.tls = true});
  const std::string manifest = std::string(R"({"version":")") + kVersion + R"(","installer":{"versioned":")" +
                               installer_name() + R"(","sha256":")" + g_sha + R"(","size":)" +
                               std::to_string(g_size) + "}}";
  server.route("/windows/latest.json", [manifest](const testing::TestRequest&) {
    return testing::TestReply::json(200, manifest);
  });
  testing::TestReply installer;
  installer.shared_body = std::make_shared<const std::string>(make_body(0, g_size));
  installer.headers.push_back({"Content-Type", "application/octet-stream"});
  server.route("/windows/" + installer_name(), [installer](const testing::TestRequest&) { return installer; });
  const std::uint16_t port = server.port();
  (void)!::write(port_pipe, &port, sizeof port);
  ::close(port_pipe);
  for (;;) ::pause();
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The highest resident size seen while it runs, sampled every 5 ms.
class RssSampler {
 public:
  RssSampler() : thread_([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), rss_kib());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }) {}
  long stop() {
    stop_ = true;
    thread_.join();
    return std::max(peak_.load(), rss_kib());
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

std::string base_url() { return "https://localhost:" + std::to_string(g_port) + "/windows/"; }

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct CurlTimes {
  double fetched = -1;  // curl alone; negative when it failed
  double durable = -1;  // and then its file flushed to disk, as the updater does
};

// curl fetching the installer to a file.
CurlTimes curl_once() {
  testing::TempDir dir;
  const auto out = dir.path() / installer_name();
  platform::SpawnOptions spawn;
  spawn.argv = {"/usr/bin/curl", "--silent", "--show-error", "--fail", "--cacert",
                testing::TestPki::shared().ca_file().string(), "--output", out.string(), base_url() + installer_name()};
  const auto start = Clock::now();
  auto child = platform::spawn_process(spawn);
  if (!child || child->wait().code != 0) return {};
  CurlTimes times;
  times.fetched = seconds_since(start);
  const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) return {};
  ::close(fd);
  times.durable = seconds_since(start);
  std::error_code ec;
  return std::filesystem::file_size(out, ec) == g_size ? times : CurlTimes{};
}

// Each iteration runs curl and then the updater (check + download), so both
// meet the same load on a shared machine; the iteration time is the
// updater's. ratio = curl time / updater time over all iterations;
// ratio_flushed counts curl's time until its file is on disk too, since the
// updater's time includes its own flush.
void BM_UpdaterVsCurl(benchmark::State& state) {
  Runtime rt(2);
  long peak = 0, before = 0;
  double curl_total = 0, curl_durable_total = 0, updater_total = 0;
  for (auto _ : state) {
    const CurlTimes curl = curl_once();
    if (curl.fetched < 0 || curl.durable < 0) {
      state.SkipWithError("curl failed");
      return;
    }
    testing::TempDir profile;
    updater::UpdaterOptions options;
    options.ca_file = testing::TestPki::shared().ca_file().string();
    auto made = updater::new_updater(rt.executor(), profile.path(), base_url(), options);
    if (!made) {
      state.SkipWithError("updater");
      return;
    }
    auto& u = **made;
    before = rss_kib();
    RssSampler sampler;
    const auto start = Clock::now();
    const Json checked = rt.block_on(updater::check_for_app_updates(u));
    const Json done = rt.block_on(updater::download_app_update(u));
    const double took = seconds_since(start);
    peak = std::max(peak, sampler.stop());
    if (checked["phase"] != "available" || done["phase"] != "ready") {
      state.SkipWithError(("download: " + done.dump()).c_str());
      return;
    }
    made->reset();
    state.SetIterationTime(took);
    curl_total += curl.fetched;
    curl_durable_total += curl.durable;
    updater_total += took;
  }
  const double mib = static_cast<double>(g_size) / (1024.0 * 1024.0) * static_cast<double>(state.iterations());
  state.counters["curl_MiBps"] = mib / curl_total;
  state.counters["updater_MiBps"] = mib / updater_total;
  state.counters["ratio"] = curl_total / updater_total;
  state.counters["ratio_flushed"] = curl_durable_total / updater_total;
  state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024.0;
  state.counters["rss_peak_MiB"] = static_cast<double>(peak) / 1024.0;
}

// The HTTP client alone: the body read and dropped, for reference.
void BM_ClientBodyOnly(benchmark::State& state) {
  Runtime rt(2);
  net::HttpClientOptions o;
  o.ca_file = testing::TestPki::shared().ca_file().string();
  auto client = *net::HttpClient::create(rt.executor(), o);
  std::size_t chunks = 0;
  for (auto _ : state) {
    auto body = [&]() -> asio::awaitable<void> {
      net::HttpRequest r;
      r.url = base_url() + installer_name();
      auto opening = client->open(std::move(r));
      auto s = co_await std::move(opening);
      if (!s) co_return;
      for (;;) {
        auto next = s->next_chunk();
        auto c = co_await std::move(next);
        if (!c || !*c) break;
        ++chunks;
      }
    };
    rt.block_on(body());
  }
  state.counters["chunks"] = chunks;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(g_size));
}
BENCHMARK(BM_ClientBodyOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UpdaterVsCurl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--size-mb=", 10) == 0) velmora::g_size = std::stoul(argv[i] + 10) * 1024 * 1024;
  }
  // Certificates before the fork, so both processes share the test CA.
  velmora::testing::TestPki::shared();
  velmora::g_sha = velmora::body_sha256();
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  const pid_t server = ::fork();
  if (server == 0) {
    ::close(fds[0]);
    velmora::serve(fds[1]);
  }
  ::close(fds[1]);
  if (::read(fds[0], &velmora::g_port, sizeof velmora::g_port) != sizeof velmora::g_port) return 1;
  ::close(fds[0]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  return 0;
}
