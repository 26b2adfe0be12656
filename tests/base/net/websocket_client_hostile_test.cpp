// The WebSocket client against a hostile server: an upgrade answer whose
// head never ends, or a refusal whose chunked body carries oversized or
// endless chunk lines and trailers, fails the connection as an error (never
// the process), and the client's memory stays bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/net/websocket_client.hpp"
#include "support/hostile_http.hpp"
#include "support/peak_rss.hpp"
#include "base/net/raw_answer_server.hpp"
#include "support/ws_test_server.hpp"

namespace velmora::net {
namespace {

namespace asio = boost::asio;
using testing::RawAnswerServer;
using Connected = std::expected<std::unique_ptr<WebSocketClient>, WsError>;

struct UpgradeAnswer {
  std::string name;
  std::string bytes;
  // A refusal whose last coding is not chunked has a body that runs to the
  // close: its server ends the connection after it.
  bool runs_to_close = false;
  // The refusal is read to its end (its body is dropped), so its status is told.
  bool read_whole = false;
};

// Every hostile message as the body of a refused upgrade, and an upgrade
// answer whose header fields never end.
std::vector<UpgradeAnswer> hostile_upgrade_answers(std::size_t endless) {
  std::vector<UpgradeAnswer> answers;
  for (const auto& m : testing::hostile_messages(endless, false)) {
    const bool to_close = m.name == "coding not ending in chunked" || m.name == "only a gzip coding";
    // Chunked to its end: what else the framing asks does not matter for a body dropped.
    const bool whole = to_close || m.unknown_coding || m.version != "HTTP/1.1";
    answers.push_back({m.name, m.version + " 403 Forbidden\r\n" + m.fields + "\r\n" + m.body, to_close, whole});
  }
  std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  while (head.size() < endless) head += "X-A: b\r\n";
  answers.push_back({"endless upgrade head", std::move(head)});
  return answers;
}

class WebSocketClientHostileTest : public ::testing::Test {
 protected:
  Connected connect(std::string url) {
    auto body = [this, url]() -> asio::awaitable<Connected> {
      WebSocketOptions options;
      // Long enough never to be what ends a case on a busy machine.
      options.handshake_timeout = std::chrono::seconds(60);
      auto connecting = WebSocketClient::connect(rt.executor(), url, {}, options);
      auto result = co_await std::move(connecting);
      co_return result;
    };
    return rt.block_on(body());
  }
  Runtime rt{2};
};

TEST_F(WebSocketClientHostileTest, HostileUpgradeAnswersFailTheHandshake) {
  for (const auto& answer : hostile_upgrade_answers(1 << 20)) {
    SCOPED_TRACE(answer.name);
    RawAnswerServer peer(answer.bytes, answer.runs_to_close);
    auto result = connect(peer.url("ws"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, WsErrc::handshake_failed) << result.error().message;
    // Only a refusal read to its end tells its status.
    EXPECT_EQ(result.error().http_status, answer.read_whole ? 403 : 0);
  }
  // The client still upgrades against a sound server.
  testing::WsTestServer good(testing::WsTestServer::echo());
  auto result = connect(good.url());
  ASSERT_TRUE(result.has_value()) << result.error().message;
}

TEST_F(WebSocketClientHostileTest, EndlessUpgradeAnswersDoNotGrowMemory) {
  std::vector<std::unique_ptr<RawAnswerServer>> peers;
  for (const auto& answer : hostile_upgrade_answers(4 << 20)) {
    if (answer.name.starts_with("endless")) peers.push_back(std::make_unique<RawAnswerServer>(answer.bytes));
  }
  ASSERT_FALSE(peers.empty());
  testing::reset_peak_rss();
  const std::size_t before = testing::peak_rss_bytes();
  // Twenty connections at once, each answered with megabytes that never
  // finish a head, a chunk line or a trailer.
  std::vector<std::thread> connections;
  std::atomic<int> failed{0};
  for (int i = 0; i < 20; ++i) {
    connections.emplace_back([&, url = peers[i % peers.size()]->url("ws")] {
      auto result = connect(url);
      if (!result.has_value() && result.error().code == WsErrc::handshake_failed) ++failed;
    });
  }
  for (auto& t : connections) t.join();
  EXPECT_EQ(failed.load(), 20);
  const std::size_t grown = testing::peak_rss_bytes() - before;
  RecordProperty("peak_growth_bytes", std::to_string(grown));
  EXPECT_LT(grown, testing::memory_bound(std::size_t{16} << 20)) << "peak grew by " << grown << " bytes";
}

}  // namespace
}  // namespace velmora::net
