// The acceptance of an upgrade request over TLS, compiled on its own.
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/detail/ws_test_answer.hpp"

namespace velmora::testing::ws_test_detail {

template asio::awaitable<bool> PeerOf<beast::ssl_stream<beast::tcp_stream>>::accept(
    const http::request<http::string_body>&);

}  // namespace velmora::testing::ws_test_detail
