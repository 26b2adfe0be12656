// Reads, writes, pings and the close of the WebSocket client over plain TCP.
#include "base/net/detail/websocket_stream_io.hpp"

namespace velmora::net::detail {

template struct WsConnOf<TcpStream>;

}  // namespace velmora::net::detail
