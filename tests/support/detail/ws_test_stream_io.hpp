// The message operations of the scripted WebSocket server's peers; included
// only by ws_test_server_plain_io.cpp and ws_test_server_tls_io.cpp, which
// instantiate them for one stream type each.
#pragma once

#include "support/detail/ws_test_stream.hpp"

namespace velmora::testing::ws_test_detail {

// On a read error the script gets nullopt; only a close from the client also records that a close
// came, its code (left unset when the code is none) and its reason.
template <class Next>
asio::awaitable<std::optional<WsTestMessage>> PeerOf<Next>::read() {
  beast::flat_buffer buffer;
  auto r = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(r)) {
    if (std::get<0>(r) == websocket::error::closed) {
      close_received_ = true;
      const auto reason = ws_.reason();
      if (reason.code != websocket::close_code::none) close_code_ = static_cast<std::uint16_t>(reason.code);
      close_reason_ = std::string(reason.reason.data(), reason.reason.size());
    }
    co_return std::nullopt;
  }
  // Each message is stored in received and waiters are woken before the script sees it.
  WsTestMessage m{ws_.got_binary(), beast::buffers_to_string(buffer.data())};
  {
    std::lock_guard lk(impl_->mu);
    impl_->received.push_back(m);
    impl_->changed.notify_all();
  }
  co_return m;
}

template <class Next>
asio::awaitable<bool> PeerOf<Next>::ping(std::string payload) {
  // Control frames carry at most 125 bytes, so a 200-byte payload sends only its first 125.
  websocket::ping_data p(payload.data(), payload.data() + std::min<std::size_t>(payload.size(), 125));
  auto r = co_await ws_.async_ping(p, asio::as_tuple(asio::use_awaitable));
  co_return !std::get<0>(r);
}

template <class Next>
asio::awaitable<bool> PeerOf<Next>::close(std::optional<std::uint16_t> code, std::string reason) {
  // With no code, the close frame carries neither code nor reason, and `reason` is dropped.
  websocket::close_reason cr;
  if (code) {
    cr.code = *code;
    cr.reason = reason;
  }
  auto r = co_await ws_.async_close(cr, asio::as_tuple(asio::use_awaitable));
  co_return !std::get<0>(r);
}

template <class Next>
asio::awaitable<bool> PeerOf<Next>::send_raw(std::string bytes) {
  // Writes bytes under the WebSocket framing, straight to the next layer, so a script can send
  // frames the stream would not make.
  auto r = co_await asio::async_write(ws_.next_layer(), asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  co_return !std::get<0>(r);
}

template <class Next>
asio::awaitable<bool> PeerOf<Next>::write(bool binary, std::string data) {
  ws_.binary(binary);
  auto r = co_await ws_.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  co_return !std::get<0>(r);
}

}  // namespace velmora::testing::ws_test_detail
