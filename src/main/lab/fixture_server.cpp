#include "main/lab/fixture_server.hpp"

#include <array>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/async/task.hpp"
#include "base/net/http_limits.hpp"
#include "base/net/connection_limit.hpp"
#include "base/net/listener.hpp"
#include "native/live/push_frame.hpp"
#include "platform/open_files.hpp"

namespace velmora::lab {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kPage =
    "<!doctype html><meta charset=\"utf-8\"><title>Lokalny test LIVE</title>\n"
    "<script>const socket = new WebSocket(\"ws://\" + location.host + \"/webcast/im/push\");</script>";

// The fixture answers small requests only (heads well below net::kHttpHeadLimit).
constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024;
constexpr std::size_t kMessageLimit = 64 * 1024;


void close_socket(tcp::socket& socket) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// One accepted connection, closed from outside when the server stops. HTTP
// is read from the stream under the WebSocket stream.
struct Connection {
  explicit Connection(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<beast::tcp_stream> ws;
  // Its place among the fixture's connections (held while it is open).
  std::unique_ptr<net::ConnectionLimit::Place> place;
  beast::tcp_stream& stream() { return ws.next_layer(); }
  tcp::socket& socket() { return stream().socket(); }
};

// The client went away or the server is stopping: nothing to answer.
bool connection_gone(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == beast::error::timeout;
}

http::response<http::string_body> plain_answer(http::status status, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(http::obsolete_reason(status));
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

// The push socket: one frame, then whatever the client sends is read and
// dropped until it closes (the WebSocket layer answers pings and the close).
asio::awaitable<void> fixture_push_session(websocket::stream<beast::tcp_stream>& ws) {
  ws.binary(true);
  const std::string frame = fixture_push_frame();
  auto sent = co_await ws.async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(sent)) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    auto read = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(read)) co_return;
    buffer.consume(buffer.size());
  }
}

// The refusal of a malformed request; the connection closes after it.
asio::awaitable<void> refuse(Connection& conn, http::status status) {
  auto res = plain_answer(status, 11, false);
  auto written = co_await http::async_write(conn.stream(), res, asio::as_tuple(asio::use_awaitable));
  (void)written;
}

// A lingering close, bounded by `linger`.
asio::awaitable<void> drain(Connection& conn, std::chrono::milliseconds linger) {
  error_code ignored;
  conn.socket().shutdown(tcp::socket::shutdown_send, ignored);
  conn.stream().expires_after(linger);
  co_await net::drop_until_closed(conn.stream());
}

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn, FixtureServerOptions options) {
  // Unparsed bytes never pass the head limit: this bounds chunk lines and
  // trailers too, which Beast holds in the buffer until they are whole.
  beast::flat_buffer buffer(net::kHttpHeadLimit);
  std::optional<http::status> refusal;
  bool first = true;
  try {
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      // A connection that says nothing holds its descriptor only so long.
      conn->stream().expires_after(first ? options.first_request_timeout : options.idle_timeout);
      first = false;
      conn->place->waiting();
      auto head_read =
          co_await http::async_read_header(conn->stream(), buffer, parser, asio::as_tuple(asio::use_awaitable));
      conn->place->working();
      if (const error_code ec = std::get<0>(head_read)) {
        if (!connection_gone(ec)) refusal = http::status::bad_request;
        break;
      }
      // A body length read two ways could let the rest of the bytes be taken
      // as another request.
      if (net::framing_fault(parser.get(), true)) {
        refusal = http::status::bad_request;
        break;
      }
      auto read = co_await http::async_read(conn->stream(), buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (const error_code ec = std::get<0>(read)) {
        if (ec == http::error::body_limit) {
          refusal = http::status::payload_too_large;
        } else if (!connection_gone(ec)) {
          refusal = http::status::bad_request;
        }
        break;
      }
      http::request<http::string_body> req = parser.release();
      const std::string_view path = net::target_path(req.target());
      const bool get = req.method() == http::verb::get;
      const bool head = req.method() == http::verb::head;

      if (path == kFixturePushPath && get) {
        // The WebSocket layer keeps its own time from here on.
        conn->stream().expires_never();
        conn->ws.read_message_max(kMessageLimit);
        // A request that is not a valid handshake gets the layer's own rejection.
        auto accepted = co_await conn->ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
        if (!std::get<0>(accepted)) {
          auto session = fixture_push_session(conn->ws);
          co_await std::move(session);
        }
        break;
      }
      http::response<http::string_body> res;
      if (path == "/" && (get || head)) {
        res = http::response<http::string_body>{http::status::ok, req.version()};
        res.set(http::field::content_type, "text/html; charset=utf-8");
        res.body() = std::string(kPage);
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
      } else if (path == "/" || path == kFixturePushPath) {
        res = plain_answer(http::status::method_not_allowed, req.version(), req.keep_alive());
        res.set(http::field::allow, path == "/" ? "GET,HEAD" : "GET");
      } else {
        res = plain_answer(http::status::not_found, req.version(), req.keep_alive());
      }
      if (head) {
        // The head alone, with the length the body would have.
        http::response<http::empty_body> head_res{res.result(), res.version()};
        head_res.base() = res.base();
        auto written = co_await http::async_write(conn->socket(), head_res, asio::as_tuple(asio::use_awaitable));
        if (std::get<0>(written) || !res.keep_alive()) break;
        continue;
      }
      auto written = co_await http::async_write(conn->socket(), res, asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(written) || !res.keep_alive()) break;
    }
  } catch (const std::exception&) {
    // Only this connection ends.
  }
  if (refusal) {
    try {
      auto refusing = refuse(*conn, *refusal);
      co_await std::move(refusing);
      auto draining = drain(*conn, options.linger_timeout);
      co_await std::move(draining);
    } catch (const std::exception&) {
    }
  }
  close_socket(conn->socket());
}

}  // namespace

struct FixtureServer::Shared {
  std::mutex mutex;
  bool stopped = false;
  std::vector<std::weak_ptr<Connection>> connections;

  // False once the server has stopped: the connection is not served.
  bool add(const std::shared_ptr<Connection>& conn) {
    std::lock_guard lk(mutex);
    if (stopped) return false;
    std::erase_if(connections, [](const auto& w) { return w.expired(); });
    connections.push_back(conn);
    return true;
  }
  void stop() {
    std::vector<std::weak_ptr<Connection>> all;
    {
      std::lock_guard lk(mutex);
      stopped = true;
      all.swap(connections);
    }
    for (auto& weak : all) {
      if (auto conn = weak.lock()) {
        asio::post(conn->ws.get_executor(), [conn] { close_socket(conn->socket()); });
      }
    }
  }
  TaskHandle task;
};

namespace {

// A failed accept (too many open files) pauses and goes on; the fixture
// ends only when it is stopped.
asio::awaitable<void> serve_fixture(tcp::acceptor acceptor, std::shared_ptr<FixtureServer::Shared> shared,
                                    FixtureServerOptions options, AbortToken abort) {
  auto limit = std::make_shared<net::ConnectionLimit>(
      options.max_connections != 0 ? options.max_connections
                                   : net::connection_places(platform::open_file_limit(), 16, 64));
  auto on_accept = [shared, options, limit](tcp::socket socket) {
    auto conn = std::make_shared<Connection>(std::move(socket));
    conn->place = limit->admit([weak = std::weak_ptr<Connection>(conn)] {
      auto c = weak.lock();
      if (!c) return;
      asio::post(c->ws.get_executor(), [c] { close_socket(c->socket()); });
    });
    if (!conn->place) {
      close_socket(conn->socket());
      return true;
    }
    if (!shared->add(conn)) return false;
    auto cex = conn->ws.get_executor();
    asio::co_spawn(cex, serve_connection(conn, options), asio::detached);
    return true;
  };
  auto accepting = net::accept_connections(acceptor, abort, on_accept, {.retry_delay = options.accept_retry_delay});
  co_await std::move(accepting);
}

}  // namespace

std::string_view fixture_page() { return kPage; }

std::string encode_fixture_chat(std::string_view text) {
  if (text.empty()) return {};
  std::string out;
  out.push_back(static_cast<char>(26));  // field 3, length-delimited
  std::size_t n = text.size();
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
  out.append(text);
  return out;
}

std::string fixture_push_frame() {
  live::Batch batch;
  batch.messages.push_back(live::RawMessage{"WebcastChatMessage", encode_fixture_chat(kFixtureChatText), 1, false});
  return live::encode_push_frame("msg", live::encode_batch(batch), 1);
}

std::expected<std::unique_ptr<FixtureServer>, std::string> FixtureServer::start(asio::any_io_executor ex,
                                                                                FixtureServerOptions options) {
  tcp::acceptor acceptor(ex);
  error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  const std::uint16_t port = acceptor.local_endpoint(ec).port();
  if (ec) return std::unexpected(ec.message());

  std::unique_ptr<FixtureServer> server(new FixtureServer());
  server->port_ = port;
  server->shared_ = std::make_shared<Shared>();
  auto body = [acceptor = std::move(acceptor), shared = server->shared_, options](AbortToken abort) mutable
      -> asio::awaitable<void> { return serve_fixture(std::move(acceptor), shared, options, abort); };
  server->shared_->task = TaskHandle::spawn(ex, std::move(body));
  return server;
}

FixtureServer::~FixtureServer() {
  if (!shared_) return;
  shared_->task.abort();
  shared_->stop();
}

}  // namespace velmora::lab
