/*
 * Sets up the LIVE HTTP client and the helpers around its requests: send hands each request to
 * open_following_redirects, which asks live_redirect_policy at every redirect, and
 * read_body_limited maps read failures to LiveClose reasons.
 */
#include "native/live/live_http.hpp"

#include <cstdlib>
#include <utility>

#include "base/net/url.hpp"
#include "base/text.hpp"
#include "platform/process.hpp"

namespace velmora::live {

boost::asio::awaitable<std::expected<net::HttpBodyStream, net::HttpError>> LiveHttpClient::send(net::HttpRequest request) const {
  auto op = net::open_following_redirects(*http_, std::move(request), live_redirect_policy);
  co_return co_await std::move(op);
}

std::expected<LiveHttpClient, net::HttpError> build_live_http_client(boost::asio::any_io_executor ex,
                                                                LiveHttpOptions options) {
  net::HttpClientOptions http;
  http.total_timeout = options.total_timeout;
  http.user_agent = std::string(kLiveUserAgent);
  http.ca_file = std::move(options.ca_file);
  http.host_overrides = std::move(options.host_overrides);
  http.default_body_limit = kLiveReplyLimit;
  auto client = net::HttpClient::create(std::move(ex), std::move(http));
  if (!client) return std::unexpected(client.error());
  return LiveHttpClient(std::move(*client));
}

net::RedirectDecision live_redirect_policy(const net::RedirectAttempt& attempt) {
  // The count is checked before the origin, so a fourth redirect fails even when it stays on the
  // same origin.
  if (attempt.chain.size() >= 4) return {net::RedirectAction::fail, "too many redirects"};
  // An empty chain gives no origin to compare with, so the 3xx answer goes back to the caller.
  if (attempt.chain.empty()) return {net::RedirectAction::stop, {}};
  auto next = net::parse_absolute_url(attempt.next_url);
  auto first = net::parse_absolute_url(attempt.chain.front());
  // Each hop is compared with the first URL, not the previous one; a URL that does not parse on
  // either side stops instead of following.
  if (next && first && net::same_origin(*next, *first)) return {net::RedirectAction::follow, {}};
  return {net::RedirectAction::stop, {}};
}

boost::asio::awaitable<std::expected<std::string, LiveClose>> read_body_limited(net::HttpBodyStream& response,
                                                                               std::size_t limit) {
  auto op = response.read_all(net::HttpResponse{}, limit);
  auto read = co_await std::move(op);
  if (!read) {
    // Only body_too_large is told apart; a body that breaks off and a deadline passed while
    // reading both come out as http-body.
    const char* reason = read.error().code == net::HttpErrc::body_too_large ? "http-size" : "http-body";
    co_return std::unexpected(LiveClose{close_code::kInternal, reason});
  }
  co_return std::move(read->body);
}

net::HttpRequest with_sign_api_key(net::HttpRequest request) {
  auto key = platform::environment_value("SIGN_API_KEY");
  // An unset, empty or non-UTF-8 value sends the request without the header rather than failing
  // it.
  if (key && !key->empty() && is_valid_utf8(*key)) request.headers.push_back({"x-api-key", std::move(*key)});
  return request;
}

}  // namespace velmora::live
