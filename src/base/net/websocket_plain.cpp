// The WebSocket client over plain TCP.
#include "base/net/detail/websocket_stream.hpp"

namespace velmora::net::detail {

// Each call makes a new connection and puts it in s->conn before the first await, replacing
// whatever s->conn held.
asio::awaitable<std::optional<WsError>> open_plain_connection(WebSocketClient::State* s, const Target& target,
                                                              std::vector<HttpHeader> headers,
                                                              Clock::time_point deadline) {
  // ws still refers to the connection after the move below, because moving the unique_ptr hands
  // over the same object.
  auto conn = std::make_unique<WsConnOf<TcpStream>>(asio::any_io_executor(s->strand));
  auto& ws = conn->ws;
  s->conn = std::move(conn);
  auto failed = co_await connect_tcp(beast::get_lowest_layer(ws), target, s->options.host_overrides, deadline);
  // A failed TCP connect returns here, so the upgrade only runs on a connected socket.
  if (failed) co_return ws_connect_failure(*failed);
  auto op = upgrade(ws, s, target, std::move(headers), deadline);
  co_return co_await std::move(op);
}

}  // namespace velmora::net::detail
