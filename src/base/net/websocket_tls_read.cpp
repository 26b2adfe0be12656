// Reads of the WebSocket client over TLS, compiled apart from its writes and
// close to keep each file's build short.
#include <boost/beast/websocket/ssl.hpp>

#include "base/net/detail/websocket_stream_io.hpp"

namespace velmora::net::detail {

template asio::awaitable<std::tuple<error_code, std::size_t>> WsConnOf<TlsStream>::read(std::string& message);

}  // namespace velmora::net::detail
