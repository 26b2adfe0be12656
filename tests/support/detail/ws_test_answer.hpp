// The refusal and the acceptance of an upgrade request by the scripted
// WebSocket server; included only by the files that instantiate them.
#pragma once

#include "support/detail/ws_test_stream.hpp"

namespace velmora::testing::ws_test_detail {

template <class Next>
asio::awaitable<void> refuse_upgrade(Impl* impl, Next next) {
  const int status = impl->options.refuse_status > 0 ? impl->options.refuse_status : 400;
  http::response<http::string_body> res{http::int_to_status(status), 11};
  res.body() = "refused";
  res.prepare_payload();
  res.keep_alive(false);
  co_await http::async_write(next, res, asio::as_tuple(asio::use_awaitable));
}

template <class Next>
asio::awaitable<bool> PeerOf<Next>::accept(const http::request<http::string_body>& req) {
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "velmora-test"); }));
  auto accepted = co_await ws_.async_accept(req, asio::as_tuple(asio::use_awaitable));
  co_return !std::get<0>(accepted);
}

}  // namespace velmora::testing::ws_test_detail
