// The scripted WebSocket server over plain TCP.
#include "support/detail/ws_test_stream.hpp"

namespace velmora::testing::ws_test_detail {

asio::awaitable<void> serve_plain(Impl* impl, tcp::socket socket) {
  beast::tcp_stream plain(std::move(socket));
  co_await serve(impl, std::move(plain));
}

}  // namespace velmora::testing::ws_test_detail
