// Following redirects on top of HttpClient, which never follows them itself.
//
// The caller's policy sees every 3xx answer that has a usable Location and
// decides: follow it, stop (the 3xx answer goes back to the caller as it is),
// or fail the request. One total deadline (the request's own time-out, else
// the client's) covers every hop and the body of the last one. 303 (and 301
// or 302 after a POST) turns the request into a body-less GET; credentials
// (Authorization, Cookie, Proxy-Authorization) are not carried to another
// origin.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/net/http_client.hpp"

namespace velmora::net {

enum class RedirectAction { follow, stop, fail };

struct RedirectDecision {
  RedirectAction action = RedirectAction::stop;
  std::string error;  // fail: the error text of the request
};

// One redirect answer: where it points, and every URL requested so far in
// this chain (the initial request's first, the one that answered last).
struct RedirectAttempt {
  std::string_view next_url;
  std::span<const std::string> chain;
};

using RedirectPolicy = std::function<RedirectDecision(const RedirectAttempt&)>;

// Like HttpClient::open, with redirects handled by `policy`. A refused
// redirect fails with HttpErrc::redirect_failed and the policy's text.
boost::asio::awaitable<std::expected<HttpBodyStream, HttpError>> open_following_redirects(HttpClient& client,
                                                                                         HttpRequest request,
                                                                                         RedirectPolicy policy);

}  // namespace velmora::net
