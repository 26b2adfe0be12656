// The process's descriptor limit, Linux's own. A local process without the
// token floods the local server and the relay with idle connections, far
// past the limit (lowered here to 256): each listener keeps only its share
// of descriptors, so the program's own work goes on: an authenticated
// client saves on the connection it already had open, and a new client is
// still answered. And with every descriptor taken, the server keeps its
// listener and serves once they are free.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "support/descriptor_filler.hpp"
#include "support/eventually.hpp"
#include "support/flood_process.hpp"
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
  // Idle connections from another process, which holds them until dropped.
  velmora::testing::FloodProcess on_server(VELMORA_FLOODER, {.port = server->port(), .connections = 700});
  velmora::testing::FloodProcess on_relay(VELMORA_FLOODER, {.port = relay_port, .connections = 700});
  std::size_t opened = 0;
  EXPECT_TRUE(velmora::testing::eventually([&] { return (opened = on_server.opened() + on_relay.opened()) == 1400; }))
      << opened << " of 1400 connections opened";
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

class DescriptorLimitTest : public LocalServerTest {};

// With every descriptor of the process taken, accepting fails with "too many
// open files"; the server keeps its listener and serves once they are free.
TEST_F(DescriptorLimitTest, ServerSurvivesRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs free descriptors for the sanitizer's own checks";
#endif
  auto failed_accepts = std::make_shared<std::atomic<int>>(0);
  LocalServerOptions options;
  options.keep_alive_interval = std::chrono::hours(1);
  options.accept_retry_delay = std::chrono::milliseconds(10);
  options.on_accept_failure = [failed_accepts](const boost::system::error_code&) { ++*failed_accepts; };
  start(options);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  testing::DescriptorFiller fillers(client);
  ASSERT_LT(fillers.size(), testing::DescriptorFiller::kLimit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const bool accept_failed = connected == 0 && eventually([&] { return failed_accepts->load() > 0; });
  fillers.release();
  ASSERT_EQ(connected, 0);
  ASSERT_TRUE(accept_failed);

  const std::string request = http_request("GET", "/app.js", host(), {{"Connection", "close"}});
  ASSERT_EQ(::write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string got;
  pollfd pfd{client, POLLIN, 0};
  while (::poll(&pfd, 1, 20000) > 0) {
    char buf[4096];
    const ssize_t n = ::read(client, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(client);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(got.ends_with("console.log(1);"));
}

}  // namespace
}  // namespace velmora::server
