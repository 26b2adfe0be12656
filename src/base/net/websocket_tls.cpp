// The WebSocket client over TLS.
#include <boost/beast/websocket/ssl.hpp>

#include "base/net/detail/websocket_stream.hpp"

namespace velmora::net::detail {

// The upgrade over TLS compiles apart (websocket_tls_upgrade.cpp).
extern template asio::awaitable<std::optional<WsError>> upgrade<HandshakeBoundStream<TlsStream>>(
    websocket::stream<HandshakeBoundStream<TlsStream>>&, WebSocketClient::State*, const Target&,
    std::vector<HttpHeader>, Clock::time_point);

asio::awaitable<std::optional<WsError>> open_tls_connection(WebSocketClient::State* s, const Target& target,
                                                            std::vector<HttpHeader> headers,
                                                            Clock::time_point deadline, ssl::context* tls_ctx) {
  // tls_ctx is dereferenced without a check, so it must not be null.
  auto conn = std::make_unique<WsConnOf<TlsStream>>(asio::any_io_executor(s->strand), *tls_ctx);
  auto& ws = conn->ws;
  s->conn = std::move(conn);
  auto failed = co_await connect_tcp(beast::get_lowest_layer(ws), target, s->options.host_overrides, deadline);
  // The TLS handshake runs on the layer two levels below the WebSocket stream, and only after the
  // TCP connect succeeded; either failure ends in the same ws_connect_failure.
  if (!failed) failed = co_await handshake_tls(ws.next_layer().next_layer(), target, deadline);
  if (failed) co_return ws_connect_failure(*failed);
  // This resolves to the upgrade instantiation declared extern above, so it is not instantiated
  // again here.
  auto op = upgrade(ws, s, target, std::move(headers), deadline);
  co_return co_await std::move(op);
}

}  // namespace velmora::net::detail
