// The one HTTP/HTTPS client of the program.
//
// Promises:
// - TLS is always verified: the system trust store (OpenSSL's default paths,
//   so SSL_CERT_FILE overrides it) or `ca_file`, host-name check, SNI.
// - Redirects are never followed: a 3xx answer comes back as it is.
// - Every request has one total deadline that covers resolving, connecting,
//   the TLS handshake, writing and the whole body (streamed bodies included);
//   an optional connect deadline bounds resolve + connect + handshake alone.
// - Bodies read whole are held to a byte limit checked before each chunk is
//   kept; streamed bodies are handed over chunk by chunk, each piece what
//   had arrived when it was read (at most 256 KiB).
// - No Accept-Encoding is sent unless the request asks for decoding; then the
//   body is decoded (gzip, deflate, br) and the limit applies to decoded bytes.
// - Cancelling the awaiting coroutine (abort, a deadline around the call)
//   stops the request; its connection is closed, never reused.
// - Connections are kept alive and pooled per scheme, host and port; the
//   client is shared through shared_ptr and safe to use from many tasks. A
//   pooled connection the server closed is noticed before reuse; one that
//   fails before any byte of an answer arrived is retried once on a new
//   connection.
// - The client may outlive the runtime that runs it: when the runtime's
//   context shuts down the pool is closed, and later requests fail with
//   client_failed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/net/http_header.hpp"

namespace velmora::net {

inline constexpr std::size_t kDefaultBodyLimit = 8 * 1024 * 1024;

// Host name -> the IP addresses (text) to connect to instead of asking the
// resolver, each optionally with its own port ("10.0.0.1", "10.0.0.1:8443",
// "[::1]:8443"; without one the URL's port is used). Pins a connection to
// checked addresses; tests use it to reach a loopback server under a
// real-looking name.
using HostOverrides = std::map<std::string, std::vector<std::string>>;

struct HttpClientOptions {
  // From the start of a request until its body has been read to the end.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
  // Resolve + connect + TLS handshake; none means only the total deadline.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::size_t default_body_limit = kDefaultBodyLimit;
  // Sent as User-Agent unless the request sets its own; empty sends none.
  std::string user_agent;
  // Extra trusted CA file (PEM) on top of the default paths; empty for none.
  std::string ca_file;
  HostOverrides host_overrides;
  // Idle kept-alive connections per origin, and how long one may idle.
  std::size_t max_idle_per_origin = 4;
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  bool keep_alive = true;
};

struct HttpRequest {
  std::string method = "GET";  // any token, standard or not
  std::string url;             // absolute http or https URL
  std::vector<HttpHeader> headers;
  std::string body;  // sent with Content-Length when not empty (or the method is not GET/HEAD)
  std::optional<std::chrono::milliseconds> timeout;  // replaces the total deadline
  std::optional<std::size_t> body_limit;             // replaces the default limit
  bool decode_body = false;  // send Accept-Encoding: gzip, deflate, br and decode
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<HttpHeader> headers;  // in arrival order
  std::string body;

  // First value of a header (case-insensitive name).
  std::optional<std::string_view> header(std::string_view name) const;
  std::vector<std::string_view> header_values(std::string_view name) const;
};

enum class HttpErrc {
  invalid_request,  // URL not absolute http(s), bad method, header name or value
  resolve_failed,
  connect_failed,
  tls_failed,       // handshake or certificate verification
  send_failed,
  receive_failed,   // the answer's head did not arrive or did not parse
  timeout,          // a deadline passed before the head arrived
  body_failed,      // the body broke off (the deadline mid-body included: see timed_out)
  body_too_large,
  decode_failed,    // unknown Content-Encoding or corrupt compressed body
  cancelled,
  client_failed,    // the TLS machinery could not be set up, or the runtime has stopped
  redirect_failed,  // a redirect policy refused to go on (open_following_redirects)
};

struct HttpError {
  HttpErrc code = HttpErrc::send_failed;
  bool timed_out = false;
  std::string message;
};
std::string_view http_errc_name(HttpErrc code);

// A response whose body is still on the wire. next_chunk() yields the body in
// arrival order and then nothing; the connection goes back to the pool after
// the last chunk. Dropping the stream early closes the connection.
class HttpBodyStream {
 public:
  struct Impl;
  explicit HttpBodyStream(std::unique_ptr<Impl> impl);
  ~HttpBodyStream();
  HttpBodyStream(HttpBodyStream&&) noexcept;
  HttpBodyStream& operator=(HttpBodyStream&&) noexcept;

  int status() const;
  const std::string& reason() const;
  const std::vector<HttpHeader>& headers() const;
  std::optional<std::string_view> header(std::string_view name) const;
  std::vector<std::string_view> header_values(std::string_view name) const;

  // The next piece of the body, or nothing at its end. Errors: body_failed,
  // body_too_large (decoded bodies only), decode_failed, cancelled.
  boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next_chunk();
  // A piece the caller is done with, handed back between next_chunk() calls:
  // later pieces are read into its storage, so a long body held elsewhere
  // for a while is not read into fresh memory each time.
  void reuse_storage(std::string spare);
  // The whole body when it had all arrived with the head (a small answer
  // of known length; the connection is then back in the pool already), at
  // most once and before any next_chunk(); nothing otherwise.
  std::optional<std::string> take_arrived_body();
  // The rest of the body appended to `response.body`, held to `limit` bytes
  // in all (body_too_large as soon as a chunk would pass it).
  boost::asio::awaitable<std::expected<HttpResponse, HttpError>> read_all(HttpResponse response, std::size_t limit);

 private:
  std::unique_ptr<Impl> impl_;
};

class HttpClient {
 public:
  struct Impl;
  // Fails (client_failed) only when the TLS context cannot be built.
  static std::expected<std::shared_ptr<HttpClient>, HttpError> create(boost::asio::any_io_executor ex,
                                                                      HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole body within its limit.
  boost::asio::awaitable<std::expected<HttpResponse, HttpError>> fetch(HttpRequest request);
  // Sends the request and returns once the head has arrived. The raw body
  // that follows is not held to any limit (the caller counts what it keeps);
  // a decoded body is held to the request's limit, or the default one.
  boost::asio::awaitable<std::expected<HttpBodyStream, HttpError>> open(HttpRequest request);

  const HttpClientOptions& options() const;
  // Idle pooled connections (for tests and the benchmark).
  std::size_t idle_connections() const;

  explicit HttpClient(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// Location of a 3xx answer resolved against the URL that was requested;
// nothing when the answer has no usable Location.
std::optional<std::string> redirect_target(const HttpResponse& response, std::string_view request_url);

// Loads the default trust (the system CA bundle, ~80 ms) ahead of the first
// client: while the result is held, clients with that trust share it instead
// of loading it on their own. Null when the trust cannot be loaded.
std::shared_ptr<const void> preload_default_tls_trust();

// Root certificates (DER) every later TLS client trusts beside OpenSSL's
// default paths: what the system trusts where OpenSSL cannot read it. Call at
// start, before the first client; a certificate OpenSSL refuses is skipped.
void add_trusted_roots(const std::vector<std::string>& der_certificates);

// Header values a request may carry: no CR, LF or NUL (and no other control
// byte except tab). Names must be HTTP tokens.
bool is_valid_header_value(std::string_view value);
bool is_http_token(std::string_view name);

}  // namespace velmora::net
