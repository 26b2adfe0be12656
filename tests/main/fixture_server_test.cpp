// The lab's fixture server on loopback, with our own HTTP and WebSocket clients.
#include "main/lab/fixture_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/net/websocket_client.hpp"
#include "native/live/live_event.hpp"
#include "native/live/gift_streaks.hpp"
#include "support/loopback_client.hpp"
#include "support/hostile_http.hpp"
#include "support/eventually.hpp"

namespace velmora::live {
namespace {

using lab::encode_fixture_chat;
using lab::fixture_page;
using lab::fixture_push_frame;
using lab::FixtureServer;

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The parts of a response the tests compare. A header the server did not send comes back as an
// empty string, because indexing a beast message by a missing field yields an empty view.
struct Answer {
  int status = 0;
  std::string content_type;
  std::string allow;
  std::string body;
};

// One request on a fresh connection, as raw HTTP/1.1.
Answer request(std::uint16_t port, http::verb method, const std::string& target,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
  // Each call gets its own io_context and socket, so no two requests share a connection. The
  // connect, write and read here are the throwing overloads, so a failure ends the test with an
  // exception rather than returning a zeroed Answer.
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  // Version 11 means HTTP/1.1, and that version requires a Host header, so it is set before any
  // caller-supplied headers.
  http::request<http::empty_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (auto& [k, v] : headers) req.set(k, v);
  http::write(s, req);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A HEAD response announces a Content-Length but sends no body. skip(true) keeps the parser from
  // waiting for those bytes, which would otherwise block the read forever.
  parser.skip(method == http::verb::head);
  http::read(s, buffer, parser);
  auto res = parser.release();
  return {static_cast<int>(res.result_int()), std::string(res[http::field::content_type]), std::string(res[http::field::allow]),
          res.body()};
}

// Uses the error_code overload of connect, so a refused port yields false instead of throwing.
bool accepts_connections(std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// Pins the exact sizes and bytes of the fixture page and push frame, so any change to their
// encoders fails here before it reaches the server tests.
TEST(FixtureFrames, ExactBytes) {
  EXPECT_EQ(fixture_page().size(), 162u);
  // An empty chat text encodes to no bytes at all, not to an empty field.
  EXPECT_EQ(encode_fixture_chat(""), "");
  EXPECT_EQ(encode_fixture_chat("ab"), std::string("\x1a\x02" "ab", 4));
  const std::string frame = fixture_push_frame();
  EXPECT_EQ(frame.size(), 62u);
  // It decodes, natively, to the chat the lab waits for.
  auto decoded = decode_push_frame(frame);
  // ASSERT rather than EXPECT, since the following lines dereference the decoded frame.
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->log_id, 1);
  EXPECT_EQ(decoded->encoding, "pb");
  EXPECT_EQ(decoded->payload_type, "msg");
  EXPECT_EQ(decoded->payload.size(), 49u);
  auto batch = decode_push_payload(*decoded);
  ASSERT_TRUE(batch);
  StreakTracker tracker;
  // The payload must yield exactly one item, a chat event carrying the fixture's marker text,
  // which is what the lab waits for.
  auto items = decode_live_events(tracker, std::move(*batch));
  ASSERT_EQ(items.size(), 1u);
  const auto& chat = std::get<LiveEvent>(items[0]);
  EXPECT_EQ(chat.kind, "chat");
  EXPECT_EQ(chat.data["content"], "velmora-nevri-fixture");
}

TEST(FixtureServer, ServesThePageAndOneFramePerSocket) {
  // Two threads: the server and the client coroutines below both run on this runtime while the
  // test thread blocks on futures.
  Runtime rt(2);
  auto server = FixtureServer::start(rt.executor());
  ASSERT_TRUE(server.has_value()) << server.error();
  const std::uint16_t port = (*server)->port();
  EXPECT_GT(port, 0);

  // The query string does not take part in path matching, so '/?x=1' is served the same page as
  // '/'.
  auto page = request(port, http::verb::get, "/?x=1");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(page.body, fixture_page());
  auto head = request(port, http::verb::head, "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  auto post = request(port, http::verb::post, "/");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.allow, "GET,HEAD");
  EXPECT_EQ(request(port, http::verb::get, "/other").status, 404);
  // A trailing slash makes a different path, so the push path only matches without it.
  EXPECT_EQ(request(port, http::verb::get, "/webcast/im/push/").status, 404);
  // A plain GET of the push path is no handshake: the WebSocket layer refuses it.
  EXPECT_EQ(request(port, http::verb::get, "/webcast/im/push").status, 400);
  // A POST to the push path is turned away by method before any WebSocket handling.
  EXPECT_EQ(request(port, http::verb::post, "/webcast/im/push").status, 405);

  // Two clients, each gets its own single frame; the socket then stays open.
  for (int client = 0; client < 2; ++client) {
    // Each client runs as a coroutine on the runtime, and use_future hands its result to the test
    // thread through got.get().
    auto got = asio::co_spawn(
        rt.executor(),
        [port]() -> asio::awaitable<std::pair<std::string, bool>> {
          auto ex = co_await asio::this_coro::executor;
          auto op = net::WebSocketClient::connect(ex, "ws://127.0.0.1:" + std::to_string(port) + "/webcast/im/push", {});
          auto ws = co_await std::move(op);
          // A failed connect returns a marker string instead of touching an empty result, so the
          // frame comparison below fails visibly.
          if (!ws) co_return std::pair{std::string("<no connection>"), false};
          auto read = (*ws)->next();
          auto first = co_await std::move(read);
          std::string bytes = first.kind == net::WebSocketEvent::Kind::binary ? first.data : "<not binary>";
          // The socket stays open, and the layer still answers a ping.
          auto ping = (*ws)->ping("still there?");
          auto pinged = co_await std::move(ping);
          auto pong = (*ws)->next();
          auto answer = co_await std::move(pong);
          // The socket counts as alive only if both the ping write succeeds and the next event
          // read is a pong.
          const bool alive = pinged.has_value() && answer.kind == net::WebSocketEvent::Kind::pong;
          auto bye = (*ws)->close(1000);
          (void)co_await std::move(bye);
          co_return std::pair{bytes, alive};
        },
        asio::use_future);
    auto [bytes, alive] = got.get();
    EXPECT_EQ(bytes, fixture_push_frame());
    EXPECT_TRUE(alive);
  }

  // Releasing the pointer shuts the server down. Its sockets close on the runtime's threads, so
  // the refusal is polled for up to four seconds rather than checked once.
  server->reset();
  bool refused = false;
  (void)testing::eventually(
      [&] {
        refused = !accepts_connections(port);
        return refused;
      },
      std::chrono::seconds(4));
  EXPECT_TRUE(refused) << "the port still accepts connections";
}

// Malformed and doubly framed requests, oversized and endless heads, chunk
// lines and trailers are answered 400 and closed; the next client is served.
TEST(FixtureServer, RefusesHostileRequestsAndKeepsServing) {
  Runtime rt(2);
  auto server = FixtureServer::start(rt.executor());
  ASSERT_TRUE(server.has_value()) << server.error();
  const std::uint16_t port = (*server)->port();
  // Each hostile message gets its own connection. After each one, a fresh well-formed GET must
  // still get the page, showing that one bad client does not stop the server.
  for (const auto& m : velmora::testing::hostile_messages(1 << 20, true)) {
    SCOPED_TRACE(m.name);
    {
      velmora::testing::RawHttpClient client(port);
      // The request line, Host header, the message's own fields and its body are joined raw, so
      // the malformed framing reaches the server byte for byte.
      client.try_send("POST / " + m.version + "\r\nHost: 127.0.0.1\r\n" + m.fields + "\r\n" + m.body);
      auto res = client.read_response();
      ASSERT_TRUE(res.has_value());
      EXPECT_EQ(res->result(), http::status::bad_request);
      EXPECT_TRUE(client.closed_by_server());
    }
    auto page = request(port, http::verb::get, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, fixture_page());
  }
}

}  // namespace
}  // namespace velmora::live
