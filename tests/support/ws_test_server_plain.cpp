// The scripted WebSocket server over plain TCP.
#include "support/detail/ws_test_answer.hpp"

namespace velmora::testing::ws_test_detail {

// Instantiates upgrade refusal and acceptance for plain TCP, and serve_plain wraps an accepted
// socket as a tcp_stream before passing it to serve.
template asio::awaitable<void> refuse_upgrade<beast::tcp_stream>(Impl*, beast::tcp_stream);
template asio::awaitable<bool> PeerOf<beast::tcp_stream>::accept(const http::request<http::string_body>&);

asio::awaitable<void> serve_plain(Impl* impl, tcp::socket socket) {
  beast::tcp_stream plain(std::move(socket));
  co_await serve(impl, std::move(plain));
}

}  // namespace velmora::testing::ws_test_detail
