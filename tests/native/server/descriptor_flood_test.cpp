// A local process without the token floods the local server and the relay
// with idle connections, far past the process's descriptor limit (lowered
// here to 256): each listener keeps only its share of descriptors, so the
// program's own work goes on: an authenticated client saves on the
// connection it already had open, and a new client is still answered.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/peak_rss.hpp"
#include "support/server_fixture.hpp"

namespace velmora::server {
namespace {

using lb::http::status;

constexpr rlim_t kLoweredLimit = 256;

std::size_t open_descriptors() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The flooding process: it holds its connections until it is dropped.
class Flood {
 public:
  Flood(std::uint16_t port, int count) {
    auto in = platform::make_pipe();
    auto out = platform::make_pipe();
    if (!in || !out) return;
    platform::SpawnOptions o;
    o.argv = {VELMORA_CONNECTION_FLOOD, std::to_string(port), std::to_string(count)};
    o.descriptors = {{0, in->read.get()}, {1, out->write.get()}};
    o.null_stdio = true;
    auto child = platform::spawn_process(o);
    in->read.reset();
    out->write.reset();
    if (!child) return;
    child_ = std::move(*child);
    hold_ = std::move(in->write);
    // Its one line: how many connections it opened.
    std::string line;
    pollfd pfd{out->read.get(), POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 60000) > 0) {
      char buf[64];
      const ssize_t n = ::read(out->read.get(), buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    opened_ = line.empty() ? 0 : std::stoi(line);
  }
  ~Flood() {
    hold_.reset();
    if (child_) (void)child_.wait();
  }
  int opened() const { return opened_; }

 private:
  platform::ChildProcess child_;
  UniqueFd hold_;
  int opened_ = 0;
};

class DescriptorFloodTest : public LocalServerTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = kLoweredLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    LocalServerTest::SetUp();
  }
  void TearDown() override {
    LocalServerTest::TearDown();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

  std::string rpc(const std::string& name, const Json& args) const {
    return http_request("POST", "/__nevri/rpc/" + name, host(), token_header(), dump_json(args));
  }

  rlimit saved_{};
};

TEST_F(DescriptorFloodTest, TheProgramsOwnWorkGoesOnDuringAFloodOfIdleConnections) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer needs descriptors of its own beyond the lowered limit";
#endif
  // The listeners plan with the lowered limit: a quarter for the local
  // server, a sixteenth for the relay.
  EXPECT_EQ(server->max_connections(), kLoweredLimit / 4);

  // The web client's connection, open and authenticated before the flood.
  RawHttpClient client(server->port());
  client.send(rpc("saveUserData", Json::array({Json{{"velq-step", "before"}}})));
  auto before = client.read_response();
  ASSERT_TRUE(before);
  ASSERT_EQ(before->body(), "true");
  client.send(rpc("setLiveTools", Json::array({Json{{"mode", "standard"}, {"relayEnabled", true}}})));
  auto relay = client.read_response();
  ASSERT_TRUE(relay);
  auto tools = parse_json_strict(relay->body());
  ASSERT_TRUE(tools && (*tools)["relayEnabled"] == true) << relay->body();
  const std::string endpoint = (*tools)["endpoint"].get<std::string>();  // ws://127.0.0.1:PORT/?token=...
  const auto relay_port = static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
  ASSERT_NE(relay_port, 0);

  velmora::testing::reset_peak_rss();
  const std::size_t rss_before = velmora::testing::peak_rss_bytes();
  Flood on_server(server->port(), 700);
  Flood on_relay(relay_port, 700);
  EXPECT_EQ(on_server.opened() + on_relay.opened(), 1400) << "the test process itself ran out of descriptors";
  // The server has taken all it keeps for connections without the token
  // (bounded: a server without a bound never gets there).
  EXPECT_TRUE(velmora::testing::eventually(
      [&] { return server->open_connections() >= server->max_connections() - server->reserved_connections(); },
      std::chrono::seconds(5)));
  const std::size_t descriptors = open_descriptors();

  // Saving opens files: there are descriptors left for it.
  client.send(rpc("saveUserData", Json::array({Json{{"velq-step", "during"}}})));
  auto during = client.read_response();
  ASSERT_TRUE(during) << "no answer on the open connection";
  EXPECT_EQ(during->body(), "true");
  auto stored = read_file_limited(ctx->profile_dir / "canonical-user-data.json", 1 << 20);
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find("during"), std::string::npos);

  // A new client is answered: it takes the place of a flooding connection.
  RawHttpClient newcomer(server->port());
  newcomer.send(http_request("GET", "/app.js", host()));
  auto file = newcomer.read_response();
  ASSERT_TRUE(file) << "a new client was not answered";
  EXPECT_EQ(file->result(), status::ok);
  EXPECT_EQ(file->body(), "console.log(1);");

  EXPECT_LT(descriptors, kLoweredLimit - 64);
  EXPECT_LE(server->open_connections(), server->max_connections() + server->max_connections() / 8);
  const std::size_t grown = velmora::testing::peak_rss_bytes() - rss_before;
  RecordProperty("descriptors_during_flood", std::to_string(descriptors));
  RecordProperty("rss_growth_during_flood_bytes", std::to_string(grown));
  std::printf("During the flood: %zu descriptors open, resident memory grown by %zu KiB\n", descriptors, grown / 1024);
}

}  // namespace
}  // namespace velmora::server
