// The message operations of the WebSocket client's streams; included only by
// websocket_plain_io.cpp and websocket_tls_io.cpp, which instantiate them for
// one stream type each.
#pragma once

#include <boost/asio/buffer.hpp>

#include "base/net/detail/websocket_stream.hpp"

namespace velmora::net::detail {

// The read appends the message after whatever `message` already holds, since the dynamic buffer
// starts at the string's current size; the byte count is returned beside the error code.
template <class Next>
asio::awaitable<std::tuple<error_code, std::size_t>> WsConnOf<Next>::read(std::string& message) {
  auto buffer = asio::dynamic_buffer(message);
  co_return co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
}

template <class Next>
asio::awaitable<error_code> WsConnOf<Next>::write(bool binary, const std::string& data) {
  // The binary flag is stream state that persists between writes, so it is set on every call;
  // otherwise a text write after a binary one would go out as binary.
  ws.binary(binary);
  auto r = co_await ws.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  co_return std::get<0>(r);
}

template <class Next>
asio::awaitable<error_code> WsConnOf<Next>::ping(const std::string& payload) {
  // A control frame carries at most 125 bytes, so a longer payload is cut to its first 125 rather
  // than refused.
  websocket::ping_data p(payload.data(), payload.data() + std::min<std::size_t>(payload.size(), 125));
  auto r = co_await ws.async_ping(p, asio::as_tuple(asio::use_awaitable));
  co_return std::get<0>(r);
}

template <class Next>
asio::awaitable<error_code> WsConnOf<Next>::pong(const std::string& payload) {
  websocket::ping_data p(payload.data(), payload.data() + std::min<std::size_t>(payload.size(), 125));
  auto r = co_await ws.async_pong(p, asio::as_tuple(asio::use_awaitable));
  co_return std::get<0>(r);
}

template <class Next>
asio::awaitable<error_code> WsConnOf<Next>::close(const websocket::close_reason& reason) {
  // This close handshake is bounded by the handshake timeout, which upgrade sets to the
  // close_timeout option.
  auto r = co_await ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
  co_return std::get<0>(r);
}

}  // namespace velmora::net::detail
