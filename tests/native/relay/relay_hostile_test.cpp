// The relay handshake against hostile local clients, who need no token to
// send it: oversized and endless heads, bodies and framing are refused
// (400, or a close), the relay keeps accepting and its memory stays bounded.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>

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

// Connections opened at once by one client, each sent its request as soon
// as it is connected and read until its answer came or it was cut.
class Burst {
 public:
  Burst(std::uint16_t port, const std::vector<std::string>& requests) {
    const lb::tcp::endpoint to(lb::asio::ip::make_address_v4("127.0.0.1"), port);
    for (const auto& request : requests) {
      auto c = std::make_unique<Conn>(io_, request);
      Conn* conn = c.get();
      conns_.push_back(std::move(c));
      conn->socket.async_connect(to, [this, conn](lb::error_code ec) {
        if (ec) return fail(*conn, ec);
        lb::asio::async_write(conn->socket, lb::asio::buffer(conn->request), [this, conn](lb::error_code ec, std::size_t) {
          if (ec) return fail(*conn, ec);
          conn->sent = true;
          lb::http::async_read(conn->socket, conn->buffer, conn->parser, [this, conn](lb::error_code ec, std::size_t) {
            if (ec) return fail(*conn, ec);
            conn->status = conn->parser.get().result_int();
            // A refused one goes at once; an accepted one stays a client.
            if (*conn->status != 101) close(*conn);
          });
        });
      });
    }
  }
  // Runs until every connection was answered or cut; false when that took
  // longer than `limit`.
  bool run(std::chrono::steady_clock::duration limit) {
    io_.run_for(limit);
    return io_.stopped();
  }
  bool sent(std::size_t i) const { return conns_[i]->sent; }
  // The answer's status; nothing when the connection was cut without one.
  std::optional<unsigned> status(std::size_t i) const { return conns_[i]->status; }
  std::string failure(std::size_t i) const { return conns_[i]->failure.message(); }
  void close_all() {
    for (auto& c : conns_) close(*c);
  }

 private:
  struct Conn {
    Conn(lb::asio::io_context& io, std::string r) : socket(io), request(std::move(r)) {}
    lb::tcp::socket socket;
    std::string request;
    lb::beast::flat_buffer buffer;
    lb::http::response_parser<lb::http::string_body> parser;
    bool sent = false;
    std::optional<unsigned> status;
    lb::error_code failure;
  };
  static void close(Conn& c) {
    lb::error_code ignored;
    c.socket.shutdown(lb::tcp::socket::shutdown_both, ignored);
    c.socket.close(ignored);
  }
  static void fail(Conn& c, lb::error_code ec) {
    c.failure = ec;
    close(c);
  }
  lb::asio::io_context io_;
  std::vector<std::unique_ptr<Conn>> conns_;
};

// 200 connections opened at once, half with the token: far more than the
// relay keeps, so most are refused for load, some in place of one that
// waited. Every connection is answered, none cut: 101 for at most 8 with
// the token, else 429, or the refusal its request earns.
TEST_F(RelayHostileTest, EveryConnectionOfABurstIsAnswered) {
  // A loaded machine may take seconds to send the burst's handshakes, and to
  // read its answers: no connection here may time out for that.
  options.handshake_timeout = std::chrono::minutes(5);
  options.linger_timeout = std::chrono::minutes(5);
  start();
  struct Kind {
    std::string target;
    std::vector<unsigned> answers;
  };
  const std::vector<Kind> kinds = {
      {"/?token=" + relay->token, {101, 429}},
      {"/", {400, 429}},
      {"/?token=" + relay->token, {101, 429}},
      {"/?token=" + std::string(64, '0'), {403, 429}},
  };
  constexpr std::size_t kConnections = 200;
  std::vector<std::string> requests;
  for (std::size_t i = 0; i < kConnections; ++i) requests.push_back(ws_upgrade_request(kinds[i % 4].target));
  Burst burst(port, requests);
  ASSERT_TRUE(burst.run(scaled(std::chrono::minutes(3)))) << "answers still awaited";

  std::size_t accepted = 0;
  std::map<std::string, std::size_t> cut;
  for (std::size_t i = 0; i < kConnections; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    ASSERT_TRUE(burst.sent(i)) << burst.failure(i);
    if (!burst.status(i)) {
      ++cut[burst.failure(i)];
      continue;
    }
    const auto& allowed = kinds[i % 4].answers;
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), *burst.status(i)), allowed.end()) << *burst.status(i);
    if (*burst.status(i) == 101) ++accepted;
  }
  for (const auto& [why, n] : cut) ADD_FAILURE() << n << " cut without an answer: " << why;
  EXPECT_LE(accepted, options.max_clients);
  EXPECT_TRUE(wait_clients(accepted));
  burst.close_all();
  EXPECT_TRUE(wait_clients(0));
  expect_still_accepting();
}

// Whether the relay answered or closed `c`, looked at without reading.
bool answered(RawHttpClient& c) {
  auto& s = c.socket();
  s.non_blocking(true);
  char byte = 0;
  lb::error_code ec;
  const std::size_t got = s.receive(lb::asio::buffer(&byte, 1), lb::asio::socket_base::message_peek, ec);
  return got > 0 || (ec && ec != lb::asio::error::would_block && ec != lb::asio::error::try_again);
}

// Whether the relay closed `c` for good, after `c` read its answer: a byte
// sent then is read and dropped while the relay lingers, and draws a reset
// once it has closed, which the next send reports.
bool closed_by_relay(RawHttpClient& c) {
  const char byte = 0;
  lb::error_code ec;
  c.socket().send(lb::asio::buffer(&byte, 1), 0, ec);
  return ec && ec != lb::asio::error::would_block && ec != lb::asio::error::try_again;
}

// Connections that never send nor close, far more than the relay keeps
// (places and as many refusals): each is answered 429 or holds a place,
// the relay holds at most places and refusals of them open, its oldest
// refusals closed for newer ones instead of keeping the next connections
// waiting, and a client with the token still gets in at once.
TEST_F(RelayHostileTest, AFloodOfIdleConnectionsTurnsItsRefusalsOver) {
  options.max_connections = 16;
  options.handshake_timeout = std::chrono::minutes(5);
  options.linger_timeout = std::chrono::minutes(5);
  start();
  const std::size_t places = options.max_connections;
  const std::size_t most_open = places + places;  // places, and as many refusals
  constexpr std::size_t kFlood = 80;
  std::vector<std::unique_ptr<RawHttpClient>> idle;
  for (std::size_t i = 0; i < kFlood; ++i) idle.push_back(std::make_unique<RawHttpClient>(port));
  std::vector<bool> read(kFlood, false), closed(kFlood, false);
  std::size_t answers = 0;
  // Reads each answer that came; all but those holding a place come.
  auto read_answers = [&] {
    for (std::size_t i = 0; i < kFlood; ++i) {
      if (read[i] || !answered(*idle[i])) continue;
      read[i] = true;
      ++answers;
      auto res = idle[i]->read_response();
      if (!res) {
        ADD_FAILURE() << "connection " << i << " cut without an answer";
        continue;
      }
      EXPECT_EQ(res->result(), status::too_many_requests) << "connection " << i;
    }
  };
  ASSERT_TRUE(eventually([&] {
    read_answers();
    return answers >= kFlood - places;
  })) << answers << " of " << kFlood << " answered";
  EXPECT_TRUE(eventually([&] {
    std::size_t open = 0;
    for (std::size_t i = 0; i < kFlood; ++i) {
      if (read[i] && !closed[i]) closed[i] = closed_by_relay(*idle[i]);
      if (!closed[i]) ++open;
    }
    return open <= most_open;
  })) << "the relay holds more than " << most_open << " of the flood open";

  WsClient good(port);
  ASSERT_FALSE(good.handshake("/?token=" + relay->token));
  auto config = good.read_text();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(Json::parse(*config)["event"], "config");
}

}  // namespace
}  // namespace velmora::relay
