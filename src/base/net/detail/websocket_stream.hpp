// The stream-type templates behind the WebSocket client; included only by
// websocket_plain.cpp and websocket_tls.cpp, which instantiate the opening of
// one stream type each.
#pragma once

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/net/detail/handshake_bound_stream.hpp"
#include "base/net/detail/websocket_connection.hpp"

namespace velmora::net::detail {

namespace http = boost::beast::http;

// `Next` is the TCP or TLS stream; the upgrade reads through a bounding layer.
template <class Next>
struct WsConnOf final : WsConn {
  websocket::stream<HandshakeBoundStream<Next>> ws;
  template <class... Args>
  explicit WsConnOf(Args&&... args) : ws(std::forward<Args>(args)...) {}
  TcpStream& lowest() override { return beast::get_lowest_layer(ws); }
  bool got_binary() const override { return ws.got_binary(); }
  websocket::close_reason reason() const override { return ws.reason(); }
  // The message operations: defined in websocket_stream_io.hpp and compiled
  // apart from the handshake (websocket_plain_io.cpp, websocket_tls_io.cpp).
  asio::awaitable<std::tuple<error_code, std::size_t>> read(std::string& message) override;
  asio::awaitable<error_code> write(bool binary, const std::string& data) override;
  asio::awaitable<error_code> ping(const std::string& payload) override;
  asio::awaitable<error_code> pong(const std::string& payload) override;
  asio::awaitable<error_code> close(const websocket::close_reason& reason) override;
};

template <class Next>
asio::awaitable<std::optional<WsError>> upgrade(websocket::stream<Next>& ws, WebSocketClient::State* s,
                                                const Target& target, std::vector<HttpHeader> headers,
                                                Clock::time_point deadline) {
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::max<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(1));
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    for (const auto& h : headers) req.set(h.name, h.value);
  }));
  ws.read_message_max(s->options.max_message_size);
  ws.auto_fragment(false);
  websocket::response_type res;
  auto r = co_await ws.async_handshake(res, target.host_header, target.target, asio::as_tuple(asio::use_awaitable));
  const error_code ec = std::get<0>(r);
  for (const auto& f : res) s->handshake_headers.push_back({std::string(f.name_string()), std::string(f.value())});
  if (ec) {
    WsError e = ws_error(WsErrc::handshake_failed, ec, "upgrade");
    // The answer is known only when its head was read and it was no 101.
    if (ec == websocket::error::upgrade_declined) e.http_status = static_cast<int>(res.result_int());
    // The handshake deadline closes the socket: report it as a timeout.
    if (ec == beast::error::timeout) e.code = WsErrc::timeout;
    co_return e;
  }
  ws.next_layer().lift_bound();
  t.handshake_timeout = s->options.close_timeout;
  ws.set_option(t);
  // Pings and pongs are shown to the caller; the pong answer itself is
  // written by the stream while it reads.
  ws.control_callback([s](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) return;
    WebSocketEvent ev;
    ev.kind = kind == websocket::frame_type::ping ? WebSocketEvent::Kind::ping : WebSocketEvent::Kind::pong;
    ev.data = std::string(payload);
    (void)s->tx.try_send(std::move(ev));  // dropped only when the caller is far behind
  });
  co_return std::nullopt;
}

}  // namespace velmora::net::detail
