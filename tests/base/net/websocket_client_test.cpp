/*
 * Drives the WebSocket client against in-process test servers over plain TCP and TLS. A fixture
 * turns connect, next and send into blocking calls on its Runtime, so each test reads as a script:
 * connect, exchange frames, then inspect what the server recorded (handshakes, received messages,
 * pongs, close code and reason). The server's behaviour is a coroutine given a WsTestPeer. The
 * tests cover the handshake request, round trips, pings, how each kind of ending is reported, size
 * limits, handshake failures and deadlines, abandoned sends, and awaiting events beside a channel.
 */
#include "base/net/websocket_client.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "support/http_test_server.hpp"
#include "support/test_tls.hpp"
#include "support/ws_test_server.hpp"
#include "support/eventually.hpp"

namespace velmora::net {
namespace {

using namespace std::chrono_literals;
using testing::TestPki;
using testing::WsTestPeer;
using testing::WsTestServer;
using Kind = WebSocketEvent::Kind;
using Connected = std::expected<std::unique_ptr<WebSocketClient>, WsError>;

class WebSocketClientTest : public ::testing::Test {
 protected:
  // Runs once per suite: installs the shared test PKI as the trust store, so TLS servers with its
  // certificates are trusted unless a test issues from another CA.
  static void SetUpTestSuite() { TestPki::shared().install_as_trust_store(); }

  // The url is copied into u inside the coroutine because connect takes it by value and moves it.
  // headers and options are moved from this helper's parameters, which live until block_on
  // returns.
  Connected connect(const std::string& url, std::vector<HttpHeader> headers = {}, WebSocketOptions options = {}) {
    auto body = [&]() -> asio::awaitable<Connected> {
      std::string u = url;
      auto r = co_await WebSocketClient::connect(rt.executor(), std::move(u), std::move(headers), std::move(options));
      co_return r;
    };
    return rt.block_on(body());
  }
  // Each call yields one event; once a connection has ended, the tests expect further calls to
  // give Kind::end.
  WebSocketEvent next(WebSocketClient& c) {
    auto body = [&]() -> asio::awaitable<WebSocketEvent> { co_return co_await c.next(); };
    return rt.block_on(body());
  }
  // Only success is returned; the tests use a false result to show that a connection refuses
  // writes after it ended or after an abandoned send.
  bool send(WebSocketClient& c, std::string data, bool binary) {
    auto body = [&]() -> asio::awaitable<bool> {
      std::string d = data;
      if (binary) {
        auto r = co_await c.send_binary(std::move(d));
        co_return r.has_value();
      }
      auto r = co_await c.send_text(std::move(d));
      co_return r.has_value();
    };
    return rt.block_on(body());
  }

  Runtime rt{2};
};

// The target keeps its path and query exactly as given, and the caller's headers pass through. The
// client adds host (address with the server's port) and sec-websocket-version 13, but no
// user-agent of its own.
TEST_F(WebSocketClientTest, HandshakeCarriesTheCallersHeaders) {
  WsTestServer server([](WsTestPeer& peer) -> asio::awaitable<void> { co_await peer.close(1000, ""); });
  auto c = connect(server.url("/webcast/im/push/?room_id=7&a=b+c"),
                   {{"cookie", "ttwid=abc; sessionid=x"}, {"user-agent", "Mozilla/5.0 Test"}});
  ASSERT_TRUE(c.has_value()) << c.error().message;
  // The server script closes at once, so the first event on this connection is that close.
  EXPECT_EQ(next(**c).kind, Kind::close);
  auto plain = connect(server.url("/"));
  ASSERT_TRUE(plain.has_value());
  // seen[0] is the upgrade request of the first connection, and seen[1] is that of the second,
  // header-less one.
  const auto seen = server.handshakes();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/webcast/im/push/?room_id=7&a=b+c");
  EXPECT_EQ(seen[0].header("cookie"), "ttwid=abc; sessionid=x");
  EXPECT_EQ(seen[0].header("user-agent"), "Mozilla/5.0 Test");
  EXPECT_EQ(seen[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen[0].header("sec-websocket-version"), "13");
  EXPECT_FALSE(seen[1].header("user-agent")) << "no user agent unless given";
  EXPECT_EQ((*c)->handshake_headers().empty(), false);
}

// Runs once over plain TCP and once over TLS. The TLS pass connects by the name "localhost", the
// plain pass by the address.
TEST_F(WebSocketClientTest, BinaryAndTextRoundTrip) {
  for (bool tls : {false, true}) {
    WsTestServer server(WsTestServer::echo(), {.tls = tls});
    auto c = connect(server.url("/", tls ? "localhost" : "127.0.0.1"));
    ASSERT_TRUE(c.has_value()) << c.error().message;
    std::string bytes;
    // The binary payload holds every byte value from 0 to 255 followed by 200,000 more bytes, so
    // one large frame carries zero and high bytes. The empty and single-NUL rows test the shortest
    // lengths.
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    bytes += std::string(200'000, '\x07');
    struct Case {
      std::string data;
      bool binary;
    };
    const Case cases[] = {{bytes, true}, {"zażółć", false}, {"", true}, {std::string(1, '\0'), true}};
    for (const auto& cs : cases) {
      ASSERT_TRUE(send(**c, cs.data, cs.binary));
      auto ev = next(**c);
      EXPECT_EQ(ev.kind, cs.binary ? Kind::binary : Kind::text) << "tls=" << tls;
      EXPECT_EQ(ev.data, cs.data) << "tls=" << tls;
    }
    // The echo server recorded each message with its frame type: the first was sent as binary, the
    // second as text.
    const auto received = server.received();
    ASSERT_EQ(received.size(), std::size(cases));
    EXPECT_TRUE(received[0].binary);
    EXPECT_FALSE(received[1].binary);
  }
}

// host_overrides sends the name "push.velmora.test" to 127.0.0.1. The Host header still carries
// the pinned name with the server's port.
TEST_F(WebSocketClientTest, SecureSocketUnderAPinnedName) {
  WsTestServer server(WsTestServer::echo(), {.tls = true});
  WebSocketOptions options;
  options.host_overrides = {{"push.velmora.test", {"127.0.0.1"}}};
  auto c = connect(server.url("/ws?x=1", "push.velmora.test"), {{"cookie", "c=1"}}, options);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  ASSERT_TRUE(send(**c, "hello", true));
  EXPECT_EQ(next(**c).data, "hello");
  const auto seen = server.handshakes();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("host"), "push.velmora.test:" + std::to_string(server.port()));
  EXPECT_EQ(seen[0].target, "/ws?x=1");
}

TEST_F(WebSocketClientTest, ServerPingIsAnsweredAndShown) {
  WsTestServer server([](WsTestPeer& peer) -> asio::awaitable<void> {
    co_await peer.ping("are-you-there");
    auto m = co_await peer.read();  // the client writes after it saw the ping
    if (m) co_await peer.send_text("pong seen");
    co_await peer.read();
  });
  auto c = connect(server.url());
  ASSERT_TRUE(c.has_value());
  auto ev = next(**c);
  EXPECT_EQ(ev.kind, Kind::ping);
  EXPECT_EQ(ev.data, "are-you-there");
  // The server writes "pong seen" only after reading this message, which it receives after its
  // ping. pongs() then shows that the client answered the ping with the same payload.
  ASSERT_TRUE(send(**c, "after ping", false));
  EXPECT_EQ(next(**c).data, "pong seen");
  EXPECT_EQ(server.pongs(), std::vector<std::string>{"are-you-there"});
}

// The client's own ping comes back as a pong event carrying the same payload.
TEST_F(WebSocketClientTest, ClientPingGetsAPong) {
  WsTestServer server([](WsTestPeer& peer) -> asio::awaitable<void> { co_await peer.read(); });
  auto c = connect(server.url());
  ASSERT_TRUE(c.has_value());
  auto body = [&]() -> asio::awaitable<bool> {
    auto r = co_await (*c)->ping("p1");
    co_return r.has_value();
  };
  ASSERT_TRUE(rt.block_on(body()));
  auto ev = next(**c);
  EXPECT_EQ(ev.kind, Kind::pong);
  EXPECT_EQ(ev.data, "p1");
}

// Each way a server ends becomes one event. A close frame gives Kind::close with its code (empty
// when the frame has none) and its reason in data. A dropped connection gives Kind::end, and a
// protocol error gives Kind::error with read_failed. Every ending is then followed only by
// Kind::end, and sends fail.
TEST_F(WebSocketClientTest, HowTheServerEndsIsReported) {
  struct Case {
    std::string name;
    testing::WsScript script;
    Kind kind;
    std::optional<std::uint16_t> code;
    std::string reason;
  };
  const Case cases[] = {
      {"close with code and reason",
       [](WsTestPeer& p) -> asio::awaitable<void> { co_await p.close(4005, "auth failed"); }, Kind::close, 4005,
       "auth failed"},
      {"close without code", [](WsTestPeer& p) -> asio::awaitable<void> { co_await p.close(std::nullopt, ""); },
       Kind::close, std::nullopt, ""},
      {"normal close", [](WsTestPeer& p) -> asio::awaitable<void> { co_await p.close(1000, "bye"); }, Kind::close,
       1000, "bye"},
      {"dropped without close frame",
       [](WsTestPeer& p) -> asio::awaitable<void> {
         p.drop();
         co_return;
       },
       Kind::end, std::nullopt, ""},
      {"malformed frame",
       [](WsTestPeer& p) -> asio::awaitable<void> {
         // A masked frame from a server is a protocol error.
         co_await p.send_raw(std::string("\x82\x81\x01\x02\x03\x04\x05", 7));
         co_await p.read();
       },
       Kind::error, std::nullopt, ""},
  };
  for (const auto& cs : cases) {
    WsTestServer server(cs.script);
    auto c = connect(server.url());
    ASSERT_TRUE(c.has_value()) << cs.name;
    auto ev = next(**c);
    EXPECT_EQ(ev.kind, cs.kind) << cs.name;
    EXPECT_EQ(ev.close_code, cs.code) << cs.name;
    EXPECT_EQ(ev.data, cs.reason) << cs.name;
    if (cs.kind == Kind::error) {
      ASSERT_TRUE(ev.error) << cs.name;
      EXPECT_EQ(ev.error->code, WsErrc::read_failed) << cs.name;
    }
    EXPECT_EQ(next(**c).kind, Kind::end) << cs.name << ": nothing after the last event";
    EXPECT_FALSE(send(**c, "late", false)) << cs.name;
  }
}

// Seen is shared and guarded by its mutex, because the server script writes it while the test may
// be reading it.
TEST_F(WebSocketClientTest, ClientCloseReachesTheServer) {
  struct Seen {
    std::mutex mu;
    std::optional<std::uint16_t> code;
    std::string reason;
  };
  auto seen = std::make_shared<Seen>();
  // The script's read returns once the client's close arrives; after that, close_code and
  // close_reason hold what the client sent.
  WsTestServer server([seen](WsTestPeer& peer) -> asio::awaitable<void> {
    co_await peer.read();
    std::lock_guard lk(seen->mu);
    seen->code = peer.close_code();
    seen->reason = peer.close_reason();
  });
  auto c = connect(server.url());
  ASSERT_TRUE(c.has_value());
  auto body = [&]() -> asio::awaitable<bool> {
    auto r = co_await (*c)->close(1000, "done");
    co_return r.has_value();
  };
  EXPECT_TRUE(rt.block_on(body()));
  auto ev = next(**c);
  EXPECT_EQ(ev.kind, Kind::close) << (ev.error ? ev.error->message : "");
  EXPECT_EQ(ev.close_code, 1000);
  // The server's peer recorded the close once its read returned.
  (void)testing::eventually(
      [&] {
        std::lock_guard lk(seen->mu);
        return seen->code.has_value();
      },
      1s);
  std::lock_guard lk(seen->mu);
  EXPECT_EQ(seen->code, 1000);
  EXPECT_EQ(seen->reason, "done");
}

// The 1024-byte limit includes its edge: 1024 bytes are delivered, while 1025 bytes give a
// message_too_large error, after which the stream ends.
TEST_F(WebSocketClientTest, OversizeMessageIsRefused) {
  WsTestServer server([](WsTestPeer& peer) -> asio::awaitable<void> {
    co_await peer.send_binary(std::string(1024, 'a'));
    co_await peer.send_binary(std::string(1025, 'b'));
    co_await peer.read();
  });
  auto c = connect(server.url(), {}, {.max_message_size = 1024});
  ASSERT_TRUE(c.has_value());
  auto fits = next(**c);
  EXPECT_EQ(fits.kind, Kind::binary);
  EXPECT_EQ(fits.data.size(), 1024u);
  auto over = next(**c);
  ASSERT_EQ(over.kind, Kind::error);
  ASSERT_TRUE(over.error);
  EXPECT_EQ(over.error->code, WsErrc::message_too_large);
  EXPECT_EQ(next(**c).kind, Kind::end);
}

// Each failure has its own code. A refused upgrade gives handshake_failed with its HTTP status. A
// certificate from an unknown CA or for another name gives tls_failed. A non-WebSocket scheme
// gives invalid_request. Status is 0 in the rows with no upgrade answer.
TEST_F(WebSocketClientTest, HandshakeFailuresAreReported) {
  testing::TestCa stranger("Untrusted CA");
  WsTestServer refusing([](WsTestPeer&) -> asio::awaitable<void> { co_return; }, {.refuse_status = 403});
  WsTestServer untrusted([](WsTestPeer&) -> asio::awaitable<void> { co_return; },
                         {.tls = true, .certificate = stranger.issue({"localhost"})});
  WsTestServer wrong_name([](WsTestPeer&) -> asio::awaitable<void> { co_return; },
                          {.tls = true, .certificate = TestPki::shared().ca().issue({"other.test"})});
  struct Case {
    std::string name;
    std::string url;
    WsErrc code;
    int status;
  };
  const Case cases[] = {
      {"refused upgrade", refusing.url(), WsErrc::handshake_failed, 403},
      {"untrusted ca", untrusted.url("/", "localhost"), WsErrc::tls_failed, 0},
      {"wrong host name", wrong_name.url("/", "localhost"), WsErrc::tls_failed, 0},
      {"http scheme", "http://127.0.0.1:1/", WsErrc::invalid_request, 0},
  };
  for (const auto& cs : cases) {
    auto c = connect(cs.url);
    ASSERT_FALSE(c.has_value()) << cs.name;
    EXPECT_EQ(c.error().code, cs.code) << cs.name << ": " << c.error().message;
    EXPECT_EQ(c.error().http_status, cs.status) << cs.name;
  }
  // A header value containing CR LF is refused with invalid_request.
  auto bad_header = connect(refusing.url(), {{"cookie", "a\r\nb"}});
  ASSERT_FALSE(bad_header.has_value());
  EXPECT_EQ(bad_header.error().code, WsErrc::invalid_request);
}

TEST_F(WebSocketClientTest, HandshakeDeadline) {
  // A TCP listener that never answers the upgrade.
  testing::HttpTestServer silent;
  // The HTTP server accepts the request and never replies, so only the 200 ms handshake_timeout
  // can end connect, giving WsErrc::timeout.
  testing::TestReply hang;
  hang.no_answer = true;
  silent.fallback([hang](const testing::TestRequest&) { return hang; });
  const std::string url = "ws://127.0.0.1:" + std::to_string(silent.port()) + "/";
  auto c = connect(url, {}, {.handshake_timeout = 200ms});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().code, WsErrc::timeout) << c.error().message;
}

TEST_F(WebSocketClientTest, ASendThatCannotFinishCanBeAbandoned) {
  // The server never reads, so the socket buffers fill and a send stalls.
  WsTestServer server([](WsTestPeer&) -> asio::awaitable<void> {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
  });
  auto c = connect(server.url());
  ASSERT_TRUE(c.has_value());
  // Sends 1 MiB blocks, up to 256 of them, each under a 200 ms deadline. The index of the first
  // send that times out is returned. -1 means no send ever stalled, which fails the test.
  auto body = [&]() -> asio::awaitable<int> {
    const std::string block(1024 * 1024, 'x');
    for (int i = 0; i < 256; ++i) {
      auto send = (*c)->send_binary(block);
      auto done = co_await with_timeout(std::move(send), 200ms);
      if (!done) co_return i;
    }
    co_return -1;
  };
  EXPECT_GE(rt.block_on(body()), 0) << "a stalled send must give way to its deadline";
  EXPECT_FALSE(send(**c, "after", true)) << "the connection is not used after an abandoned send";
}

TEST_F(WebSocketClientTest, EventsCanBeAwaitedBesideOtherSources) {
  WsTestServer server([](WsTestPeer& peer) -> asio::awaitable<void> {
    co_await peer.send_text("one");
    co_await peer.read();
  });
  auto c = connect(server.url());
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(send(**c, "hi", false));
  // By the time the server has received "hi", its script has already sent "one", so an event is
  // pending when select_ready runs.
  EXPECT_TRUE(server.wait_for_received(1));
  EXPECT_EQ(server.received().at(0).data, "hi");
  // Nothing is ever sent on tx, so rx never becomes ready. select_ready must therefore return 1,
  // the index of the events source.
  auto [tx, rx] = make_channel<int>(1);
  auto body = [&]() -> asio::awaitable<std::size_t> {
    auto& events = (*c)->events();
    const std::size_t which = co_await select_ready(rx, events);
    co_return which;
  };
  EXPECT_EQ(rt.block_on(body()), 1u);
  // next still yields "one", so waiting in select_ready did not consume the event.
  EXPECT_EQ(next(**c).data, "one");
}

}  // namespace
}  // namespace velmora::net
