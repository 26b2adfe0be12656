/*
 * Runs the scripted WebSocket server. The constructor stores the options and script in a shared
 * Impl, builds a TLS context when asked, binds a loopback listener, starts the accept coroutine,
 * and only then runs the io_context on one thread. Each accepted socket is served by its own
 * detached coroutine, plain or TLS. The record accessors copy vectors under Impl's mutex, and the
 * waits block on its condition variable until the count is reached. The destructor stops the
 * io_context and joins the thread.
 */
#include "support/ws_test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "support/detail/ws_test_server_impl.hpp"
#include "support/loopback_listener.hpp"

namespace velmora::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Copies the matching header value into an owned string; the result is nullopt when the header is
// absent.
std::optional<std::string> WsHandshake::header(std::string_view name) const {
  auto value = net::find_header(headers, name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

namespace {

using Impl = WsTestServer::Impl;

asio::awaitable<void> accept_loop(Impl* impl) {
  // The connection count rises before the serving coroutine is spawned, so connections() already
  // includes a socket whose handshake is still pending.
  auto on_accept = [impl](tcp::socket socket) {
    ++impl->connections;
    if (impl->tls) {
      asio::co_spawn(impl->ioc, ws_test_detail::serve_tls(impl, std::move(socket)), asio::detached);
    } else {
      asio::co_spawn(impl->ioc, ws_test_detail::serve_plain(impl, std::move(socket)), asio::detached);
    }
    return true;
  };
  auto accepting = net::accept_connections(impl->acceptor, AbortToken(), on_accept);
  co_await std::move(accepting);
}

}  // namespace

WsTestServer::WsTestServer(WsScript script) : WsTestServer(std::move(script), Options{}) {}

WsTestServer::WsTestServer(WsScript script, Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->script = std::move(script);
  if (impl_->options.tls) {
    // Without a certificate in the options, the server presents the shared test server
    // certificate.
    impl_->tls.emplace(server_tls_context(impl_->options.certificate.value_or(TestPki::shared().server())));
  }
  // The port is bound before the thread starts, so port() and url() are valid once the constructor
  // returns.
  impl_->port = bind_test_listener(impl_->acceptor);
  asio::co_spawn(impl_->ioc, accept_loop(impl_.get()), asio::detached);
  // The raw Impl pointer stays valid because the destructor joins this thread before impl_ is
  // released.
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

WsTestServer::~WsTestServer() {
  // Stopping the io_context abandons any coroutines still running; join then waits for run() to
  // return.
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t WsTestServer::port() const { return impl_->port; }

std::string WsTestServer::url(std::string_view path, std::string_view host) const {
  return std::string(impl_->options.tls ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(impl_->port) +
         std::string(path);
}

// Returns a copy, so callers inspect the records without holding the lock while the server thread
// keeps appending.
std::vector<WsHandshake> WsTestServer::handshakes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->handshakes;
}
std::vector<std::string> WsTestServer::pongs() const {
  std::lock_guard lk(impl_->mu);
  return impl_->pongs;
}
std::vector<std::string> WsTestServer::pings() const {
  std::lock_guard lk(impl_->mu);
  return impl_->pings;
}
bool WsTestServer::wait_for_pings(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  // Returns true at once if count is already reached, and false if the timeout passes first.
  return impl_->changed.wait_for(lk, timeout, [&] { return impl_->pings.size() >= count; });
}
std::vector<WsTestMessage> WsTestServer::received() const {
  std::lock_guard lk(impl_->mu);
  return impl_->received;
}
bool WsTestServer::wait_for_received(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->changed.wait_for(lk, timeout, [&] { return impl_->received.size() >= count; });
}

std::size_t WsTestServer::connections() const { return impl_->connections.load(); }

// Echoes each message with the same frame type it arrived in. The script ends when read yields
// nothing or a send fails.
WsScript WsTestServer::echo() {
  return [](WsTestPeer& peer) -> asio::awaitable<void> {
    for (;;) {
      auto m = co_await peer.read();
      if (!m) co_return;
      std::string data = std::move(m->data);
      bool ok = false;
      if (m->binary) {
        ok = co_await peer.send_binary(std::move(data));
      } else {
        ok = co_await peer.send_text(std::move(data));
      }
      if (!ok) co_return;
    }
  };
}

}  // namespace velmora::testing
