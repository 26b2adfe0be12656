// The outside signing service: its base address, the room-id lookup's URL,
// the signed push connection and the cleaning of the cookie it returns.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/net/endpoints.hpp"
#include "base/net/url.hpp"
#include "native/live/live_close.hpp"
#include "native/live/live_http.hpp"
#include "native/live/push_request.hpp"

namespace velmora::live {

// SIGN_API_URL when set and valid UTF-8 (used exactly, an empty value
// included), else `default_base`; it must parse as an https URL with a host,
// else {1011, "sign-origin"} (no fallback to the default). Read at every call.
std::expected<net::Url, LiveClose> sign_api_base(std::string_view default_base);

// `path` (absolute) against the base: the base's own path and query go.
std::optional<std::string> sign_api_url(const net::Url& base, std::string_view path);

// One "name=value" piece of a cookie text when it is a usable pair: not an
// attribute (path, domain, expires, max-age, samesite, priority), a name of
// ASCII letters, digits, "_" and "-", and a non-empty value.
std::optional<std::string> filter_cookie_pairs(std::string_view piece);
// The usable pairs of a whole cookie text (split at ";" and ","), joined by "; ".
std::string join_cookie_pairs(std::string_view text);

// True when every byte is a tab or lies in 0x20..0x7E.
bool is_visible_ascii(std::string_view text);

// Asks the signing service for the push connection of `room_id` and turns
// its reply into the push socket request.
boost::asio::awaitable<std::expected<PushRequest, LiveClose>> sign_push_connect(const LiveHttpClient& client,
                                                                                std::int64_t room_id,
                                                                                const net::Endpoints& endpoints);

}  // namespace velmora::live
