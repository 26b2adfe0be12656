// Shared by the WebSocket client's files only (it pulls in Beast): the
// client's state, the stream-type-specific half of a connection, and the
// opening of a plain or TLS connection. Each stream type is compiled in a file
// of its own (websocket_plain.cpp, websocket_tls.cpp) to keep builds short.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "base/async/channel.hpp"
#include "base/async/mutex.hpp"
#include "base/async/strand_call.hpp"
#include "base/net/detail/transport.hpp"
#include "base/net/websocket_client.hpp"

namespace velmora::net {

namespace detail {

namespace websocket = boost::beast::websocket;

WsError ws_error(WsErrc code, const error_code& ec, std::string_view what);
WsError ws_connect_failure(const ConnectFailure& f);

// The stream-type-specific half of a connection.
struct WsConn {
  virtual ~WsConn() = default;
  virtual TcpStream& lowest() = 0;
  virtual asio::awaitable<std::tuple<error_code, std::size_t>> read(std::string& message) = 0;
  virtual bool got_binary() const = 0;
  virtual websocket::close_reason reason() const = 0;
  virtual asio::awaitable<error_code> write(bool binary, const std::string& data) = 0;
  virtual asio::awaitable<error_code> ping(const std::string& payload) = 0;
  virtual asio::awaitable<error_code> pong(const std::string& payload) = 0;
  virtual asio::awaitable<error_code> close(const websocket::close_reason& reason) = 0;
};

}  // namespace detail

struct WebSocketClient::State {
  detail::asio::strand<detail::asio::any_io_executor> strand;
  std::unique_ptr<detail::WsConn> conn;
  Sender<WebSocketEvent> tx;
  Receiver<WebSocketEvent> rx;
  AsyncMutex write_mutex;
  WebSocketOptions options;
  std::vector<HttpHeader> handshake_headers;
  std::shared_ptr<detail::ssl::context> tls_ctx;  // outlives the stream
  bool closed = false;   // the reader saw the end
  bool closing = false;  // our close is under way: it reports the end itself
  bool close_reported = false;
  bool write_failed = false;  // a failed or cancelled write leaves the stream unusable

  // A strand beside the caller's, not inside it: the reader must not wait
  // for the owner's strand to be free.
  explicit State(detail::asio::any_io_executor ex) : strand(make_own_strand(ex)) {}
};

namespace detail {

// Connect, then the upgrade with `headers`, all before `deadline`; sets s->conn.
asio::awaitable<std::optional<WsError>> open_plain_connection(WebSocketClient::State* s, const Target& target,
                                                              std::vector<HttpHeader> headers,
                                                              Clock::time_point deadline);
// Connect, TLS handshake, then the upgrade, all before `deadline`; sets s->conn.
asio::awaitable<std::optional<WsError>> open_tls_connection(WebSocketClient::State* s, const Target& target,
                                                            std::vector<HttpHeader> headers,
                                                            Clock::time_point deadline, ssl::context* tls_ctx);

}  // namespace detail
}  // namespace velmora::net
