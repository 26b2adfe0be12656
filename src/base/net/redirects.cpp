/*
 * Opens a request one hop at a time through HttpClient::open until an answer is not a redirect or
 * the policy stops or fails it. One deadline is fixed before the first hop, and each hop gets only
 * the time still left. The chain records every URL requested, and the policy sees it with each
 * redirect target. Between hops the request itself is rewritten: method and body for 303 or a
 * redirected POST, credential headers when the origin changes, and then the URL.
 */
#include "base/net/redirects.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "base/net/url.hpp"
#include "base/text.hpp"

namespace velmora::net {

namespace {

bool is_credential_header(std::string_view name) {
  return ascii_iequals(name, "authorization") || ascii_iequals(name, "cookie") ||
         ascii_iequals(name, "proxy-authorization");
}

// A URL on either side that fails to parse counts as crossing, so credentials are dropped whenever
// the origin cannot be judged.
bool crosses_origin(std::string_view from, std::string_view to) {
  auto a = parse_absolute_url(from);
  auto b = parse_absolute_url(to);
  return !a || !b || !same_origin(*a, *b);
}

}  // namespace

boost::asio::awaitable<std::expected<HttpBodyStream, HttpError>> open_following_redirects(HttpClient& client,
                                                                                         HttpRequest request,
                                                                                         RedirectPolicy policy) {
  using Clock = std::chrono::steady_clock;
  // The deadline is taken once, so later hops share what the earlier ones left rather than each
  // getting a fresh time-out.
  const auto deadline = Clock::now() + request.timeout.value_or(client.options().total_timeout);
  std::vector<std::string> chain;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Time is counted in whole milliseconds, so under 1 ms left counts as passed and no hop is
    // opened with a zero time-out.
    if (left.count() <= 0) co_return std::unexpected(HttpError{HttpErrc::timeout, true, "deadline passed between redirects"});
    request.timeout = left;
    // The URL is pushed before the hop opens, so the policy sees it as the last entry, the one
    // that answered.
    chain.push_back(request.url);
    // The hop gets a copy because `request` is edited below for the next hop.
    HttpRequest hop = request;
    auto op = client.open(std::move(hop));
    auto opened = co_await std::move(op);
    if (!opened) co_return std::unexpected(opened.error());
    const int status = opened->status();
    if (status < 300 || status > 399) co_return std::move(*opened);
    HttpResponse head;
    head.status = status;
    head.headers = opened->headers();
    const std::optional<std::string> next = redirect_target(head, request.url);
    if (!next) co_return std::move(*opened);
    // With no policy the default decision is stop, so the 3xx answer comes back as it is.
    const RedirectDecision decision = policy ? policy(RedirectAttempt{*next, chain}) : RedirectDecision{};
    if (decision.action == RedirectAction::stop) co_return std::move(*opened);
    if (decision.action == RedirectAction::fail) {
      co_return std::unexpected(HttpError{HttpErrc::redirect_failed, false, decision.error});
    }
    // The redirect's own body is not wanted: dropping the stream closes its connection.
    if (status == 303 || ((status == 301 || status == 302) && ascii_iequals(request.method, "POST"))) {
      // HEAD keeps its method. 307 and 308, and 301 or 302 after anything but POST, keep the
      // method, body and content headers.
      if (!ascii_iequals(request.method, "HEAD")) request.method = "GET";
      request.body.clear();
      std::erase_if(request.headers, [](const HttpHeader& h) {
        return ascii_iequals(h.name, "content-type") || ascii_iequals(h.name, "content-length");
      });
    }
    // This compares the URL that redirected with the target before the URL is replaced. Once
    // stripped, credentials stay stripped for every later hop.
    if (crosses_origin(request.url, *next)) {
      std::erase_if(request.headers, [](const HttpHeader& h) { return is_credential_header(h.name); });
    }
    request.url = *next;
  }
}

}  // namespace velmora::net
