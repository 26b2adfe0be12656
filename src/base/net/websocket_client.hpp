// The one WebSocket client of the program (ws and wss, TLS verified as in
// http_client.hpp).
//
// One reader coroutine per connection owns every read, so a read is never
// cancelled half-way; what it reads arrives in order on events(): text and
// binary messages, pings (already answered with a pong) and pongs, and as the
// last item either the peer's close (code and reason), the end of the stream,
// or an error (message over the size limit, a failed read). Waiting on
// events() is cancellation-safe and can be combined with other sources
// through select_ready. Sends are serialised; they may run while the reader
// waits. Dropping the client drops the connection without a closing handshake.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/channel.hpp"
#include "base/net/http_client.hpp"

namespace velmora::net {

struct WebSocketOptions {
  // Resolve, connect, TLS and the upgrade together.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(20)};
  // The wait for the peer's answer to our close frame.
  std::chrono::milliseconds close_timeout{std::chrono::seconds(5)};
  std::size_t max_message_size = kDefaultBodyLimit;
  std::size_t event_slots = 64;
  std::string ca_file;
  HostOverrides host_overrides;
};

enum class WsErrc {
  invalid_request,  // not an absolute ws/wss URL, or a bad handshake header
  resolve_failed,
  connect_failed,
  tls_failed,
  handshake_failed,  // the upgrade was refused or malformed (status in http_status)
  timeout,
  message_too_large,
  read_failed,
  send_failed,
  closed,  // the connection is already gone
  cancelled,
  client_failed,
};
std::string_view ws_errc_name(WsErrc code);

struct WsError {
  WsErrc code = WsErrc::send_failed;
  int http_status = 0;  // the refusing answer's status for handshake_failed
  std::string message;
};

struct WebSocketEvent {
  enum class Kind { text, binary, ping, pong, close, end, error };
  Kind kind = Kind::text;
  std::string data;                       // message or control payload; close reason
  std::optional<std::uint16_t> close_code;  // close: the peer's code, if it sent one
  std::optional<WsError> error;           // error: what went wrong
};

class WebSocketClient {
 public:
  struct State;

  // Opens the connection and runs the upgrade with `headers` added to the
  // handshake request (cookie, user agent, ...). No User-Agent is sent unless
  // given. Fails with the stage that failed.
  static boost::asio::awaitable<std::expected<std::unique_ptr<WebSocketClient>, WsError>> connect(
      boost::asio::any_io_executor ex, std::string url, std::vector<HttpHeader> headers,
      WebSocketOptions options = {});

  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Everything the reader read, in order; closed after the last item.
  Receiver<WebSocketEvent>& events();
  // The next event; an `end` event once the channel is drained.
  boost::asio::awaitable<WebSocketEvent> next();

  boost::asio::awaitable<std::expected<void, WsError>> send_text(std::string text);
  boost::asio::awaitable<std::expected<void, WsError>> send_binary(std::string bytes);
  boost::asio::awaitable<std::expected<void, WsError>> ping(std::string payload = {});
  // An unsolicited pong (allowed by RFC 6455, and ignored by the peer). It
  // is written after any pong the reader still has to write, so its
  // completion tells that the answers to the pings read so far went out.
  boost::asio::awaitable<std::expected<void, WsError>> pong(std::string payload = {});
  // Sends a close frame (without a code when `code` is empty) and waits up to
  // close_timeout for the peer's close.
  boost::asio::awaitable<std::expected<void, WsError>> close(std::optional<std::uint16_t> code = std::nullopt,
                                                             std::string reason = {});

  // Whether something the peer sent is waiting: an event not yet taken, or
  // bytes the system holds for the socket that the reader has not read yet
  // (after the process could not run for a while, both a timer and the
  // socket are ready at once). Asked on the reader's strand, so what the
  // reader was already given to do runs first.
  boost::asio::awaitable<bool> input_waiting();

  // Headers of the server's 101 answer.
  const std::vector<HttpHeader>& handshake_headers() const;

  explicit WebSocketClient(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::net
