// Finding a creator's current LIVE room: its id, proof that it is live, the
// creator's avatar, and (for a session) the signed push connection.
//
// Sources in order: the LIVE page's page state, the user-room JSON query,
// the signing service's room-id lookup; then the room info query confirms
// the status. The first two and the room info only ever end the lookup with
// "offline"; their other failures make the next source run.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/net/endpoints.hpp"
#include "native/live/live_close.hpp"
#include "native/live/live_http.hpp"
#include "native/live/push_request.hpp"

namespace re2 {
class RE2;
}

namespace velmora::live {

struct ResolvedRoom {
  std::int64_t room_id = 0;  // > 0
  std::string avatar;        // an https URL of 8 to 4096 bytes, or empty
  PushRequest push_request;
};

// Steps 1 to 5 of the lookup (everything but the signing call).
struct LiveRoom {
  std::int64_t room_id = 0;
  std::string avatar;
};

// {4404, "offline"} when any value reads as 4, else whether any reads as 2.
// A value counts when it is a non-negative JSON integer or a string of
// decimal digits (an optional leading "+").
std::expected<bool, LiveClose> room_status_from_values(std::initializer_list<const Json*> values);

// A JSON integer, or a string of decimal digits with an optional sign, that
// fits a signed 64-bit number and is greater than 0.
std::optional<std::int64_t> json_positive_i64(const Json& value);

// The first usable avatar URL of a user object (avatarThumb, avatar_thumb,
// avatarMedium, avatar_medium, avatarLarger, avatar_larger,
// profilePictureUrl; each a string, or the first of its urlList, else of its
// url_list): starts with "https://" and is 8 to 4096 bytes long. Else "".
std::string pick_avatar_url(const Json& user);

// The first <script id="SIGI_STATE"> element; group 1 is its content.
const re2::RE2& sigi_state_regex();
// Group 1 of sigi_state_regex's first match in `html`.
std::optional<std::string_view> page_state_text(std::string_view html);

// The room id, checked live, without signing. Nicks are put into the URLs as
// they stand; "." and ".." are refused where they would be dot segments.
boost::asio::awaitable<std::expected<LiveRoom, LiveClose>> find_live_room(const LiveHttpClient& client,
                                                                         std::string nick,
                                                                         const net::Endpoints& endpoints);

// find_live_room, then the signing call (repeated once at once when it fails
// with "push-url" or "push-origin").
boost::asio::awaitable<std::expected<ResolvedRoom, LiveClose>> resolve_live_room(const LiveHttpClient& client,
                                                                                 std::string nick,
                                                                                 const net::Endpoints& endpoints);

}  // namespace velmora::live
