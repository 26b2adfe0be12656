// The relay handshake against hostile local clients, who need no token to
// send it: oversized and endless heads, bodies and framing are refused
// (400, or a close), the relay keeps accepting and its memory stays bounded.
#include <gtest/gtest.h>

#include "native/relay/relay_fixture.hpp"
#include "support/loopback_client.hpp"
#include "support/hostile_http.hpp"
#include "support/peak_rss.hpp"

namespace velmora::relay {
namespace {

using lb::http::status;

class RelayHostileTest : public RelayTest {
 protected:
  void start() {
    load();
    Json on = enable(true);
    ASSERT_TRUE(on["relayEnabled"].get<bool>()) << on.dump();
    port = relay_port();
  }
  std::string handshake(const HostileMessage& m) const {
    return "GET /?token=" + relay->token + " " + m.version +
           "\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           m.fields + "\r\n" + m.body;
  }
  // Refused: closed by the relay, after a 400 when an answer came at all
  // (the relay does not wait for the rest of what it will not read).
  void expect_refused(RawHttpClient& client) {
    auto res = client.read_response();
    if (res) {
      EXPECT_EQ(res->result(), status::bad_request);
    }
    EXPECT_TRUE(client.closed_by_server());
  }
  void expect_still_accepting() {
    WsClient good(port);
    ASSERT_FALSE(good.handshake("/?token=" + relay->token));
    EXPECT_TRUE(good.read_text().has_value());
  }
  std::uint16_t port = 0;
};

TEST_F(RelayHostileTest, MalformedHandshakesAreRefused) {
  start();
  for (const auto& m : hostile_messages(1 << 20, true)) {
    SCOPED_TRACE(m.name);
    RawHttpClient client(port);
    client.try_send(handshake(m));
    expect_refused(client);
    expect_still_accepting();
  }
}

TEST_F(RelayHostileTest, SmallHostileHandshakesAreAnsweredBadRequest) {
  start();
  for (const auto& m : hostile_messages(16 * 1024, true)) {
    if (m.fields.size() + m.body.size() > 32 * 1024) continue;
    SCOPED_TRACE(m.name);
    RawHttpClient client(port);
    client.send(handshake(m));
    auto res = client.read_response();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result(), status::bad_request);
  }
}

TEST_F(RelayHostileTest, EndlessHandshakesDoNotGrowMemory) {
  start();
  const auto cases = hostile_messages(4 << 20, false);
  std::vector<std::string> requests;
  for (const auto& m : cases) {
    if (m.name.starts_with("endless")) requests.push_back(handshake(m));
  }
  ASSERT_FALSE(requests.empty());
  reset_peak_rss();
  const std::size_t before = peak_rss_bytes();
  std::vector<std::unique_ptr<RawHttpClient>> clients;
  for (int i = 0; i < 40; ++i) {
    clients.push_back(std::make_unique<RawHttpClient>(port));
    clients.back()->try_send(requests[i % requests.size()]);
  }
  for (auto& c : clients) expect_refused(*c);
  const std::size_t grown = peak_rss_bytes() - before;
  RecordProperty("peak_growth_bytes", std::to_string(grown));
  EXPECT_LT(grown, testing::memory_bound(std::size_t{32} << 20)) << "peak grew by " << grown << " bytes";
  expect_still_accepting();
}

// A subscriber that stops reading, or floods Pings and never reads the
// Pongs, is dropped at the write timeout while events flow: the write it
// does not take is ended, and its slot comes free.
TEST_F(RelayHostileTest, ASubscriberThatNeverReadsIsDroppedAtTheWriteTimeout) {
  options.write_timeout = std::chrono::milliseconds(300);
  start();
  const std::string big(64 * 1024, 'x');
  const std::string message = R"({"creator":"nick","data":")" + big + R"(","event":"chat"})";
  for (const bool pings : {false, true}) {
    SCOPED_TRACE(pings ? "floods Pings" : "never reads");
    RawHttpClient client(port, 2048);
    client.send(ws_upgrade_request("/?token=" + relay->token));
    ASSERT_TRUE(wait_clients(1));
    if (pings) {
      // Masked empty Pings, until the relay takes no more of them.
      auto& s = client.socket();
      s.non_blocking(true);
      const std::string ping("\x89\x80\x00\x00\x00\x00", 6);
      std::string many;
      for (int i = 0; i < 4096; ++i) many += ping;
      for (int round = 0; round < 64; ++round) {
        lb::error_code ec;
        s.write_some(lb::asio::buffer(many), ec);
        if (ec) break;
      }
    }
    EXPECT_TRUE(eventually([&] {
      relay_send_message(*relay, message);
      return relay->shared->clients.load() == 0;
    })) << "the subscriber keeps its slot";
  }
  expect_still_accepting();
}

}  // namespace
}  // namespace velmora::relay
