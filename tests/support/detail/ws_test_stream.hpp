// The stream-type templates behind the scripted WebSocket server; included
// only by the ws_test_server_{plain,tls}*.cpp files, which instantiate them
// for one stream type each.
#pragma once

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "support/detail/ws_test_server_impl.hpp"

namespace velmora::testing::ws_test_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Impl = WsTestServer::Impl;

// PeerOf wraps one accepted connection, a plain socket or a TLS stream as Next, in a WebSocket
// stream and gives it to the script through WsTestPeer; it lives in serve's frame, so the script
// must be done with it before serve returns.
template <class Next>
class PeerOf final : public WsTestPeer {
 public:
  // Incoming messages are capped at options.max_message_size; the control callback records each
  // ping and pong payload under impl->mu and wakes waiters on `changed`, so a test thread can wait
  // for them, while close frames pass it by.
  PeerOf(Impl* impl, Next next, WsHandshake hs) : impl_(impl), ws_(std::move(next)) {
    handshake_ = std::move(hs);
    ws_.read_message_max(impl->options.max_message_size);
    ws_.control_callback([impl](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong || kind == websocket::frame_type::ping) {
        std::lock_guard lk(impl->mu);
        (kind == websocket::frame_type::pong ? impl->pongs : impl->pings).emplace_back(payload);
        impl->changed.notify_all();
      }
    });
  }
  websocket::stream<Next>& ws() { return ws_; }

  // Answers the upgrade; defined in ws_test_answer.hpp and compiled on its own.
  asio::awaitable<bool> accept(const http::request<http::string_body>& req);

  // The message operations: defined in ws_test_stream_io.hpp and compiled
  // apart from the handshake (ws_test_server_plain_io.cpp, ws_test_server_tls_io.cpp).
  asio::awaitable<std::optional<WsTestMessage>> read() override;
  asio::awaitable<bool> send_text(std::string text) override { return write(false, std::move(text)); }
  asio::awaitable<bool> send_binary(std::string bytes) override { return write(true, std::move(bytes)); }
  asio::awaitable<bool> ping(std::string payload) override;
  asio::awaitable<bool> close(std::optional<std::uint16_t> code, std::string reason) override;
  // Closes the bottom TCP socket with no close handshake, so the client sees the connection cut; a
  // close error is ignored.
  void drop() override {
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }
  asio::awaitable<bool> send_raw(std::string bytes) override;

 private:
  // Sets the text or binary flag before each message, since the stream keeps it for later writes.
  asio::awaitable<bool> write(bool binary, std::string data);

  Impl* impl_;
  websocket::stream<Next> ws_;
};

// The refusal of an upgrade request: defined in ws_test_answer.hpp and
// instantiated apart from the request read.
template <class Next>
asio::awaitable<void> refuse_upgrade(Impl* impl, Next next);

// Serves one connection: a failed request read ends it at once, before anything is recorded.
template <class Next>
asio::awaitable<void> serve(Impl* impl, Next next) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto read = co_await http::async_read(next, buffer, req, asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(read)) co_return;
  // The handshake is recorded before the answer is chosen, so stalled and refused upgrades show in
  // handshakes too.
  WsHandshake hs;
  hs.target = std::string(req.target());
  for (const auto& f : req) hs.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  {
    std::lock_guard lk(impl->mu);
    impl->handshakes.push_back(hs);
  }
  // Never answers the upgrade: bytes are read and dropped until the client closes or a read fails,
  // so the client sees a hung handshake.
  if (impl->options.stall_upgrade) {
    char b[1024];
    for (;;) {
      auto r = co_await next.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(r)) co_return;
    }
  }
  // A set refuse_status, or a request that is not a WebSocket upgrade, gets an HTTP answer (400
  // when no status is set) and no script.
  if (impl->options.refuse_status > 0 || !websocket::is_upgrade(req)) {
    auto refused = refuse_upgrade(impl, std::move(next));
    co_await std::move(refused);
    co_return;
  }
  // The recorded copy stays in handshakes; this one moves into the peer.
  PeerOf<Next> peer(impl, std::move(next), std::move(hs));
  auto accepting = peer.accept(req);
  // A failed accept ends the connection without running the script.
  if (!co_await std::move(accepting)) co_return;
  co_await impl->script(peer);
}

}  // namespace velmora::testing::ws_test_detail
