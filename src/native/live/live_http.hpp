// The HTTP client of the LIVE part: every request of the room lookup, the
// signing service and the live-status lookup goes through one of these.
//
// Built once per user (a LIVE session, one live-status lookup) on the shared
// HttpClient: the fixed browser user agent, one 10 s deadline per request
// from its start until its body has been read (redirects included), the
// redirect rule below, no cookie store. Copies share one connection pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/net/http_client.hpp"
#include "base/net/redirects.hpp"
#include "native/live/live_close.hpp"

namespace velmora::live {

inline constexpr std::string_view kLiveUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36";

inline constexpr std::size_t kLivePageLimit = 12u * 1024u * 1024u;  // the LIVE page
inline constexpr std::size_t kLiveReplyLimit = 8u * 1024u * 1024u;  // signing replies and JSON queries

struct LiveHttpOptions {
  std::chrono::milliseconds total_timeout{std::chrono::seconds(10)};
  // Extra trusted CA (PEM file) and pinned addresses, for tests.
  std::string ca_file;
  net::HostOverrides host_overrides;
};

class LiveHttpClient {
 public:
  LiveHttpClient() = default;
  explicit LiveHttpClient(std::shared_ptr<net::HttpClient> http) : http_(std::move(http)) {}

  // Sends the request under live_redirect_policy. Send errors (connection,
  // TLS, the deadline, "too many redirects", a bad header value) are errors;
  // any status is a response.
  boost::asio::awaitable<std::expected<net::HttpBodyStream, net::HttpError>> send(net::HttpRequest request) const;

  net::HttpClient& http() const { return *http_; }
  explicit operator bool() const { return http_ != nullptr; }

 private:
  std::shared_ptr<net::HttpClient> http_;
};

// Fails only when the TLS or HTTP machinery cannot be set up.
std::expected<LiveHttpClient, net::HttpError> build_live_http_client(boost::asio::any_io_executor ex,
                                                                LiveHttpOptions options = {});

// At most three redirects, each back to the initial request's origin; a
// redirect elsewhere hands the 3xx answer to the caller.
net::RedirectDecision live_redirect_policy(const net::RedirectAttempt& attempt);

// The body within `limit` bytes: {1011, "http-size"} as soon as a chunk
// would pass it (nothing of the body is kept), {1011, "http-body"} when the
// body breaks off or the request's deadline passes while it is read.
boost::asio::awaitable<std::expected<std::string, LiveClose>> read_body_limited(net::HttpBodyStream& response,
                                                                               std::size_t limit);

// Adds x-api-key when SIGN_API_KEY (read at every call) holds a non-empty
// UTF-8 value, exactly as given. A value that is not a valid header value
// makes the request fail when it is sent.
net::HttpRequest with_sign_api_key(net::HttpRequest request);

}  // namespace velmora::live
