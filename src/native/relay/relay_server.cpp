#include "native/relay/relay_server.hpp"

#include <array>
#include <atomic>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "platform/files.hpp"
#include "platform/open_files.hpp"
#include "base/async/task.hpp"
#include "base/net/http_limits.hpp"
#include "base/net/connection_limit.hpp"
#include "base/net/listener.hpp"
#include "base/text.hpp"
#include "native/relay/close_code_guard.hpp"

namespace velmora::relay {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// An opening handshake is a few hundred bytes.
constexpr std::uint32_t kHandshakeHeadLimit = 8192;

// The token member of the query: its form-decoded value when given exactly once.
std::optional<std::string> query_token(std::string_view target) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return std::nullopt;
  std::optional<std::string> token;
  std::size_t count = 0;
  for (const auto& p : url->params(boost::urls::encoding_opts(false, true, false))) {
    if (p.key != "token") continue;
    ++count;
    token = p.has_value ? std::string(p.value) : std::string();
  }
  if (count != 1) return std::nullopt;
  return token;
}

// The checks of an opening handshake, as the WebSocket layer makes them; a
// request that fails them is handed to the layer, which answers its standard
// rejection.
bool is_opening_handshake(const http::request<http::empty_body>& req) {
  if (req.version() != 11 || req.method() != http::verb::get) return false;
  if (req.find(http::field::host) == req.end()) return false;
  auto c = req.find(http::field::connection);
  if (c == req.end() || !http::token_list{c->value()}.exists("upgrade")) return false;
  auto u = req.find(http::field::upgrade);
  if (u == req.end() || !http::token_list{u->value()}.exists("websocket")) return false;
  auto k = req.find(http::field::sec_websocket_key);
  if (k == req.end() || k->value().size() > 24) return false;
  auto v = req.find(http::field::sec_websocket_version);
  return v != req.end() && v->value() == "13";
}

// The answer to a connection refused for load.
constexpr std::string_view kTooManyRequests =
    "HTTP/1.1 429 Too Many Requests\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

using WsStream = websocket::stream<CloseCodeGuard<tcp::socket>>;

// One relay client: its socket and the timer that drops it when a write
// does not finish in time. Its fields are used on its strand only.
struct RelayConn {
  RelayConn(tcp::socket s, std::shared_ptr<net::ConnectionLimit> r)
      : ws(std::move(s)), deadline(ws.get_executor()), refusals(std::move(r)) {}
  WsStream ws;
  asio::steady_timer deadline;
  std::atomic<bool> alive{true};
  // Its place among the relay's connections (held while it is open).
  std::unique_ptr<net::ConnectionLimit::Place> place;
  // The connections refused for load, each waiting for its client to read
  // its 429 and close; their oldest is closed to make room for a newer one.
  std::shared_ptr<net::ConnectionLimit> refusals;
  std::unique_ptr<net::ConnectionLimit::Place> refusal;
  // What its 429 has still to write.
  std::string_view unsent;
  bool refused = false;
  bool reading_head = false;
  bool closed = false;

  // Pending operations are cancelled before the socket closes: on Windows a
  // close alone does not end a write the client does not take (under wine
  // it never ends, and the client keeps its slot).
  void close_socket() {
    error_code ec;
    beast::get_lowest_layer(ws).cancel(ec);
    beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).close(ec);
    closed = true;
    // Closed: its place is free, whatever its task still has to finish.
    if (place) place->release();
    if (refusal) refusal->release();
  }
  // Refused for load: its place, if any, goes to the refusals. Its 429 is
  // written here, without waiting, before it joins them: a close made for a
  // newer refusal can then only follow the answer, never overtake it. A
  // socket that has only read takes those few bytes at once;
  // refuse_for_load writes any it did not.
  void refuse(const std::shared_ptr<RelayConn>& self) {
    if (refused || closed) return;
    refused = true;
    auto& socket = beast::get_lowest_layer(ws);
    error_code ec;
    socket.non_blocking(true, ec);
    const std::size_t written = ec ? 0 : socket.write_some(asio::buffer(kTooManyRequests), ec);
    unsent = kTooManyRequests.substr(written);
    if (place) place->release();
    refusal = refusals->admit([weak = std::weak_ptr<RelayConn>(self)] {
      auto c = weak.lock();
      if (!c) return;
      asio::post(c->ws.get_executor(), [c] { c->close_socket(); });
    });
    if (!refusal) return close_socket();
    refusal->waiting();
  }
  // Its place went to a newcomer: it is refused, and a wait for its
  // handshake ends now; its task, past that wait, finishes the refusal.
  void evicted(const std::shared_ptr<RelayConn>& self) {
    refuse(self);
    error_code ec;
    if (reading_head) beast::get_lowest_layer(ws).cancel(ec);
  }
  void arm(std::chrono::steady_clock::duration d, const std::shared_ptr<RelayConn>& self) {
    deadline.expires_after(d);
    deadline.async_wait([w = std::weak_ptr<RelayConn>(self)](error_code ec) {
      if (ec) return;
      if (auto c = w.lock()) c->close_socket();
    });
  }
};

asio::awaitable<bool> send_text(std::shared_ptr<RelayConn> conn, std::shared_ptr<const std::string> text,
                                std::chrono::steady_clock::duration timeout) {
  conn->arm(timeout, conn);
  bool ok = true;
  try {
    conn->ws.text(true);
    auto buffer = asio::buffer(*text);
    co_await conn->ws.async_write(buffer, asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    ok = false;
  }
  conn->deadline.cancel();
  co_return ok;
}

asio::awaitable<bool> send_ping(std::shared_ptr<RelayConn> conn, std::chrono::steady_clock::duration timeout) {
  conn->arm(timeout, conn);
  bool ok = true;
  try {
    websocket::ping_data empty;
    co_await conn->ws.async_ping(empty, asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    ok = false;
  }
  conn->deadline.cancel();
  co_return ok;
}

// A refusal; `reason`, when given, is a short line for the person who wrote
// the client.
asio::awaitable<void> write_plain(tcp::socket& socket, http::status status, unsigned version,
                                  std::string_view reason = {}) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::connection, "close");
  if (!reason.empty()) {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(reason) + "\n";
  }
  res.prepare_payload();
  auto written = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
  (void)written;
}

constexpr std::string_view kNoTokenReason =
    "Podaj token przekaźnika raz w adresie: ws://127.0.0.1:21225/?token=<64 cyfry szesnastkowe>.";
constexpr std::string_view kWrongTokenReason =
    "Nieprawidłowy token przekaźnika: użyj tokenu z live-tools.json (adres pokazują narzędzia LIVE aplikacji).";

// The close reason for a client that sends: the relay only sends.
constexpr std::string_view kSendOnlyReason = "Przekaźnik tylko nadaje zdarzenia; nie przyjmuje wiadomości.";

// The closing handshake, bounded by `timeout`: the client reads why it was
// closed instead of seeing its connection cut.
asio::awaitable<void> close_with(std::shared_ptr<RelayConn> conn, websocket::close_reason reason,
                                 std::chrono::steady_clock::duration timeout) {
  conn->arm(timeout, conn);
  auto closed = co_await conn->ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
  (void)closed;
  conn->deadline.cancel();
}

// A lingering close, bounded by `linger`.
asio::awaitable<void> drain_and_close(std::shared_ptr<RelayConn> conn, std::chrono::steady_clock::duration linger) {
  auto& socket = beast::get_lowest_layer(conn->ws);
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  conn->arm(linger, conn);
  co_await net::drop_until_closed(socket);
  conn->deadline.cancel();
  conn->close_socket();
}

// Refused for load, whether its request came or not: 429, then the lingering
// close, each bounded by `linger`, so the client reads the answer.
asio::awaitable<void> refuse_for_load(std::shared_ptr<RelayConn> conn, std::chrono::steady_clock::duration linger) {
  conn->refuse(conn);
  if (conn->closed) co_return;
  if (!conn->unsent.empty()) {
    conn->arm(linger, conn);
    auto rest = asio::buffer(conn->unsent);
    auto written = co_await asio::async_write(beast::get_lowest_layer(conn->ws), rest,
                                              asio::as_tuple(asio::use_awaitable));
    (void)written;
  }
  co_await drain_and_close(conn, linger);
}

// The session after the upgrade: config message, then every relay message,
// pings on the interval, until the client, the heartbeat, a lag or
// settings_changed ends it.
asio::awaitable<void> relay_session(std::shared_ptr<RelayShared> shared, RelayOptions opts,
                                    std::shared_ptr<RelayConn> conn, ChangeSignal::Watch changed) {
  auto ex = conn->ws.get_executor();
  auto events = shared->relay_events.subscribe();

  std::shared_ptr<const std::string> config;
  {
    std::lock_guard lk(shared->connection_mutex);
    config = std::make_shared<const std::string>(
        dump_json(Json{{"data", connection_json(shared->connection)}, {"event", "config"}}));
  }
  if (!co_await send_text(conn, config, opts.write_timeout)) co_return;

  auto buffer = std::make_shared<beast::flat_buffer>();
  Persistent<std::size_t> reader(ex, [conn, buffer]() -> asio::awaitable<std::size_t> {
    std::size_t n = co_await conn->ws.async_read(*buffer, asio::use_awaitable);
    co_return n;
  });
  auto timer = std::make_shared<asio::steady_timer>(ex);
  const auto interval = opts.ping_interval;
  Persistent<bool> ticker(ex, [timer, interval]() -> asio::awaitable<bool> {
    timer->expires_after(interval);
    co_await timer->async_wait(asio::use_awaitable);
    co_return true;
  });
  conn->alive = true;

  for (;;) {
    const std::size_t ready = co_await select_ready(changed, ticker, reader, events);
    if (ready == 0) break;  // relay turned off or shut down
    if (ready == 1) {
      (void)ticker.try_take();
      if (!conn->alive.exchange(false)) break;  // no Pong since the last Ping
      if (!co_await send_ping(conn, opts.write_timeout)) break;
      continue;
    }
    if (ready == 2) {
      // A data message is closed with 1008; a Close is answered, an oversized
      // message closed with 1009 by the WebSocket layer itself; the end is the end.
      std::optional<std::size_t> message;
      try {
        message = reader.try_take();
      } catch (const boost::system::system_error&) {
      }
      if (message) {
        auto closing = close_with(conn, websocket::close_reason(websocket::close_code::policy_error, kSendOnlyReason),
                                  opts.write_timeout);
        co_await std::move(closing);
      }
      break;
    }
    auto item = events.try_receive();
    if (!item) continue;
    auto* text = std::get_if<BroadcastReceiver<std::string>::Value>(&*item);
    if (text == nullptr) break;  // lagged behind, or closed
    if (!co_await send_text(conn, *text, opts.write_timeout)) break;
  }
}

// Takes a place for a new connection, or refuses it for load (its task is
// started then, and nothing is returned). A connection whose place goes to
// the newcomer is refused for load by its own task.
std::shared_ptr<RelayConn> admit(net::ConnectionLimit& limit, std::shared_ptr<net::ConnectionLimit> refusals,
                                 tcp::socket socket, std::chrono::steady_clock::duration linger) {
  auto conn = std::make_shared<RelayConn>(std::move(socket), std::move(refusals));
  conn->place = limit.admit([weak = std::weak_ptr<RelayConn>(conn)] {
    auto c = weak.lock();
    if (!c) return;
    asio::post(c->ws.get_executor(), [c] { c->evicted(c); });
  });
  if (!conn->place) {
    auto ex = conn->ws.get_executor();
    asio::co_spawn(ex, refuse_for_load(std::move(conn), linger), asio::detached);
    return nullptr;
  }
  return conn;
}

asio::awaitable<void> relay_connection(std::shared_ptr<RelayShared> shared, RelayOptions opts,
                                       std::shared_ptr<RelayConn> conn, ChangeSignal::Watch changed) {
  bool holds_slot = false;
  try {
    // The handshake is read before the token is checked: any local process
    // can send it, so the buffer is bounded and a body is never read.
    beast::flat_buffer buffer(net::kHttpHeadLimit);
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHandshakeHeadLimit);
    conn->arm(opts.handshake_timeout, conn);
    conn->reading_head = true;
    conn->place->waiting();
    auto read = co_await http::async_read_header(beast::get_lowest_layer(conn->ws), buffer, parser,
                                                 asio::as_tuple(asio::use_awaitable));
    conn->reading_head = false;
    const bool kept = conn->place->working();
    conn->deadline.cancel();
    if (!kept) {
      // Its place went to a newcomer (unless its time ran out first).
      if (!conn->closed) co_await refuse_for_load(conn, opts.linger_timeout);
      co_return;
    }
    const error_code rec = std::get<0>(read);
    const bool gone = rec == http::error::end_of_stream || rec == asio::error::eof ||
                      rec == asio::error::operation_aborted || rec == asio::error::connection_reset;
    if (rec || net::framing_fault(parser.get(), true) || !parser.is_done()) {
      // Malformed, framed two ways, or carrying a body: no handshake does.
      if (!gone) {
        conn->arm(opts.write_timeout, conn);
        co_await write_plain(beast::get_lowest_layer(conn->ws), http::status::bad_request, 11);
        co_await drain_and_close(conn, opts.linger_timeout);
      }
      conn->close_socket();
      co_return;
    }
    http::request<http::empty_body> req = parser.release();
    const unsigned version = req.version();
    auto& sock = beast::get_lowest_layer(conn->ws);

    if (net::target_path(req.target()) != "/") {
      co_await write_plain(sock, http::status::not_found, version);
      conn->close_socket();
      co_return;
    }
    if (req.method() != http::verb::get) {
      co_await write_plain(sock, http::status::method_not_allowed, version);
      conn->close_socket();
      co_return;
    }
    auto token = query_token(req.target());
    if (!token) {
      co_await write_plain(sock, http::status::bad_request, version, kNoTokenReason);
      conn->close_socket();
      co_return;
    }
    if (!is_opening_handshake(req)) {
      // The WebSocket layer writes its own rejection and reports an error.
      auto refused = co_await conn->ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
      (void)refused;
      conn->close_socket();
      co_return;
    }
    if (!constant_time_equal(*token, shared->token)) {
      co_await write_plain(sock, http::status::forbidden, version, kWrongTokenReason);
      conn->close_socket();
      co_return;
    }
    if (shared->clients.fetch_add(1) >= opts.max_clients) {
      shared->clients.fetch_sub(1);
      co_await write_plain(sock, http::status::too_many_requests, version);
      conn->close_socket();
      co_return;
    }
    holds_slot = true;
    // A client with the token: its place is one of those kept for clients.
    conn->place->proven();
    conn->ws.read_message_max(opts.max_message_bytes);
    conn->ws.auto_fragment(false);
    conn->ws.control_callback([c = conn.get()](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) c->alive = true;
    });
    conn->arm(opts.handshake_timeout, conn);
    auto accepted = co_await conn->ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    conn->deadline.cancel();
    if (!std::get<0>(accepted)) co_await relay_session(shared, opts, conn, std::move(changed));
  } catch (const std::exception&) {
    // The session ends; nothing else to do.
  }
  conn->ws.control_callback();
  conn->close_socket();
  if (holds_slot) shared->clients.fetch_sub(1);
}

std::size_t connection_places_for(const RelayOptions& opts) {
  if (opts.max_connections != 0) return opts.max_connections;
  return net::connection_places(platform::open_file_limit(), 16, 64);
}

// Temporary accept failures (too many open files, a connection reset before
// it was taken) must not end the server while the status says it runs.
asio::awaitable<void> run_relay_server(tcp::acceptor acceptor, std::shared_ptr<RelayShared> shared, RelayOptions opts,
                                       AbortToken abort) {
  const std::size_t places = connection_places_for(opts);
  auto limit = std::make_shared<net::ConnectionLimit>(places, opts.max_clients);
  // As many refusals as places: a flood holds at most twice the places, and
  // the listener never waits, so a client with the token gets in at once.
  auto refusals = std::make_shared<net::ConnectionLimit>(places);
  auto on_accept = [shared, opts, limit, refusals](tcp::socket socket) {
    auto conn = admit(*limit, refusals, std::move(socket), opts.linger_timeout);
    if (!conn) return true;
    // Taken here, before the session runs, so a stop that aborts this task
    // and then fires the signal also ends sessions still in their handshake.
    auto changed = shared->settings_changed.watch();
    auto sex = conn->ws.get_executor();
    asio::co_spawn(sex, relay_connection(shared, opts, std::move(conn), std::move(changed)), asio::detached);
    return true;
  };
  auto accepting = net::accept_connections(acceptor, abort, on_accept, {.retry_delay = opts.accept_retry_delay, .on_failure = opts.on_accept_failure});
  co_await std::move(accepting);
}

}  // namespace

std::expected<RelayServer, error_code> start_relay_server(RelayState& relay, asio::any_io_executor ex) {
  auto listening = net::listen_on_loopback(ex, relay.options.port);
  if (!listening) return std::unexpected(listening.error());
  tcp::acceptor acceptor = std::move(*listening);
  error_code ec;
  const std::uint16_t port = acceptor.local_endpoint(ec).port();
  if (ec) return std::unexpected(ec);

  auto shared = relay.shared;
  auto opts = relay.options;
  auto body = [acceptor = std::move(acceptor), shared, opts](AbortToken abort) mutable -> asio::awaitable<void> {
    return run_relay_server(std::move(acceptor), shared, opts, abort);
  };
  RelayServer server;
  server.task = TaskHandle::spawn(ex, std::move(body));
  server.port = port;
  return server;
}

void adopt_relay_connection(RelayState& relay, asio::any_io_executor ex, int descriptor) {
  tcp::socket socket(asio::make_strand(ex));
  error_code ec;
  socket.assign(tcp::v4(), descriptor, ec);
  if (ec) {
    (void)UniqueFd(descriptor).close();
    return;
  }
  // Outside the listener's own bound (the fuzzer hands in one connection at
  // a time); the place keeps what it needs alive.
  net::ConnectionLimit limit(1);
  auto conn = admit(limit, std::make_shared<net::ConnectionLimit>(1), std::move(socket), relay.options.linger_timeout);
  if (!conn) return;
  auto changed = relay.shared->settings_changed.watch();
  auto sex = conn->ws.get_executor();
  asio::co_spawn(sex, relay_connection(relay.shared, relay.options, std::move(conn), std::move(changed)),
                 asio::detached);
}

asio::awaitable<void> abort_relay_server(RelayServer server) {
  server.task.abort();
  co_await server.task.join();
}

asio::awaitable<void> stop_relay_server(RelayState& relay) {
  {
    auto control = co_await relay.control.lock();
    if (control->server) {
      RelayServer server = std::move(*control->server);
      control->server.reset();
      co_await abort_relay_server(std::move(server));
    }
  }
  relay.shared->settings_changed.notify();
}

}  // namespace velmora::relay
