#include "support/ws_test_server.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/text.hpp"
#include "support/loopback_listener.hpp"

namespace velmora::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::optional<std::string> WsHandshake::header(std::string_view name) const {
  auto value = net::find_header(headers, name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

struct WsTestServer::Impl {
  Options options;
  WsScript script;
  asio::io_context ioc{1};
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::uint16_t port = 0;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<WsHandshake> handshakes;
  std::vector<std::string> pongs;
  std::vector<std::string> pings;
  std::vector<WsTestMessage> received;
  std::atomic<std::size_t> connections{0};
};

namespace {

using Impl = WsTestServer::Impl;

template <class Next>
class PeerOf final : public WsTestPeer {
 public:
  PeerOf(Impl* impl, Next next, WsHandshake hs) : impl_(impl), ws_(std::move(next)) {
    handshake_ = std::move(hs);
    ws_.read_message_max(impl->options.max_message_size);
    ws_.control_callback([impl](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong || kind == websocket::frame_type::ping) {
        std::lock_guard lk(impl->mu);
        (kind == websocket::frame_type::pong ? impl->pongs : impl->pings).emplace_back(payload);
        impl->changed.notify_all();
      }
    });
  }
  websocket::stream<Next>& ws() { return ws_; }

  asio::awaitable<std::optional<WsTestMessage>> read() override {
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
    WsTestMessage m{ws_.got_binary(), beast::buffers_to_string(buffer.data())};
    {
      std::lock_guard lk(impl_->mu);
      impl_->received.push_back(m);
      impl_->changed.notify_all();
    }
    co_return m;
  }
  asio::awaitable<bool> send_text(std::string text) override { return write(false, std::move(text)); }
  asio::awaitable<bool> send_binary(std::string bytes) override { return write(true, std::move(bytes)); }
  asio::awaitable<bool> ping(std::string payload) override {
    websocket::ping_data p(payload.data(), payload.data() + std::min<std::size_t>(payload.size(), 125));
    auto r = co_await ws_.async_ping(p, asio::as_tuple(asio::use_awaitable));
    co_return !std::get<0>(r);
  }
  asio::awaitable<bool> close(std::optional<std::uint16_t> code, std::string reason) override {
    websocket::close_reason cr;
    if (code) {
      cr.code = *code;
      cr.reason = reason;
    }
    auto r = co_await ws_.async_close(cr, asio::as_tuple(asio::use_awaitable));
    co_return !std::get<0>(r);
  }
  void drop() override {
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }
  asio::awaitable<bool> send_raw(std::string bytes) override {
    auto r = co_await asio::async_write(ws_.next_layer(), asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    co_return !std::get<0>(r);
  }

 private:
  asio::awaitable<bool> write(bool binary, std::string data) {
    ws_.binary(binary);
    auto r = co_await ws_.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    co_return !std::get<0>(r);
  }

  Impl* impl_;
  websocket::stream<Next> ws_;
};

template <class Next>
asio::awaitable<void> serve(Impl* impl, Next next) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto read = co_await http::async_read(next, buffer, req, asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(read)) co_return;
  WsHandshake hs;
  hs.target = std::string(req.target());
  for (const auto& f : req) hs.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  {
    std::lock_guard lk(impl->mu);
    impl->handshakes.push_back(hs);
  }
  if (impl->options.stall_upgrade) {
    char b[1024];
    for (;;) {
      auto r = co_await next.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(r)) co_return;
    }
  }
  if (impl->options.refuse_status > 0 || !websocket::is_upgrade(req)) {
    http::response<http::string_body> res{http::int_to_status(impl->options.refuse_status > 0 ? impl->options.refuse_status : 400), 11};
    res.body() = "refused";
    res.prepare_payload();
    res.keep_alive(false);
    co_await http::async_write(next, res, asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  PeerOf<Next> peer(impl, std::move(next), std::move(hs));
  peer.ws().set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "velmora-test"); }));
  auto accepted = co_await peer.ws().async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(accepted)) co_return;
  co_await impl->script(peer);
}

asio::awaitable<void> session(Impl* impl, tcp::socket socket) {
  if (!impl->tls) {
    beast::tcp_stream plain(std::move(socket));
    co_await serve(impl, std::move(plain));
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> s(beast::tcp_stream(std::move(socket)), *impl->tls);
  auto hs = co_await s.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(hs)) co_return;
  co_await serve(impl, std::move(s));
}

asio::awaitable<void> accept_loop(Impl* impl) {
  auto on_accept = [impl](tcp::socket socket) {
    ++impl->connections;
    asio::co_spawn(impl->ioc, session(impl, std::move(socket)), asio::detached);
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
    impl_->tls.emplace(server_tls_context(impl_->options.certificate.value_or(TestPki::shared().server())));
  }
  impl_->port = bind_test_listener(impl_->acceptor);
  asio::co_spawn(impl_->ioc, accept_loop(impl_.get()), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

WsTestServer::~WsTestServer() {
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t WsTestServer::port() const { return impl_->port; }

std::string WsTestServer::url(std::string_view path, std::string_view host) const {
  return std::string(impl_->options.tls ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(impl_->port) +
         std::string(path);
}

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
