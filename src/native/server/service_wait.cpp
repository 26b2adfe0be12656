// A connection whose request waits on another service (the account proxy):
// the wait is the client's, so the connection may be closed for a newcomer
// meanwhile, and a client that goes ends the wait at once instead of when
// the service answers or its time limit passes.
#include <exception>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "native/server/detail/exchange.hpp"

namespace velmora::server::detail {

namespace {

// Ends when the client has closed the connection, or it was closed here.
// Looks without reading: bytes the client sent meanwhile (its next
// request) stay for the connection loop, and a client that sends them is
// still there.
asio::awaitable<void> until_client_leaves(std::shared_ptr<Conn> conn) {
  auto& socket = conn->stream.socket();
  auto ready = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  if (!std::get<0>(ready) && socket.is_open()) {
    error_code ec;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    char byte = 0;
    const std::size_t got = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    if (got > 0 || ec == asio::error::would_block || ec == asio::error::try_again) {
      // Still there: only the end of the service's wait ends this one.
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
      auto forever = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)forever;
    }
  }
}

// The race below waits for one side to succeed: an exception of `op` is
// kept and comes out after it.
asio::awaitable<void> kept_exception(asio::awaitable<void> op, std::exception_ptr& error) {
  try {
    co_await std::move(op);
  } catch (...) {
    error = std::current_exception();
  }
}

// Marks the wait on the connection's place while it lasts.
class OnService {
 public:
  explicit OnService(Conn& conn) : conn_(conn) { conn_.place->on_service(true); }
  ~OnService() { conn_.place->on_service(false); }
  OnService(const OnService&) = delete;
  OnService& operator=(const OnService&) = delete;

 private:
  Conn& conn_;
};

}  // namespace

asio::awaitable<bool> wait_on_service(std::shared_ptr<Conn> conn, asio::awaitable<void> op) {
  using namespace asio::experimental::awaitable_operators;
  std::exception_ptr error;
  bool finished = false;
  {
    OnService on(*conn);
    auto running = kept_exception(std::move(op), error);
    auto leaving = until_client_leaves(conn);
    auto first = co_await (std::move(running) || std::move(leaving));
    finished = first.index() == 0;
  }
  // What a cancelled wait threw is only how it ended.
  if (finished && error) std::rethrow_exception(error);
  co_return finished;
}

}  // namespace velmora::server::detail
