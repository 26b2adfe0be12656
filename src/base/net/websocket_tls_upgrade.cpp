// The WebSocket client's upgrade over TLS, compiled on its own.
#include <boost/beast/websocket/ssl.hpp>

#include "base/net/detail/websocket_stream.hpp"

namespace velmora::net::detail {

template asio::awaitable<std::optional<WsError>> upgrade<HandshakeBoundStream<TlsStream>>(
    websocket::stream<HandshakeBoundStream<TlsStream>>&, WebSocketClient::State*, const Target&,
    std::vector<HttpHeader>, Clock::time_point);

}  // namespace velmora::net::detail
