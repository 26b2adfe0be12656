// The account service proxy: the web client's account calls travel through
// the local server to the maker's account service, and the answers come back
// rewritten for the loopback origin (redirects into the service become local
// addresses; cookies lose Secure and Domain, SameSite=None becomes Lax).
//
// Promises:
// - Only the listed request headers go out, each as its first value byte for
//   byte; the proxy adds Origin, Referer and x-velmora-client, and asks for
//   no content coding.
// - Every method but GET needs the session token in x-velmora-desktop (the
//   web client's), besides the local Origin: no other local process can make
//   it send, or hold a connection on a body.
// - A request body is read whole within `body_limit` before the service is
//   contacted, at the pace the server asks of every body; an answer body is
//   streamed through as it arrives, so a large answer never sits in memory.
// - An HTML answer, served on the local origin, carries the security headers
//   of the web client's own files.
// - At most `max_in_flight` requests wait on the service at once (each until
//   its answer body has passed through); one more is answered as if the
//   service could not be reached, so that requests nobody answers never
//   hold the local server's places. A client that goes cancels its request
//   to the service at once.
// - Every failure is an error answer ({"error": text}); the service's own
//   4xx and 5xx answers pass through.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "native/http_handoff/handoff.hpp"

namespace velmora::net {
class HttpClient;
}

namespace velmora::account {

inline constexpr std::size_t kProxyBodyLimit = 73'400'320;  // 70 MiB
// Only reached when the service codes an answer although asked not to.
inline constexpr std::size_t kDecodedAnswerLimit = 1024ull * 1024 * 1024;
// Far below the local server's places (an eighth of its 512 at most): the
// web client's own requests always find one.
inline constexpr std::size_t kProxyInFlightLimit = 64;

inline constexpr std::string_view kInvalidOriginText = "Invalid origin";
inline constexpr std::string_view kUnauthorizedText = "unauthorized";
inline constexpr std::string_view kBodyTooLargeText = "Żądanie jest zbyt duże.";
inline constexpr std::string_view kUnreachableText = "Aplikacja desktopowa nie może połączyć się z usługą kont.";
inline constexpr std::string_view kInvalidAnswerText = "Nieprawidłowa odpowiedź usługi kont.";
inline constexpr std::string_view kDefaultContentType = "application/json; charset=utf-8";

struct AccountProxy {
  std::string account_base;  // https origin of the service, no trailing slash
  std::string origin;        // the local origin
  std::string session_token;  // what x-velmora-desktop must carry on every method but GET
  std::shared_ptr<net::HttpClient> client;
  std::size_t body_limit = kProxyBodyLimit;
  std::size_t decoded_answer_limit = kDecodedAnswerLimit;
  std::size_t max_in_flight = kProxyInFlightLimit;
  // Requests waiting on the service now; shared by the copies of the proxy.
  std::shared_ptr<std::atomic<std::size_t>> in_flight = std::make_shared<std::atomic<std::size_t>>(0);
};

// The answer to one request under /api; never fails.
boost::asio::awaitable<server::Answer> proxy_account_request(const AccountProxy& proxy, server::Request& request);

// The Location value for the local answer: addresses of the service's own
// origin become local addresses; others come back resolved; text that does
// not resolve comes back unchanged.
std::string rewrite_location(const AccountProxy& proxy, std::string_view location);

// The Set-Cookie value for the local answer, or nothing when the cookie has
// no name=value piece (the header is then dropped).
std::optional<std::string> rewrite_set_cookie(std::string_view value);

}  // namespace velmora::account
