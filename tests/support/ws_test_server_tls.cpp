// The scripted WebSocket server over TLS.
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/detail/ws_test_stream.hpp"

namespace velmora::testing::ws_test_detail {

// Wraps an accepted socket in a TLS stream over impl->tls, runs the server-side handshake, then
// passes the stream to serve.
asio::awaitable<void> serve_tls(Impl* impl, tcp::socket socket) {
  beast::ssl_stream<beast::tcp_stream> s(beast::tcp_stream(std::move(socket)), *impl->tls);
  auto hs = co_await s.async_handshake(boost::asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  // A handshake error drops the connection unserved.
  if (std::get<0>(hs)) co_return;
  co_await serve(impl, std::move(s));
}

}  // namespace velmora::testing::ws_test_detail
