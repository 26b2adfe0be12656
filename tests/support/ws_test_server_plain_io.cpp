// Reads, writes, pings and the close of the scripted WebSocket server over plain TCP.
#include "support/detail/ws_test_stream_io.hpp"

namespace velmora::testing::ws_test_detail {

template class PeerOf<beast::tcp_stream>;

}  // namespace velmora::testing::ws_test_detail
