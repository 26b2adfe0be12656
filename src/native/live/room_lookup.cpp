/*
 * Finds a creator's current LIVE room and whether it is live, trying up to three sources for the
 * room id in turn. The first is the SIGI_STATE JSON inside the LIVE page, the second the user-room
 * JSON query, and the third the signing service. A source that fails to build its URL, fetch or
 * parse just lets the next one run. A status of 4 from any JSON source ends the lookup as offline
 * at once, and any failure of the signing service also ends it. A room-info query then adds its
 * status and a fallback avatar. resolve_live_room adds the signed push connection on top.
 */
#include "native/live/room_lookup.hpp"

#include <re2/re2.h>

#include <utility>

#include "base/net/url.hpp"
#include "base/json_fields.hpp"
#include "base/text.hpp"
#include "native/live/live_event.hpp"
#include "native/live/signing.hpp"

namespace velmora::live {

namespace {

constexpr std::uint64_t kStatusLive = 2;
constexpr std::uint64_t kStatusOffline = 4;

LiveClose offline() { return LiveClose{close_code::kOffline, "offline"}; }

// A nick as one path segment: the nick alphabet stays as it is, anything
// else is escaped so it cannot open a query or a new segment.
std::string path_segment(std::string_view text) {
  std::string out;
  // The predicate returns true for bytes that must be escaped, so '/', '?' and '#' cannot change
  // the URL's structure. '.' is kept, so a nick of "." or ".." comes out unchanged; signed_room_id
  // refuses those two where they would form a whole segment.
  append_percent_encoded(out, text, [](unsigned char c) {
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
             c == '-' || c == '~');
  });
  return out;
}

// The path is resolved against the parsed base, and the query is appended only when it is
// non-empty. Any parse or resolve failure gives nothing, and the caller then skips that source.
std::optional<std::string> endpoint_url(std::string_view base, std::string_view path, const net::FormPairs& query = {}) {
  auto parsed = net::parse_absolute_url(base);
  if (!parsed) return std::nullopt;
  auto url = net::resolve_url(*parsed, path);
  if (!url) return std::nullopt;
  if (!query.empty()) net::append_form_pairs(*url, query);
  return std::string(url->buffer());
}

std::optional<Json> parse_json_lenient(std::string_view text) {
  // Whatever failure parse_json_bounded reports is dropped, since callers only need to know
  // whether a value came back.
  auto value = parse_json_bounded(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// GET `url` and its body as JSON within the reply limit; nothing on any failure.
boost::asio::awaitable<std::optional<Json>> fetch_json(const LiveHttpClient& client, std::string url) {
  net::HttpRequest request;
  request.url = std::move(url);
  // Unlike fetch_page_state, this never checks the status. A non-2xx reply whose body parses as
  // JSON is still returned.
  auto send = client.send(std::move(request));
  auto response = co_await std::move(send);
  if (!response) co_return std::nullopt;
  auto read = read_body_limited(*response, kLiveReplyLimit);
  auto body = co_await std::move(read);
  if (!body) co_return std::nullopt;
  co_return parse_json_lenient(*body);
}

// The LIVE page's page state; nothing when any step fails.
boost::asio::awaitable<std::optional<Json>> fetch_page_state(const LiveHttpClient& client, std::string url) {
  net::HttpRequest request;
  request.url = std::move(url);
  request.headers.push_back({"Accept", "text/html,application/xhtml+xml"});
  auto send = client.send(std::move(request));
  auto response = co_await std::move(send);
  // Only 2xx replies count. The body must also be valid UTF-8 before the regex scans it.
  if (!response || response->status() < 200 || response->status() > 299) co_return std::nullopt;
  auto read = read_body_limited(*response, kLivePageLimit);
  auto body = co_await std::move(read);
  if (!body || !is_valid_utf8(*body)) co_return std::nullopt;
  // The view points into `body`, which outlives the parse on the next line.
  auto state = page_state_text(*body);
  if (!state) co_return std::nullopt;
  co_return parse_json_lenient(*state);
}

// The signing service's room id for `nick`: its failures end the lookup.
boost::asio::awaitable<std::expected<std::int64_t, LiveClose>> signed_room_id(const LiveHttpClient& client,
                                                                              const std::string& nick,
                                                                              const net::Endpoints& endpoints) {
  // The base is resolved on every call, so SIGN_API_URL is read again each time.
  auto base = sign_api_base(endpoints.sign_default_base);
  if (!base) co_return std::unexpected(base.error());
  // "." and ".." would be resolved away and send the request, key included, elsewhere.
  if (nick == "." || nick == "..") co_return std::unexpected(internal_failure("room-url"));
  auto url = sign_api_url(*base, "/webcast/anchors/" + path_segment(nick) + "/room_id");
  if (!url) co_return std::unexpected(internal_failure("room-url"));
  net::HttpRequest request;
  request.url = std::move(*url);
  auto send = client.send(with_sign_api_key(std::move(request)));
  auto response = co_await std::move(send);
  if (!response) co_return std::unexpected(internal_failure("room-request"));
  // A 404 means the creator has no room, and a 429 is reported as rate limiting. Any other status
  // that is not 200 is an internal failure.
  switch (response->status()) {
    case 200:
      break;
    case 404:
      co_return std::unexpected(offline());
    case 429:
      co_return std::unexpected(LiveClose{close_code::kRateLimited, "sign-rate-limit"});
    default:
      co_return std::unexpected(internal_failure("room-response"));
  }
  auto read = read_body_limited(*response, kLiveReplyLimit);
  auto body = co_await std::move(read);
  if (!body) co_return std::unexpected(internal_failure("room-json"));
  auto reply = parse_json_lenient(*body);
  if (!reply) co_return std::unexpected(internal_failure("room-json"));
  // The candidates are tried in this order, and the first one json_positive_i64 accepts wins.
  // Zero, negatives and non-numbers are passed over.
  for (const Json* candidate :
       {&json_path(*reply, {"room_id"}), &json_path(*reply, {"data", "room_id"}), &json_path(*reply, {"roomId"})}) {
    if (auto id = json_positive_i64(*candidate)) co_return *id;
  }
  co_return std::unexpected(internal_failure("room-id"));
}

}  // namespace

// Offline is checked across all values before live, so 4 wins regardless of position. For example,
// {2, 4} gives offline, {2, missing} gives true, and an empty list gives false.
std::expected<bool, LiveClose> room_status_from_values(std::initializer_list<const Json*> values) {
  bool live = false;
  for (const Json* value : values) {
    if (json_unsigned_or_digits(*value) == kStatusOffline) return std::unexpected(offline());
  }
  for (const Json* value : values) live = live || json_unsigned_or_digits(*value) == kStatusLive;
  return live;
}

std::optional<std::int64_t> json_positive_i64(const Json& value) {
  auto id = json_signed_or_digits(value);
  if (id && *id > 0) return id;
  return std::nullopt;
}

std::string pick_avatar_url(const Json& user) {
  auto usable = [](const Json& candidate) {
    if (!candidate.is_string()) return false;
    const auto& text = candidate.get_ref<const std::string&>();
    return text.size() >= 8 && text.size() <= 4096 && text.starts_with("https://");
  };
  for (std::string_view key : {"avatarThumb", "avatar_thumb", "avatarMedium", "avatar_medium", "avatarLarger",
                               "avatar_larger", "profilePictureUrl"}) {
    // Key order sets preference. If the first urlList entry is a string but unusable, url_list of
    // the same key is not tried; the search moves on to the next key.
    const Json& value = json_path(user, {key});
    const Json* candidate = nullptr;
    if (value.is_string()) {
      candidate = &value;
    } else if (const Json& list = json_path(value, {"urlList"}); list.is_array() && !list.empty() && list[0].is_string()) {
      candidate = &list[0];
    } else if (const Json& other = json_path(value, {"url_list"});
               other.is_array() && !other.empty() && other[0].is_string()) {
      candidate = &other[0];
    }
    if (candidate != nullptr && usable(*candidate)) return candidate->get<std::string>();
  }
  return {};
}

const re2::RE2& sigi_state_regex() {
  // The regex is compiled once, on first use, with error logging off and a 64 MiB memory cap. The
  // lazy group with (?s) lets the content span lines while stopping at the first closing script
  // tag.
  static const re2::RE2 regex = [] {
    re2::RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(64 << 20);
    return re2::RE2(R"re(<script[^>]+id="SIGI_STATE"[^>]*>(?s:(.*?))</script>)re", options);
  }();
  return regex;
}

std::optional<std::string_view> page_state_text(std::string_view html) {
  re2::StringPiece state;
  // PartialMatch finds the first match anywhere in the page. The returned view is valid only while
  // `html` is.
  if (!re2::RE2::PartialMatch(re2::StringPiece(html.data(), html.size()), sigi_state_regex(), &state)) {
    return std::nullopt;
  }
  return std::string_view(state.data(), state.size());
}

boost::asio::awaitable<std::expected<LiveRoom, LiveClose>> find_live_room(const LiveHttpClient& client,
                                                                         std::string nick,
                                                                         const net::Endpoints& endpoints) {
  std::optional<std::int64_t> room_id;
  std::string avatar;
  bool is_live = false;

  // 1. The LIVE page's page state.
  if (auto url = endpoint_url(endpoints.tiktok_web_base, "/@" + path_segment(nick) + "/live")) {
    auto fetch = fetch_page_state(client, std::move(*url));
    auto state = co_await std::move(fetch);
    if (state) {
      const Json& info = json_path(*state, {"LiveRoom", "liveRoomUserInfo"});
      const Json& user = json_path(info, {"user"});
      // Step 1 sets is_live from this page alone. The avatar is taken only when a room id was
      // found as well.
      auto status = room_status_from_values({&json_path(info, {"liveRoom", "status"}), &json_path(user, {"status"})});
      if (!status) co_return std::unexpected(status.error());
      is_live = *status;
      room_id = json_positive_i64(json_path(user, {"roomId"}));
      // user.roomId is preferred over liveRoom.id.
      if (!room_id) room_id = json_positive_i64(json_path(info, {"liveRoom", "id"}));
      if (room_id) avatar = pick_avatar_url(user);
    }
  }

  // 2. The user-room query.
  if (!room_id) {
    // Step 2 runs only when step 1 gave no id. Its status replaces step 1's is_live, so a live
    // reading from the page can be cleared here.
    auto url = endpoint_url(endpoints.tiktok_web_base, "/api-live/user/room/",
                            {{"uniqueId", nick}, {"sourceType", "54"}, {"version_code", "180800"}, {"aid", "1988"}});
    std::optional<Json> reply;
    if (url) {
      auto fetch = fetch_json(client, std::move(*url));
      reply = co_await std::move(fetch);
    }
    if (reply) {
      const Json& user = json_path(*reply, {"data", "user"});
      auto status =
          room_status_from_values({&json_path(*reply, {"data", "liveRoom", "status"}), &json_path(user, {"status"})});
      if (!status) co_return std::unexpected(status.error());
      is_live = *status;
      room_id = json_positive_i64(json_path(user, {"roomId"}));
      if (room_id) avatar = pick_avatar_url(user);
    }
  }

  // 3. The signing service's room id.
  if (!room_id) {
    auto lookup = signed_room_id(client, nick, endpoints);
    auto id = co_await std::move(lookup);
    // Unlike steps 1 and 2, any failure here ends the whole lookup.
    if (!id) co_return std::unexpected(id.error());
    room_id = *id;
  }

  // 4. Room info.
  auto url = endpoint_url(endpoints.tiktok_webcast_base, "/webcast/room/info/",
                          {{"room_id", std::to_string(*room_id)}, {"aid", "1988"}});
  std::optional<Json> info;
  if (url) {
    auto fetch = fetch_json(client, std::move(*url));
    info = co_await std::move(fetch);
  }
  if (info) {
    // This status can only turn is_live on, never clear it. The owner's avatar fills in only when
    // the earlier steps found none.
    auto status = room_status_from_values({&json_path(*info, {"data", "status"})});
    if (!status) co_return std::unexpected(status.error());
    is_live = is_live || *status;
    if (avatar.empty()) avatar = pick_avatar_url(json_path(*info, {"data", "owner"}));
  }

  // 5. Live check.
  if (!is_live) co_return std::unexpected(internal_failure("room-status-unknown"));
  co_return LiveRoom{*room_id, std::move(avatar)};
}

boost::asio::awaitable<std::expected<ResolvedRoom, LiveClose>> resolve_live_room(const LiveHttpClient& client,
                                                                                 std::string nick,
                                                                                 const net::Endpoints& endpoints) {
  auto find = find_live_room(client, std::move(nick), endpoints);
  auto room = co_await std::move(find);
  if (!room) co_return std::unexpected(room.error());
  auto first = sign_push_connect(client, room->room_id, endpoints);
  auto signed_request = co_await std::move(first);
  // Only these two reasons get one immediate retry. Every other error is returned on the first
  // attempt.
  if (!signed_request && (signed_request.error().reason == "push-url" || signed_request.error().reason == "push-origin")) {
    auto second = sign_push_connect(client, room->room_id, endpoints);
    signed_request = co_await std::move(second);
  }
  if (!signed_request) co_return std::unexpected(signed_request.error());
  co_return ResolvedRoom{room->room_id, std::move(room->avatar), std::move(*signed_request)};
}

}  // namespace velmora::live
