// Reads, writes, pings and the close of the WebSocket client over TLS.
#include <boost/beast/websocket/ssl.hpp>

#include "base/net/detail/websocket_stream_io.hpp"

namespace velmora::net::detail {

template struct WsConnOf<TlsStream>;

}  // namespace velmora::net::detail
