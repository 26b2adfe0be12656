// Reads, writes, pings and the close of the scripted WebSocket server over TLS.
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/detail/ws_test_stream_io.hpp"

namespace velmora::testing::ws_test_detail {

template class PeerOf<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace velmora::testing::ws_test_detail
