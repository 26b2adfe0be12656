// The refusal of an upgrade request over TLS, compiled on its own.
#include <boost/beast/ssl.hpp>

#include "support/detail/ws_test_answer.hpp"

namespace velmora::testing::ws_test_detail {

template asio::awaitable<void> refuse_upgrade<beast::ssl_stream<beast::tcp_stream>>(
    Impl*, beast::ssl_stream<beast::tcp_stream>);

}  // namespace velmora::testing::ws_test_detail
