/*
 * Runs a scripted HTTP/1.1 server, plain or TLS, on one background thread that owns an io_context.
 * An accept loop spawns one coroutine session per connection, which does the TLS handshake when
 * configured and then serves requests one after another on that connection. Each request is
 * recorded under the shared mutex, waking waiters, and answered by the exact-path route, the
 * fallback, or a 404. The returned TestReply decides framing, delays, stalls and closing. Held and
 * streamed answers wait on a ReplyControl's action queue, which the test fills from its own
 * thread.
 */
#include "support/http_test_server.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/text.hpp"
#include "support/loopback_listener.hpp"

namespace velmora::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Returns a copy, so the result stays valid after the request's header list changes or goes away.
std::optional<std::string> TestRequest::header(std::string_view name) const {
  auto value = net::find_header(headers, name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// When there is no '?', find returns npos and substr keeps the whole target; "/feed?x=1" gives
// "/feed".
std::string TestRequest::path() const { return target.substr(0, target.find('?')); }

TestReply TestReply::text(int status, std::string body, std::string content_type) {
  TestReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.push_back({"Content-Type", std::move(content_type)});
  return r;
}

TestReply TestReply::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

// Carries no body, so the answer goes out with Content-Length: 0 under the default length framing.
TestReply TestReply::redirect(int status, std::string location) {
  TestReply r;
  r.status = status;
  r.headers.push_back({"Location", std::move(location)});
  return r;
}

// Shared by every copy of one ReplyControl and by the session serving it; the test thread pushes
// actions, the server thread pops them in next_action.
struct ReplyControl::State {
  struct Action {
    enum class Kind { answer, chunk, end, drop } kind;
    std::optional<TestReply> reply;
    std::string data;
  };
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::deque<Action> actions;
  // Installed by next_action only while the queue is empty, and cleared when next_action next
  // runs.
  std::function<void()> wake;  // set while the server waits for an action
  bool closed = false;

  // The wake callback is copied under the lock but called after releasing it, so the callback
  // never runs while mu is held.
  void push(Action a) {
    std::function<void()> w;
    {
      std::lock_guard lk(mu);
      actions.push_back(std::move(a));
      w = wake;
    }
    if (w) w();
  }
  // Called by the session when a streamed answer finishes; notify_all releases every thread
  // blocked in wait_closed.
  void mark_closed() {
    std::lock_guard lk(mu);
    closed = true;
    changed.notify_all();
  }
};

ReplyControl::ReplyControl() : s_(std::make_shared<State>()) {}
void ReplyControl::answer(TestReply reply) { s_->push({State::Action::Kind::answer, std::move(reply), {}}); }
void ReplyControl::write(std::string chunk) { s_->push({State::Action::Kind::chunk, std::nullopt, std::move(chunk)}); }
void ReplyControl::end() { s_->push({State::Action::Kind::end, std::nullopt, {}}); }
void ReplyControl::drop() { s_->push({State::Action::Kind::drop, std::nullopt, {}}); }
bool ReplyControl::closed() const {
  std::lock_guard lk(s_->mu);
  return s_->closed;
}
// Returns true as soon as closed is set, or false when the timeout passes first.
bool ReplyControl::wait_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(s_->mu);
  return s_->changed.wait_for(lk, timeout, [&] { return s_->closed; });
}

struct HttpTestServer::Impl {
  Options options;
  // A concurrency hint of 1 matches the single thread that runs this context in the constructor.
  asio::io_context ioc{1};
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::uint16_t port = 0;
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::map<std::string, TestHandler> routes;
  TestHandler fallback;
  std::vector<TestRequest> requests;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> tls_failures{0};
  // For wake-ups from ReplyControls, which may outlive the server.
  std::weak_ptr<Impl> self;
};

namespace {

using Impl = HttpTestServer::Impl;

// Reads and discards bytes until the read fails, which keeps the connection open without writing
// anything. The read ends when the client closes or the context stops.
template <class Stream>
asio::awaitable<void> hold(Stream& s) {
  char b[1024];
  for (;;) {
    auto r = co_await s.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(r)) co_return;
  }
}

using Action = ReplyControl::State::Action;

// The next thing the test asks of a held or streamed answer. The wake-up
// that the control keeps holds no part of the server: a control may outlive it.
asio::awaitable<Action> next_action(Impl* impl, ReplyControl::State& st) {
  // The timer never expires on its own; it only completes when the wake callback cancels it, and
  // as_tuple turns that cancel into a value instead of an exception.
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  const std::weak_ptr<asio::steady_timer> weak_timer = timer;
  for (;;) {
    {
      std::lock_guard lk(st.mu);
      // Cleared first so that no wake callback stays installed once an action has been taken.
      st.wake = nullptr;
      if (!st.actions.empty()) {
        Action a = std::move(st.actions.front());
        st.actions.pop_front();
        co_return a;
      }
      // The callback captures only weak pointers: once the server or this coroutine's timer is
      // gone, it does nothing. The cancel is posted rather than called, so it runs on the server
      // thread. The wait starts before this coroutine yields, so the cancel cannot run before the
      // wait begins.
      st.wake = [server = impl->self, weak_timer] {
        auto alive = server.lock();
        if (!alive) return;
        asio::post(alive->ioc, [weak_timer] {
          if (auto t = weak_timer.lock()) t->cancel();
        });
      };
    }
    auto wait = timer->async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(wait);
    // Restores the far-off expiry before looping to look at the queue again.
    timer->expires_at(asio::steady_timer::time_point::max());
  }
}

// Ends a stream when the client goes away (plain sockets; the client sends
// nothing while it reads a streamed body). The read is aborted, harmlessly,
// when the connection is closed by the server.
template <class Stream>
void end_stream_when_client_leaves(Stream& s, const std::shared_ptr<ReplyControl::State>& st) {
  // Only plain sockets are watched; for TLS streams nothing is queued when the client leaves.
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    auto sink = std::make_shared<std::array<char, 256>>();
    // A single read: if it completes without error, nothing is pushed and the socket is not
    // watched again.
    s.async_read_some(asio::buffer(*sink), [st, sink](error_code ec, std::size_t) {
      if (ec) st->push({Action::Kind::drop, std::nullopt, {}});
    });
  }
}

// Yields true when every byte was written, and false on any write error.
template <class Stream>
asio::awaitable<bool> write_all(Stream& s, const std::string& data) {
  auto r = co_await asio::async_write(s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  co_return !std::get<0>(r);
}

// The source is shared_body first, then body when generated_size is 0, else generated bytes.
// Generated bytes depend only on the absolute position, so pieces join seamlessly: offset 0 starts
// "ah…".
std::string body_piece(const TestReply& reply, std::size_t offset, std::size_t n) {
  if (reply.shared_body) return reply.shared_body->substr(offset, n);
  if (reply.generated_size == 0) return reply.body.substr(offset, n);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = generated_byte(offset + i);
  return out;
}

template <class Stream>
asio::awaitable<void> serve(Impl* impl, Stream& s, std::size_t connection, std::string server_name) {
  // Kept across requests on the same connection, so bytes the client has already sent for the next
  // request are not lost.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(impl->options.max_request_body);
    parser.header_limit(1024 * 1024);
    auto read = co_await http::async_read(s, buffer, parser, asio::as_tuple(asio::use_awaitable));
    // Any read or parse error, including the client closing, ends the session and closes the
    // connection.
    if (std::get<0>(read)) co_return;
    auto& msg = parser.get();
    TestRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& f : msg) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    req.body = std::move(msg.body());
    req.connection = connection;
    req.server_name = server_name;
    TestHandler handler;
    {
      std::lock_guard lk(impl->mu);
      impl->requests.push_back(req);
      impl->arrived.notify_all();
      auto it = impl->routes.find(req.path());
      handler = it != impl->routes.end() ? it->second : impl->fallback;
    }
    // With neither a route nor a fallback, the answer is a plain 404.
    TestReply reply = handler ? handler(req) : TestReply::text(404, "not found");
    // Only this level of holding is honoured: the answer given through the control has its own
    // held cleared, so it is not waited on again.
    if (reply.held) {
      auto control = reply.held;
      auto next = next_action(impl, *control->state());
      Action a = co_await std::move(next);
      // A drop, or any action other than an answer carrying a reply, ends the session without
      // writing anything.
      if (a.kind != Action::Kind::answer || !a.reply) co_return;
      reply = std::move(*a.reply);
      reply.held.reset();
    }
    if (reply.stream) {
      auto control = *reply.stream;
      auto& st = *control.state();
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                         std::string(http::obsolete_reason(http::int_to_status(reply.status))) + "\r\n";
      for (const auto& h : reply.headers) head += h.name + ": " + h.value + "\r\n";
      // The connection always closes after a streamed body, so the head says so up front.
      head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      bool open = co_await write_all(s, head);
      if (open) end_stream_when_client_leaves(s, control.state());
      while (open) {
        auto next = next_action(impl, st);
        Action a = co_await std::move(next);
        if (a.kind == Action::Kind::chunk) {
          // Skipped because a zero-size chunk is the end marker.
          if (a.data.empty()) continue;  // an empty chunk would end the body
          char size_line[32];
          // The size line is hexadecimal: a 300-byte piece is sent as "12c\r\n" followed by the
          // data and CRLF.
          std::snprintf(size_line, sizeof size_line, "%zx\r\n", a.data.size());
          std::string out = size_line + a.data + "\r\n";
          open = co_await write_all(s, out);
        } else if (a.kind == Action::Kind::end) {
          std::string last = "0\r\n\r\n";
          (void)co_await write_all(s, last);
          break;
        } else {
          // A drop from the test or from the client-leave watcher ends the loop without the final
          // chunk.
          break;
        }
      }
      // Marks the control closed however the loop ended, so wait_closed returns for an end, a
      // drop, a departed client, or a failed write.
      st.mark_closed();
      co_return;
    }
    if (reply.drop) co_return;
    if (reply.no_answer) {
      co_await hold(s);
      co_return;
    }
    if (reply.head_delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, reply.head_delay);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Each interim code goes out as a bare status line followed by a blank line, before any
    // delay-free head.
    for (int code : reply.interim) {
      std::string line = "HTTP/1.1 " + std::to_string(code) + " " +
                         std::string(http::obsolete_reason(http::int_to_status(code))) + "\r\n\r\n";
      if (!co_await write_all(s, line)) co_return;
    }
    // The body size is taken from generated_size first, then shared_body, then body. For chunked
    // replies with explicit chunks it is replaced by their summed length.
    std::size_t total = reply.generated_size > 0 ? reply.generated_size
                        : reply.shared_body        ? reply.shared_body->size()
                                                   : reply.body.size();
    if (reply.framing == TestReply::Framing::chunked && reply.generated_size == 0 && !reply.chunks.empty()) {
      total = 0;
      for (const auto& c : reply.chunks) total += c.size();
    }
    std::string reason = reply.reason;
    if (reason.empty()) reason = std::string(http::obsolete_reason(http::int_to_status(reply.status)));
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason + "\r\n";
    for (const auto& h : reply.headers) head += h.name + ": " + h.value + "\r\n";
    // until_close framing, an explicit close, or a request that does not allow keep-alive all make
    // this the last answer on the connection.
    const bool closing = reply.close || reply.framing == TestReply::Framing::until_close || !parser.keep_alive();
    if (reply.framing == TestReply::Framing::length) {
      // content_length lets the declared value differ from the bytes actually sent.
      head += "Content-Length: " + reply.content_length.value_or(std::to_string(total)) + "\r\n";
    } else if (reply.framing == TestReply::Framing::chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    }
    if (closing) head += "Connection: close\r\n";
    head += "\r\n";
    // These answers send no body, but the head still carries the Content-Length computed from
    // total.
    const bool no_body = req.method == "HEAD" || reply.status == 204 || reply.status == 304;
    // allowed caps the body bytes written. For example, total 100000 without a stall sends the
    // head plus 65536 bytes in one write, then 34464.
    const std::size_t allowed = reply.stall_after.value_or(total);
    std::size_t sent = 0;
    if (!no_body && reply.framing != TestReply::Framing::chunked) {
      // The head and the first piece go out together.
      sent = std::min<std::size_t>(64 * 1024, std::min(total, allowed));
      head += body_piece(reply, 0, sent);
    }
    if (!co_await write_all(s, head)) co_return;
    if (!no_body) {
      if (reply.framing != TestReply::Framing::chunked) {
        while (sent < std::min(total, allowed)) {
          const std::size_t n = std::min<std::size_t>(64 * 1024, std::min(total, allowed) - sent);
          std::string piece = body_piece(reply, sent, n);
          if (!co_await write_all(s, piece)) co_return;
          sent += n;
        }
      } else {
        // Without explicit chunks, the body is cut into 64 KiB chunks; 150000 bytes gives 65536,
        // 65536 and 18928.
        std::vector<std::string> chunks = reply.chunks;
        if (chunks.empty()) {
          for (std::size_t off = 0; off < total; off += 64 * 1024) {
            chunks.push_back(body_piece(reply, off, std::min<std::size_t>(64 * 1024, total - off)));
          }
        }
        for (const auto& c : chunks) {
          if (sent >= allowed) break;
          const std::size_t n = std::min(c.size(), allowed - sent);
          char size_line[32];
          // The size line always declares the whole chunk, even when a stall cuts it short. Chunk
          // "hello world!" with stall_after 10 writes "c\r\nhello worl" with no closing CRLF.
          std::snprintf(size_line, sizeof size_line, "%zx\r\n", c.size());
          std::string out = size_line + c.substr(0, n) + (n == c.size() ? "\r\n" : "");
          if (!co_await write_all(s, out)) co_return;
          sent += n;
        }
        // The last chunk is written when the whole body went out or no stall was requested, so a
        // stall_after at or above total still ends the body.
        if (sent >= total || !reply.stall_after) {
          std::string last = "0\r\n\r\n";
          if (!co_await write_all(s, last)) co_return;
        }
      }
      if (reply.stall_after && *reply.stall_after < total) {
        co_await hold(s);
        co_return;
      }
    }
    // Only the send side is shut down, then the client is read until it leaves. close_silently
    // does this without a Connection: close header; without either flag the loop reads the next
    // request.
    if (closing || reply.close_silently) {
      error_code ec;
      beast::get_lowest_layer(s).shutdown(tcp::socket::shutdown_send, ec);
      co_await hold(s);
      co_return;
    }
  }
}

asio::awaitable<void> session(Impl* impl, tcp::socket socket, std::size_t connection) {
  if (!impl->tls) {
    std::string no_name;
    co_await serve(impl, socket, connection, std::move(no_name));
    co_return;
  }
  // The TLS stream takes over the socket, and the handshake must succeed before any request is
  // read.
  ssl::stream<tcp::socket> s(std::move(socket), *impl->tls);
  auto hs = co_await s.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(hs)) {
    // Failed handshakes are only counted; the connection is then dropped.
    ++impl->tls_failures;
    co_return;
  }
  const char* sni = SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name);
  // Empty when the client sent no SNI name.
  std::string server_name = sni != nullptr ? sni : "";
  co_await serve(impl, s, connection, std::move(server_name));
}

asio::awaitable<void> accept_loop(Impl* impl) {
  auto on_accept = [impl](tcp::socket socket) {
    // The atomic counter starts at 0, so the first connection gets id 1, matching
    // TestRequest::connection.
    const std::size_t id = ++impl->connections;
    asio::co_spawn(impl->ioc, session(impl, std::move(socket), id), asio::detached);
    return true;
  };
  auto accepting = net::accept_connections(impl->acceptor, AbortToken(), on_accept);
  co_await std::move(accepting);
}

}  // namespace

HttpTestServer::HttpTestServer() : HttpTestServer(Options{}) {}

// self must be set before any session can run, since wake callbacks copy it. The accept loop is
// spawned before the thread starts, so run() has work and does not return at once. The thread gets
// a raw Impl pointer; the destructor joins the thread before impl_ is released.
HttpTestServer::HttpTestServer(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->self = impl_;
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    impl_->tls.emplace(server_tls_context(impl_->options.certificate.value_or(TestPki::shared().server())));
  }
  impl_->port = bind_test_listener(impl_->acceptor);
  asio::co_spawn(impl_->ioc, accept_loop(impl_.get()), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

HttpTestServer::~HttpTestServer() {
  // Stopping the context abandons suspended sessions rather than finishing them; ReplyControls
  // that outlive the server then find its weak self empty.
  impl_->ioc.stop();
  impl_->thread.join();
}

void HttpTestServer::route(std::string path, TestHandler handler) {
  std::lock_guard lk(impl_->mu);
  // Takes effect for requests that arrive after this call; an existing path is replaced.
  impl_->routes[std::move(path)] = std::move(handler);
}

void HttpTestServer::fallback(TestHandler handler) {
  std::lock_guard lk(impl_->mu);
  impl_->fallback = std::move(handler);
}

std::uint16_t HttpTestServer::port() const { return impl_->port; }

std::string HttpTestServer::base_url(std::string_view host) const {
  return std::string(impl_->options.tls ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(impl_->port);
}

std::string HttpTestServer::url(std::string_view path, std::string_view host) const {
  return base_url(host) + std::string(path);
}

std::vector<TestRequest> HttpTestServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

bool HttpTestServer::wait_for(const std::function<bool(const std::vector<TestRequest>&)>& done,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  // done runs with mu held and is re-checked on each arriving request. It must not call requests()
  // or other locking methods of this server, which would lock mu again.
  return impl_->arrived.wait_for(lk, timeout, [&] { return done(impl_->requests); });
}

bool HttpTestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  // Counts every request since the server started, not only those since the call.
  return impl_->arrived.wait_for(lk, timeout, [&] { return impl_->requests.size() >= count; });
}

std::size_t HttpTestServer::connections() const { return impl_->connections.load(); }
std::size_t HttpTestServer::tls_failures() const { return impl_->tls_failures.load(); }

}  // namespace velmora::testing
