// The listening side shared by the program's servers on 127.0.0.1 (the local
// server, the relay) and by the loopback test peers: one way to bind, and one
// accept loop that outlives passing failures.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/async/task.hpp"

namespace velmora::net {

// Opens, binds and listens on 127.0.0.1 at `port`; 0 lets the system choose.
// local_endpoint() tells the port bound. No other socket can bind the port
// while it is held (Windows: an exclusive bind); on Linux connections of an
// earlier run still closing on it do not keep it from us.
std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> listen_on_loopback(
    boost::asio::any_io_executor ex, std::uint16_t port);

// Whether a failed listen_on_loopback means that another socket holds the
// port (another program, or another copy of ours).
bool is_port_taken(const boost::system::error_code& ec);

// A command the user can run to see which program holds a local TCP port.
std::string port_holder_command(std::uint16_t port);

struct AcceptOptions {
  // A failed accept (too many open files, a connection reset before it was
  // taken) waits this long; then the listener goes on.
  std::chrono::steady_clock::duration retry_delay = std::chrono::milliseconds(200);
  // Told of each failed accept before that pause (for logs and tests).
  std::function<void(const boost::system::error_code&)> on_failure;
};

// Accepts until `abort` fires or the listener is closed, handing each
// connection, bound to a strand of its own, to `on_accept`; a false return
// ends the loop. Closes the listener when it ends.
boost::asio::awaitable<void> accept_connections(boost::asio::ip::tcp::acceptor& acceptor, AbortToken abort,
                                                std::function<bool(boost::asio::ip::tcp::socket)> on_accept,
                                                AcceptOptions options = {});

// A request target without its query: "/a?b" gives "/a".
std::string_view target_path(std::string_view target);
// The query of a request target without its "?"; empty when there is none.
std::string_view target_query(std::string_view target);

// Lingering close, after the send side was shut down. Closing with unread
// bytes would reset the connection and could destroy the last answer before
// the client read it: what still arrives is read and dropped until the peer
// closes or the caller's time limit on `stream` ends the read.
template <class Stream>
boost::asio::awaitable<void> drop_until_closed(Stream& stream) {
  std::array<char, 16384> sink{};
  for (;;) {
    auto buffer = boost::asio::buffer(sink);
    auto read = co_await stream.async_read_some(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (std::get<0>(read)) break;
  }
}

// The bounds of a lingering close: what still arrives is dropped for as long
// as bytes keep coming (each within `quiet` of the last), at most for `whole`
// and `bytes`. A client that sends its body before it reads the answer reads
// the answer however long its body takes to arrive, within those bounds.
struct LingerLimits {
  std::chrono::steady_clock::duration quiet = std::chrono::seconds(2);
  std::chrono::steady_clock::duration whole = std::chrono::seconds(30);
  std::uint64_t bytes = 128ull * 1024 * 1024;
};

// drop_until_closed within `limits`, on a stream with its own time limit
// (a Beast stream).
template <class Stream>
boost::asio::awaitable<void> drop_until_closed(Stream& stream, const LingerLimits& limits) {
  std::array<char, 16384> sink{};
  const auto end = std::chrono::steady_clock::now() + limits.whole;
  std::uint64_t dropped = 0;
  while (dropped < limits.bytes) {
    stream.expires_at(std::min(std::chrono::steady_clock::now() + limits.quiet, end));
    auto buffer = boost::asio::buffer(sink);
    auto read = co_await stream.async_read_some(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (std::get<0>(read)) break;
    dropped += std::get<1>(read);
  }
}

}  // namespace velmora::net
