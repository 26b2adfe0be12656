// Which account an overlay request acts for.
//
// App requests carry the account service's session cookie; public requests
// (overlay pages in OBS) act for the account resolved last. A resolution is
// trusted for the service's session lifetime (60 s) without asking the
// account service again. An account seen for the first time has its overlay
// settings and up to 30 sounds imported from the account service in one
// transaction, all downloads done before anything is written; only a request
// of a page of the local origin may do that.
//
// No lock that other requests need is held while the account service is
// asked: requests with the same cookie share one look-up, at most
// `session_lookups` other cookies are looked up at once (the cookie public
// requests act for always may be), and only imports wait for each other. A
// failed look-up of another cookie leaves the account public requests act
// for as it is; a refusal of that account's own cookie ends it. The
// database lock is taken only around the row check and the import's write.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "native/overlay/overlay_service.hpp"

namespace velmora::net {
class HttpClient;
}

namespace velmora::overlay {

inline constexpr std::string_view kSignInText = "Sign in to your Velmora account in the app.";
inline constexpr std::string_view kOpenAppText = "Open Velmora and sign in";

// True when an item of the header, split at ";" and trimmed, begins with "velq_session=".
bool has_session_cookie(std::string_view cookie_header);

// `user.id` of a session reply: a string as it is, an unsigned integer in decimal.
std::optional<std::string> account_user_id(const Json& reply);

// One GET of base + path with the cookie: 503 without an answer or with a
// body that is over `limit` or not JSON, 403 for a status outside 200..299.
boost::asio::awaitable<std::expected<Json, OverlayError>> get_account_json(std::shared_ptr<net::HttpClient> client,
                                                                           std::string url, std::string cookie,
                                                                           std::size_t limit);

// "SELECT 1 FROM obs_overlays WHERE user_id=?1" has a row.
std::expected<bool, OverlayError> overlay_row_exists(OverlayDb& db, std::string_view user_id);

// Requests waiting on the look-up of `cookie` under way (0: none), and the
// look-ups under way in all.
std::size_t session_lookup_waiters(OverlayService& service, std::string_view cookie);
std::size_t session_lookups_running(OverlayService& service);

// The session step: the user id, or the error to answer with. `cookie` is
// the request's cookie header when it is plain text; `local_page` whether the
// request comes from a page of the local origin, which alone may create the
// row of an account that has none (others get 403 "Invalid origin").
boost::asio::awaitable<std::expected<std::string, OverlayError>> resolve_overlay_session(
    std::optional<std::string> cookie, std::shared_ptr<OverlayService> service, std::shared_ptr<net::HttpClient> client,
    bool is_public, bool local_page = false);

}  // namespace velmora::overlay
