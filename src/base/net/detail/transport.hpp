// Shared by the HTTP and WebSocket clients only (it pulls in Beast and
// OpenSSL): turning a URL into a connection target, the verifying TLS context,
// and resolve + connect + handshake under a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include "base/net/http_client.hpp"
#include "base/net/url.hpp"

namespace velmora::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using TcpStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

struct Target {
  bool tls = false;
  std::string host;         // as used for SNI and the certificate check (no brackets)
  bool host_is_ip = false;
  std::uint16_t port = 0;
  std::string host_header;  // host, bracketed when IPv6, ":port" when not the default
  std::string target;       // path and query, "/" when empty
  std::string pool_key;     // scheme "://" host ":" port
};

// http/https (or ws/wss when `websocket`) URLs with a host; nothing otherwise.
std::optional<Target> make_target(std::string_view url_text, bool websocket);

// A client TLS context that verifies peers against OpenSSL's default paths
// (honouring SSL_CERT_FILE) plus `ca_file` when given.
std::expected<std::shared_ptr<ssl::context>, std::string> make_tls_context(const std::string& ca_file);

// make_tls_context, shared: loading the system CA bundle costs tens of
// milliseconds, so clients with the same trust setup (`ca_file`, SSL_CERT_FILE,
// SSL_CERT_DIR, and the size and times of the files they name) get the same
// context while any of them holds it. The result must not be changed: per
// connection settings go on the SSL object.
std::expected<std::shared_ptr<ssl::context>, std::string> shared_tls_context(const std::string& ca_file);

enum class ConnectStage { resolve, connect, tls };
struct ConnectFailure {
  ConnectStage stage;
  error_code ec;
  bool timed_out = false;
};

// An override entry: an address (connected to on the target's port), or an
// address and a port ("127.0.0.1:8443", "[::1]:8443"); nothing when malformed.
std::optional<tcp::endpoint> override_endpoint(std::string_view text, std::uint16_t default_port);

// Resolves (or takes the override addresses) and connects before `deadline`.
asio::awaitable<std::optional<ConnectFailure>> connect_tcp(TcpStream& stream, const Target& target,
                                                           const HostOverrides& overrides, Clock::time_point deadline);

// SNI, host-name (or IP) verification, and the handshake before `deadline`.
asio::awaitable<std::optional<ConnectFailure>> handshake_tls(TlsStream& stream, const Target& target,
                                                             Clock::time_point deadline);

bool is_cancelled(const error_code& ec);
bool is_timeout(const error_code& ec);

}  // namespace velmora::net::detail
