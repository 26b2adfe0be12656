#include "base/net/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::expected<tcp::acceptor, error_code> listen_on_loopback(asio::any_io_executor ex, std::uint16_t port) {
  tcp::acceptor acceptor(ex);
  error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, AbortToken abort,
                                         std::function<bool(tcp::socket)> on_accept, AcceptOptions options) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const auto ex = acceptor.get_executor();
  while (!abort.aborted()) {
    auto strand = asio::make_strand(ex);
    auto accepted = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    const error_code ec = std::get<0>(accepted);
    if (abort.aborted() || ec == asio::error::operation_aborted) break;
    if (ec) {
      if (options.on_failure) options.on_failure(ec);
      pause.expires_after(options.retry_delay);
      auto paused = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(paused)) break;
      continue;
    }
    tcp::socket socket = std::move(std::get<1>(accepted));
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (!on_accept(std::move(socket))) break;
  }
  error_code ignored;
  acceptor.close(ignored);
}

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view target_query(std::string_view target) {
  const auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

}  // namespace velmora::net
