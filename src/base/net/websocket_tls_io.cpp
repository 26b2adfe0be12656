// Writes, pings and the close of the WebSocket client over TLS (its reads are
// in websocket_tls_read.cpp).
#include <boost/beast/websocket/ssl.hpp>

#include "base/net/detail/websocket_stream_io.hpp"

namespace velmora::net::detail {

template asio::awaitable<error_code> WsConnOf<TlsStream>::write(bool binary, const std::string& data);
template asio::awaitable<error_code> WsConnOf<TlsStream>::ping(const std::string& payload);
template asio::awaitable<error_code> WsConnOf<TlsStream>::pong(const std::string& payload);
template asio::awaitable<error_code> WsConnOf<TlsStream>::close(const websocket::close_reason& reason);

}  // namespace velmora::net::detail
