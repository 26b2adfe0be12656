/*
 * Implements the WebSocket client. connect checks the URL and headers, builds a shared State with
 * a bounded event channel, runs the connection opener on the state's strand and only then spawns
 * the single reader coroutine on that strand. The reader pushes each message and then one final
 * close, end or error event into the channel. Every send funnels through run_write on the same
 * strand under write_mutex, chosen by an int op: 0 text, 1 binary, 2 ping, 3 close, 4 pong. During
 * a close, the reader and run_write coordinate through closing, closed and close_reported, and
 * whichever finishes second resets tx so the receiver sees the channel end.
 */
#include "base/net/websocket_client.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

#include "base/async/strand_call.hpp"
#include "base/net/detail/websocket_connection.hpp"

namespace velmora::net {

using namespace detail;

namespace detail {

// The message is `what`, followed by ": " and the error's text when ec is set. A cancelled or
// timed-out ec overrides `code`; the timeout check runs last, so it wins if both match.
WsError ws_error(WsErrc code, const error_code& ec, std::string_view what) {
  WsError e{code, 0, std::string(what)};
  if (ec) {
    e.message += ": ";
    e.message += ec.message();
  }
  if (is_cancelled(ec)) e.code = WsErrc::cancelled;
  if (is_timeout(ec)) e.code = WsErrc::timeout;
  return e;
}

// The stage value indexes both tables, so the stages must be 0, 1 and 2 in the order resolve,
// connect, tls. timed_out overrides whatever code ws_error chose, even cancelled.
WsError ws_connect_failure(const ConnectFailure& f) {
  static constexpr WsErrc kCodes[] = {WsErrc::resolve_failed, WsErrc::connect_failed, WsErrc::tls_failed};
  static constexpr std::string_view kWhat[] = {"resolve", "connect", "tls"};
  const auto i = static_cast<int>(f.stage);
  WsError e = ws_error(kCodes[i], f.ec, kWhat[i]);
  if (f.timed_out) e.code = WsErrc::timeout;
  return e;
}

}  // namespace detail

namespace {

using State = WebSocketClient::State;

// A larger message than the last grows its string as it is read.
constexpr std::size_t kMessageReserveCap = 1 << 20;

// Yields an error or nothing, with TLS or plain chosen by the target.
asio::awaitable<std::optional<WsError>> open_connection(State* s, Target target, std::vector<HttpHeader> headers,
                                                        Clock::time_point deadline, ssl::context* tls_ctx) {
  if (target.tls) {
    auto op = open_tls_connection(s, target, std::move(headers), deadline, tls_ctx);
    co_return co_await std::move(op);
  }
  auto op = open_plain_connection(s, target, std::move(headers), deadline);
  co_return co_await std::move(op);
}

asio::awaitable<void> reader_loop(std::shared_ptr<State> s) {
  Sender<WebSocketEvent> tx = s->tx;
  // Size of the previous message, used as the reserve hint for the next one; it is 0 before the
  // first.
  std::size_t last_size = 0;
  for (;;) {
    // Read straight into the string the event carries, sized like the last
    // message: one allocation per message and no copy.
    std::string message;
    // For example, after a 3 MB message the reserve is 1 << 20 = 1048576 bytes and the read grows
    // the string past that.
    message.reserve(std::min(last_size, kMessageReserveCap));
    auto r = co_await s->conn->read(message);
    const error_code ec = std::get<0>(r);
    WebSocketEvent ev;
    if (!ec) {
      last_size = message.size();
      ev.kind = s->conn->got_binary() ? WebSocketEvent::Kind::binary : WebSocketEvent::Kind::text;
      ev.data = std::move(message);
      // A false result means the receiving side is gone, so the loop stops and the sender is
      // dropped below.
      if (!co_await tx.send(std::move(ev))) break;
      continue;
    }
    // A cancelled read while closing means run_write's close produces the final event; whichever
    // of the two finishes last resets tx.
    if (is_cancelled(ec) && s->closing) {
      // Our own close took the read over; it reports the peer's answer.
      s->closed = true;
      if (s->close_reported) s->tx.reset();
      co_return;
    }
    // The peer's close frame; close_code is filled only when the peer actually sent a code.
    if (ec == websocket::error::closed) {
      ev.kind = WebSocketEvent::Kind::close;
      const auto reason = s->conn->reason();
      if (reason.code != websocket::close_code::none) ev.close_code = static_cast<std::uint16_t>(reason.code);
      ev.data = std::string(reason.reason.data(), reason.reason.size());
    } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      ev.kind = WebSocketEvent::Kind::end;
    } else {
      ev.kind = WebSocketEvent::Kind::error;
      // ws_error can still turn this into cancelled or timeout, depending on ec.
      ev.error = ws_error(ec == websocket::error::message_too_big ? WsErrc::message_too_large : WsErrc::read_failed,
                          ec, "read");
    }
    // Set before the send, so any write starting while this event waits for channel room gets
    // "connection gone", except a close.
    s->closed = true;
    co_await tx.send(std::move(ev));
    break;
  }
  s->closed = true;
  // Dropping the sender ends the channel once it is drained, and next() then yields an end event.
  s->tx.reset();
}

asio::awaitable<std::expected<void, WsError>> run_write(std::shared_ptr<State> s, int op, std::string data,
                                                        std::optional<std::uint16_t> code) {
  // The lock keeps frames of concurrent sends from interleaving; it is held for the whole
  // operation, including a close's wait.
  auto guard = co_await s->write_mutex.lock();
  // Refused when there is no connection, an earlier write failed, or the reader has finished; op 3
  // is still let through after the reader finishes.
  if (!s->conn || s->write_failed || (s->closed && op != 3)) {
    co_return std::unexpected(WsError{WsErrc::closed, 0, "connection gone"});
  }
  error_code ec;
  if (op == 0 || op == 1) {
    ec = co_await s->conn->write(op == 1, data);
  } else if (op == 2) {
    ec = co_await s->conn->ping(data);
  } else if (op == 4) {
    ec = co_await s->conn->pong(data);
  } else {
    // Without a code the default reason is sent, and `data` is then ignored.
    websocket::close_reason reason;
    if (code) {
      reason.code = *code;
      reason.reason = data;
    }
    // Must be set before the close cancels the reader's read, so the reader recognises the
    // cancellation as ours and leaves the final event to us.
    s->closing = true;
    ec = co_await s->conn->close(reason);
    // A set tx means the reader has not already closed the channel with its own terminal event.
    if (s->tx) {
      // The reader stepped aside for the close: the last event is ours.
      WebSocketEvent ev;
      if (ec) {
        ev.kind = WebSocketEvent::Kind::error;
        ev.error = ws_error(WsErrc::read_failed, ec, "close");
      } else {
        ev.kind = WebSocketEvent::Kind::close;
        const auto peer = s->conn->reason();
        if (peer.code != websocket::close_code::none) ev.close_code = static_cast<std::uint16_t>(peer.code);
        ev.data = std::string(peer.reason.data(), peer.reason.size());
      }
      co_await s->tx.send(std::move(ev));
      s->close_reported = true;
      if (s->closed) s->tx.reset();
    }
  }
  if (ec) {
    // Any failed operation, close included, makes later writes fail at once with closed.
    s->write_failed = true;
    co_return std::unexpected(ws_error(WsErrc::send_failed, ec, "send"));
  }
  co_return std::expected<void, WsError>{};
}

}  // namespace

std::string_view ws_errc_name(WsErrc code) {
  switch (code) {
    case WsErrc::invalid_request: return "invalid-request";
    case WsErrc::resolve_failed: return "resolve-failed";
    case WsErrc::connect_failed: return "connect-failed";
    case WsErrc::tls_failed: return "tls-failed";
    case WsErrc::handshake_failed: return "handshake-failed";
    case WsErrc::timeout: return "timeout";
    case WsErrc::message_too_large: return "message-too-large";
    case WsErrc::read_failed: return "read-failed";
    case WsErrc::send_failed: return "send-failed";
    case WsErrc::closed: return "closed";
    case WsErrc::cancelled: return "cancelled";
    case WsErrc::client_failed: return "client-failed";
  }
  // Reached only for values outside the enumerators.
  return "unknown";
}

WebSocketClient::WebSocketClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

// The connection is only touched on the strand, so the socket close is posted there; the lambda's
// copy of s keeps State alive until it runs.
WebSocketClient::~WebSocketClient() {
  // Closing the socket ends the reader, which holds the last reference.
  auto s = state_;
  asio::post(s->strand, [s] {
    if (s->conn) {
      error_code ec;
      s->conn->lowest().socket().close(ec);
    }
  });
  state_->rx.close();
}

Receiver<WebSocketEvent>& WebSocketClient::events() { return state_->rx; }

// receive yields nothing once the channel is closed and drained, and that becomes an end event, so
// callers never see an empty result.
asio::awaitable<WebSocketEvent> WebSocketClient::next() {
  auto item = co_await state_->rx.receive();
  if (item) co_return std::move(*item);
  WebSocketEvent end;
  end.kind = WebSocketEvent::Kind::end;
  co_return end;
}

const std::vector<HttpHeader>& WebSocketClient::handshake_headers() const { return state_->handshake_headers; }

asio::awaitable<std::expected<std::unique_ptr<WebSocketClient>, WsError>> WebSocketClient::connect(
    asio::any_io_executor ex, std::string url, std::vector<HttpHeader> headers, WebSocketOptions options) {
  // One deadline taken before any work bounds resolve, connect, TLS and upgrade together.
  const auto deadline = Clock::now() + options.handshake_timeout;
  auto target = make_target(url, true);
  if (!target) co_return std::unexpected(WsError{WsErrc::invalid_request, 0, "not an absolute ws(s) URL"});
  for (const auto& h : headers) {
    if (!is_http_token(h.name) || !is_valid_header_value(h.value)) {
      co_return std::unexpected(WsError{WsErrc::invalid_request, 0, "bad handshake header"});
    }
  }
  std::shared_ptr<ssl::context> tls_ctx;
  if (target->tls) {
    auto ctx = shared_tls_context(options.ca_file);
    if (!ctx) co_return std::unexpected(WsError{WsErrc::client_failed, 0, ctx.error()});
    tls_ctx = std::move(*ctx);
  }
  auto s = std::make_shared<State>(ex);
  // An event_slots of 0 is raised to a single slot.
  auto [tx, rx] = make_channel<WebSocketEvent>(std::max<std::size_t>(options.event_slots, 1));
  s->tx = std::move(tx);
  s->rx = std::move(rx);
  s->options = std::move(options);
  s->tls_ctx = tls_ctx;
  std::optional<WsError> failed;
  try {
    auto op = open_connection(s.get(), std::move(*target), std::move(headers), deadline, tls_ctx.get());
    auto strand = s->strand;
    // The opener runs on the strand that the reader and every write later use.
    auto call = run_on_strand(strand, std::move(op));
    failed = co_await std::move(call);
  } catch (const boost::system::system_error& e) {
    // A system_error thrown out of the strand call is reported as cancelled, unless ws_error finds
    // a timeout in its code.
    failed = ws_error(WsErrc::cancelled, e.code(), "connect");
  }
  if (failed) co_return std::unexpected(std::move(*failed));
  // The reader shares ownership of State, so the state outlives the client until the reader
  // returns.
  asio::co_spawn(s->strand, reader_loop(s), asio::detached);
  co_return std::make_unique<WebSocketClient>(s);
}

namespace {

// Every write goes through the connection's strand.
asio::awaitable<std::expected<void, WsError>> write_on_strand(std::shared_ptr<State> s, int op, std::string data,
                                                              std::optional<std::uint16_t> code) {
  auto write = run_write(s, op, std::move(data), code);
  auto strand = s->strand;
  auto call = run_on_strand(strand, std::move(write));
  co_return co_await std::move(call);
}

}  // namespace

asio::awaitable<std::expected<void, WsError>> WebSocketClient::send_text(std::string text) {
  return write_on_strand(state_, 0, std::move(text), std::nullopt);
}

asio::awaitable<std::expected<void, WsError>> WebSocketClient::send_binary(std::string bytes) {
  return write_on_strand(state_, 1, std::move(bytes), std::nullopt);
}

asio::awaitable<std::expected<void, WsError>> WebSocketClient::pong(std::string payload) {
  return write_on_strand(state_, 4, std::move(payload), std::nullopt);
}

asio::awaitable<std::expected<void, WsError>> WebSocketClient::ping(std::string payload) {
  return write_on_strand(state_, 2, std::move(payload), std::nullopt);
}

// Undelivered channel items are checked first, then the socket's count of unread bytes; an error
// from that query counts as nothing waiting.
asio::awaitable<bool> WebSocketClient::input_waiting() {
  auto look = [](std::shared_ptr<State> s) -> asio::awaitable<bool> {
    if (s->rx.is_ready()) co_return true;
    if (!s->conn || s->closed) co_return false;
    error_code ec;
    const std::size_t held = s->conn->lowest().socket().available(ec);
    co_return !ec && held > 0;
  };
  auto strand = state_->strand;
  auto call = run_on_strand(strand, look(state_));
  co_return co_await std::move(call);
}

asio::awaitable<std::expected<void, WsError>> WebSocketClient::close(std::optional<std::uint16_t> code,
                                                                     std::string reason) {
  // op 3 is the one operation run_write still accepts after the reader has finished.
  return write_on_strand(state_, 3, std::move(reason), code);
}

}  // namespace velmora::net
