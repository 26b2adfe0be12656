// The relay WebSocket server, driven by real WebSocket and raw TCP clients.

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "native/relay/relay_fixture.hpp"
#include "support/loopback_client.hpp"
#include "support/eventually.hpp"

namespace velmora::relay {
namespace {

using lb::http::status;
using testing::eventually;

constexpr std::string_view kConfigIdle = R"({"data":{"connected":false,"creator":""},"event":"config"})";

class RelayServerTest : public RelayTest {
 protected:
  void start() {
    load();
    Json on = enable(true);
    ASSERT_TRUE(on["relayEnabled"].get<bool>()) << on.dump();
    port = relay_port();
  }
  std::string target() const { return "/?token=" + relay->token; }
  std::unique_ptr<WsClient> connect_client() {
    auto c = std::make_unique<WsClient>(port);
    if (c->handshake(target())) return nullptr;
    return c;
  }
  // A LIVE message as the relay is handed it, already written.
  static std::string message(int n, const std::string& creator) {
    return R"({"creator":")" + creator + R"(","data":{"n":)" + std::to_string(n) + R"(},"event":"chat"})";
  }
  std::uint16_t port = 0;
};

TEST_F(RelayServerTest, ConfigComesFirst) {
  start();
  auto c = connect_client();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->read_text(), kConfigIdle);
  EXPECT_TRUE(wait_clients(1));
}

TEST_F(RelayServerTest, HandshakeRefusals) {
  start();
  const std::string token = relay->token;
  std::string last = token;
  last.back() = last.back() == 'a' ? 'b' : 'a';
  std::string upper = token;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string name, target;
    status code;
  };
  const std::vector<Case> cases = {
      {"no query", "/", status::bad_request},
      {"no token member", "/?tok=" + token, status::bad_request},
      {"token twice", "/?token=" + token + "&token=" + token, status::bad_request},
      {"last character differs", "/?token=" + last, status::forbidden},
      {"63 characters", "/?token=" + token.substr(1), status::forbidden},
      {"upper case", "/?token=" + upper, status::forbidden},
      {"empty token", "/?token=", status::forbidden},
      {"other path", "/x?token=" + token, status::not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient client(port);
    status declined{};
    EXPECT_TRUE(client.handshake(c.target, &declined));
    EXPECT_EQ(declined, c.code);
  }
  EXPECT_EQ(relay->shared->clients.load(), 0u);
}

// A refused token says why in a short line, so whoever writes a client sees
// what to fix.
TEST_F(RelayServerTest, TokenRefusalsSayWhy) {
  start();
  auto upgrade = [&](const std::string& target) {
    return "GET " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: "
           "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  };
  struct Case {
    std::string name, target;
    status code;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"no token", "/", status::bad_request, "?token="},
      {"wrong token", "/?token=" + std::string(64, '0'), status::forbidden, "Nieprawid\u0142owy token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpClient client(port);
    client.send(upgrade(c.target));
    auto res = client.read_response();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result(), c.code);
    EXPECT_NE(res->body().find(c.says), std::string::npos) << res->body();
    EXPECT_EQ(res->body().find(relay->token), std::string::npos);
  }
}

TEST_F(RelayServerTest, TokenIsFormDecodedAndOtherMembersIgnored) {
  start();
  std::string encoded;
  for (char ch : relay->token) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(ch));
    encoded += buf;
  }
  const std::vector<std::string> targets = {
      "/?%74oken=" + encoded,
      "/?a=1&token=" + relay->token + "&b",
      "/?token=" + relay->token + "&x=a+b",
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(t);
    WsClient client(port);
    ASSERT_FALSE(client.handshake(t));
    EXPECT_EQ(client.read_text(), kConfigIdle);
  }
}

TEST_F(RelayServerTest, PlainRequestsGetTheStandardAnswers) {
  start();
  struct Case {
    std::string name, request;
    status code;
  };
  const std::vector<Case> cases = {
      {"no upgrade headers", http_request("GET", target(), "127.0.0.1"), status::bad_request},
      {"POST", http_request("POST", target(), "127.0.0.1"), status::method_not_allowed},
      {"wrong version",
       "GET " + target() +
           " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: "
           "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
       status::upgrade_required},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpClient client(port);
    client.send(c.request);
    auto res = client.read_response();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result(), c.code);
  }
}

TEST_F(RelayServerTest, AtMostEightClients) {
  start();
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(connect_client());
    ASSERT_TRUE(clients.back());
    ASSERT_EQ(clients.back()->read_text(), kConfigIdle);
  }
  {
    WsClient ninth(port);
    status declined{};
    EXPECT_TRUE(ninth.handshake(target(), &declined));
    EXPECT_EQ(declined, status::too_many_requests);
  }
  EXPECT_EQ(relay->shared->clients.load(), 8u);
  clients.front()->close();
  ASSERT_TRUE(wait_clients(7));
  auto again = connect_client();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->read_text(), kConfigIdle);
}

TEST_F(RelayServerTest, ConnectionAndLiveMessagesInOrder) {
  start();
  auto c = connect_client();
  ASSERT_TRUE(c);
  ASSERT_EQ(c->read_text(), kConfigIdle);
  ASSERT_TRUE(wait_receivers(1));
  relay_connection_changed(*relay, ConnectionChange::opened, "creator_x");
  // Fewer than the 64 slots, so the burst cannot overtake the session.
  for (int i = 0; i < 60; ++i) relay_send_message(*relay, message(i, "creator_x"));
  relay_connection_changed(*relay, ConnectionChange::closed, "");
  EXPECT_EQ(c->read_text(), R"({"data":{"connected":true,"creator":"creator_x"},"event":"connection"})");
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(c->read_text(), R"({"creator":"creator_x","data":{"n":)" + std::to_string(i) + R"(},"event":"chat"})");
  }
  EXPECT_EQ(c->read_text(), R"({"data":{"connected":false,"creator":""},"event":"connection"})");
}

TEST_F(RelayServerTest, ClientFallingTooFarBehindIsDropped) {
  start();
  auto c = connect_client();
  ASSERT_TRUE(c);
  ASSERT_EQ(c->read_text(), kConfigIdle);
  ASSERT_TRUE(wait_receivers(1));
  // Publishing never waits for the session: a burst far beyond the 64 slots
  // overtakes it, and the session ends instead of buffering.
  // Until it is dropped: how much the socket buffers hold first depends on
  // the kernel, and a slow build's session drains them at the publisher's pace.
  const auto give_up = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(20));
  for (int i = 0; relay->shared->clients.load() == 1 && std::chrono::steady_clock::now() < give_up; ++i) {
    relay_send_message(*relay, message(i, "c"));
  }
  EXPECT_TRUE(wait_clients(0));
}

TEST_F(RelayServerTest, LateClientSeesTheCreatorInItsConfig) {
  start();
  relay_send_message(*relay, message(0, "late"));  // nobody connected: dropped
  relay_connection_changed(*relay, ConnectionChange::opened, "late");
  auto c = connect_client();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->read_text(), R"({"data":{"connected":true,"creator":"late"},"event":"config"})");
  ASSERT_TRUE(wait_receivers(1));
  relay_send_message(*relay, message(1, "late"));
  EXPECT_EQ(c->read_text(), R"({"creator":"late","data":{"n":1},"event":"chat"})");
}

// The relay only sends: a client that sends is told so in a close frame, not
// cut off, and its place is given back.
TEST_F(RelayServerTest, ClientThatSendsDataIsClosedWithTheReason) {
  start();
  struct Case {
    std::string name;
    bool text;
    std::string payload;
    std::uint16_t code;
    std::string reason;
  };
  const std::string send_only = "Przekaźnik tylko nadaje zdarzenia; nie przyjmuje wiadomości.";
  const std::vector<Case> cases = {
      {"short text", true, "hello", 1008, send_only},
      {"empty text", true, "", 1008, send_only},
      {"binary", false, std::string("\x00\xff\x01", 3), 1008, send_only},
      // The WebSocket layer's own close for a message over the 1024-byte limit.
      {"over the limit", true, std::string(2000, 'x'), 1009, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect_client();
    ASSERT_TRUE(client);
    ASSERT_EQ(client->read_text(), kConfigIdle);
    ASSERT_TRUE(wait_clients(1));
    ASSERT_TRUE(c.text ? client->write_text(c.payload) : client->write_binary(c.payload));
    auto closed = client->read_close();
    ASSERT_TRUE(closed.has_value()) << "cut without a close frame";
    EXPECT_EQ(closed->code, c.code);
    EXPECT_EQ(std::string(closed->reason.data(), closed->reason.size()), c.reason);
    EXPECT_TRUE(wait_clients(0));
  }
}

// A client's close frame is answered with its own code only when that code
// may be sent at all (1000-1003, 1007-1011, 3000-4999); any other is a
// protocol error, answered 1002. The same when the code's two bytes arrive
// apart: the first behind a Ping, the second once its Pong came back, so
// that the relay has read up to there.
TEST_F(RelayServerTest, CloseFramesAreEchoedOnlyWithCodesThatMayBeSent) {
  start();
  struct Case {
    std::uint16_t sent, answered;
  };
  const std::vector<Case> cases = {
      {999, 1002},  {1000, 1000}, {1011, 1011}, {1012, 1002},  {1013, 1002},
      {2999, 1002}, {3000, 3000}, {4999, 4999}, {5000, 1002}, {65535, 1002},
  };
  for (const bool split : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.sent) + (split ? ", its code split" : ""));
      auto client = connect_client();
      ASSERT_TRUE(client);
      ASSERT_EQ(client->read_text(), kConfigIdle);
      auto& socket = lb::beast::get_lowest_layer(client->ws());
      const std::string frame = masked_ws_frame(8, ws_close_payload(c.sent, "bye"));
      // The head (two bytes and the mask's four), then the code's first byte.
      const std::size_t first = split ? 7 : frame.size();
      lb::asio::write(socket, lb::asio::buffer((split ? masked_ws_frame(9, "") : "") + frame.substr(0, first)));
      if (split) {
        std::string pong(2, '\0');
        lb::error_code read = lb::asio::error::timed_out;
        lb::asio::async_read(socket, lb::asio::buffer(pong), [&](lb::error_code ec, std::size_t) { read = ec; });
        ASSERT_TRUE(client->run());
        ASSERT_FALSE(read) << read.message();
        ASSERT_EQ(pong, std::string("\x8a\x00", 2));
        lb::asio::write(socket, lb::asio::buffer(frame.substr(first)));
      }
      auto closed = client->read_close();
      ASSERT_TRUE(closed.has_value()) << "cut without a close frame";
      EXPECT_EQ(closed->code, c.answered);
      EXPECT_TRUE(wait_clients(0));
    }
  }
}

TEST_F(RelayServerTest, TurningTheRelayOffEndsEverySession) {
  start();
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connect_client());
    ASSERT_TRUE(clients.back());
    ASSERT_EQ(clients.back()->read_text(), kConfigIdle);
  }
  Json off = enable(false);
  EXPECT_EQ(dump_json(off), R"({"endpoint":"","error":"","mode":"standard","relayEnabled":false})");
  for (auto& c : clients) EXPECT_FALSE(c->read_text().has_value());
  EXPECT_TRUE(wait_clients(0));
  // Nothing listens on the port any more.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket probe(io);
  boost::system::error_code ec;
  probe.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  EXPECT_EQ(ec, boost::asio::error::connection_refused);
}

TEST_F(RelayServerTest, StopAtShutdownEndsSessions) {
  start();
  auto c = connect_client();
  ASSERT_TRUE(c);
  ASSERT_EQ(c->read_text(), kConfigIdle);
  rt.block_on(stop_relay_server(*relay));
  EXPECT_FALSE(c->read_text().has_value());
  EXPECT_EQ(get()["relayEnabled"], false);
}

TEST_F(RelayServerTest, ClientsThatAnswerPingsStay) {
  // Long enough that a busy machine answers each Ping within the interval.
  options.ping_interval = std::chrono::milliseconds(250);
  start();
  auto c = connect_client();
  ASSERT_TRUE(c);
  ASSERT_EQ(c->read_text(), kConfigIdle);
  // Reading answers Pings; several intervals pass while the client waits (one
  // read: a cancelled read ends the client's stream).
  int pings = 0;
  c->ws().control_callback([&](lb::websocket::frame_type kind, lb::beast::string_view) {
    if (kind == lb::websocket::frame_type::ping) ++pings;
  });
  EXPECT_FALSE(c->read_text(std::chrono::milliseconds(1500)).has_value());  // nothing but Pings came
  EXPECT_GE(pings, 2);
  EXPECT_EQ(relay->shared->clients.load(), 1u);
}

TEST_F(RelayServerTest, SilentClientGetsAPingAndIsDropped) {
  options.ping_interval = std::chrono::milliseconds(50);
  start();
  RawHttpClient raw(port);
  raw.send(ws_upgrade_request(target()));
  // Everything the server sends until it closes: the 101 answer, the config
  // message, one Ping, then the end (no Pong was ever sent).
  std::string bytes;
  ASSERT_TRUE(raw.closed_by_server(&bytes));
  const auto head_end = bytes.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_TRUE(bytes.starts_with("HTTP/1.1 101"));
  auto frames = parse_ws_frames(std::string_view(bytes).substr(head_end + 4));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].opcode, 1);
  EXPECT_EQ(frames[0].payload, kConfigIdle);
  EXPECT_EQ(frames[1].opcode, 9);
  EXPECT_EQ(frames[1].payload, "");
  EXPECT_TRUE(wait_clients(0));
}

TEST_F(RelayServerTest, ClientThatStopsReadingIsDroppedAfterTheWriteTimeout) {
  options.write_timeout = std::chrono::milliseconds(200);
  start();
  RawHttpClient raw(port, 4096);
  raw.send(ws_upgrade_request(target()));
  ASSERT_TRUE(wait_clients(1));
  ASSERT_TRUE(wait_receivers(1));
  const std::string big(256 * 1024, 'x');
  const std::string event = R"({"creator":"n","data":")" + big + R"(","event":"chat"})";
  for (int i = 0; i < 40 && relay->shared->clients.load() == 1; ++i) relay_send_message(*relay, event);
  EXPECT_TRUE(wait_clients(0));
}

TEST_F(RelayServerTest, ServerKeepsAcceptingAfterRefusals) {
  start();
  for (int i = 0; i < 5; ++i) {
    WsClient bad(port);
    EXPECT_TRUE(bad.handshake("/?token=x"));
  }
  auto good = connect_client();
  ASSERT_TRUE(good);
  EXPECT_EQ(good->read_text(), kConfigIdle);
}

}  // namespace
}  // namespace velmora::relay
