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
#ifdef _WIN32
  // Windows' SO_REUSEADDR would let any other socket bind the same port,
  // a second copy of ours included; an exclusive bind keeps the port ours.
  using exclusive_address = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  if (!ec) acceptor.set_option(exclusive_address(true), ec);
#else
  // Linux's SO_REUSEADDR only lets a restart bind over connections of the
  // last run still closing; a port someone listens on stays refused.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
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

bool is_port_taken(const error_code& ec) {
#ifdef _WIN32
  // An exclusive bind over another socket's port is refused with WSAEACCES.
  if (ec == asio::error::access_denied) return true;
#endif
  return ec == asio::error::address_in_use;
}

std::string port_holder_command(std::uint16_t port) {
  const std::string p = std::to_string(port);
#ifdef _WIN32
  return "netstat -ano | findstr :" + p;
#else
  return "ss -ltnp 'sport = :" + p + "'";
#endif
}

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view target_query(std::string_view target) {
  const auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

}  // namespace velmora::net
