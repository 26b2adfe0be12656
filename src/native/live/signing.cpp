/*
 * Talks to the signing service: finds its base URL (an environment override or the default, which
 * must be https) and asks it to sign a push connection for a room. The response header's cookie is
 * filtered into plain name=value pairs. The protobuf Batch body is decoded, and its cursor and
 * push_server go to build_push_request. The cookie helpers split on ';' and ',' and keep only
 * pairs with an acceptable name and a non-empty value.
 */
#include "native/live/signing.hpp"

#include <cstdlib>
#include <utility>

#include "base/text.hpp"
#include "native/live/live_event.hpp"
#include "platform/process.hpp"

namespace velmora::live {

namespace {

bool is_cookie_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

bool is_visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    // Tab is the only control byte allowed. Every byte above 0x7E fails, and empty text passes.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::expected<net::Url, LiveClose> sign_api_base(std::string_view default_base) {
  std::string text(default_base);
  auto value = platform::environment_value("SIGN_API_URL");
  // A value that is not valid UTF-8 falls back to the default. A valid one that is not an https
  // URL with a host gives "sign-origin" and does not fall back.
  if (value && is_valid_utf8(*value)) text = std::move(*value);
  auto url = net::parse_absolute_url(text);
  if (!url || url->scheme() != "https" || !url->has_authority() || url->host().empty()) {
    return std::unexpected(internal_failure("sign-origin"));
  }
  return std::move(*url);
}

std::optional<std::string> sign_api_url(const net::Url& base, std::string_view path) {
  auto url = net::resolve_url(base, path);
  if (!url) return std::nullopt;
  return std::string(url->buffer());
}

std::optional<std::string> filter_cookie_pairs(std::string_view piece) {
  // The name is not trimmed on its own, so "a =1" is rejected because of the space. The kept pair
  // is the trimmed piece as it stands, value included.
  piece = trim_white_space(piece);
  const auto eq = piece.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view name = piece.substr(0, eq);
  const std::string_view value = piece.substr(eq + 1);
  if (name.empty()) return std::nullopt;
  const std::string lower = ascii_lower(name);
  // Attribute names compare case-insensitively. For example, " Path=/" gives nothing and "sid=abc"
  // gives "sid=abc".
  for (std::string_view attribute : {"path", "domain", "expires", "max-age", "samesite", "priority"}) {
    if (lower == attribute) return std::nullopt;
  }
  for (char c : name) {
    if (!is_cookie_name_char(c)) return std::nullopt;
  }
  if (value.empty()) return std::nullopt;
  return std::string(piece);
}

std::string join_cookie_pairs(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // The loop runs to i == size so that the last piece is filtered too. For example, "a=1; Path=/,
  // b=2" gives "a=1; b=2".
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ';' && text[i] != ',') continue;
    if (auto pair = filter_cookie_pairs(text.substr(start, i - start))) {
      if (!out.empty()) out += "; ";
      out += *pair;
    }
    start = i + 1;
  }
  return out;
}

boost::asio::awaitable<std::expected<PushRequest, LiveClose>> sign_push_connect(const LiveHttpClient& client,
                                                                                std::int64_t room_id,
                                                                                const net::Endpoints& endpoints) {
  auto base = sign_api_base(endpoints.sign_default_base);
  if (!base) co_return std::unexpected(base.error());
  auto connect_url = sign_api_url(*base, "/webcast/rooms/" + std::to_string(room_id) + "/connect");
  if (!connect_url) co_return std::unexpected(internal_failure("sign-url"));
  auto url = net::parse_absolute_url(*connect_url);
  if (!url) co_return std::unexpected(internal_failure("sign-url"));
  net::append_form_pairs(*url, {{"client", endpoints.sign_client},
                           {"user_agent", std::string(kLiveUserAgent)},
                           {"client_enter", "true"},
                           {"platform", "web"}});
  net::HttpRequest request;
  request.url = std::string(url->buffer());
  request.headers.push_back({"Accept", "application/protobuf,application/json"});
  auto send = client.send(with_sign_api_key(std::move(request)));
  auto response = co_await std::move(send);
  if (!response) co_return std::unexpected(internal_failure("sign-request"));
  const int status = response->status();
  // 429 is checked before 404, and both before any other non-200 status.
  if (status == 429) co_return std::unexpected(LiveClose{close_code::kRateLimited, "sign-rate-limit"});
  if (status == 404) co_return std::unexpected(LiveClose{close_code::kOffline, "offline"});
  if (status != 200) co_return std::unexpected(internal_failure("sign-response"));

  // The room id is compared only when the header is present, visible ASCII and a number of at
  // least 1. An unparseable header is ignored.
  if (auto seen = response->header("x-room-id"); seen && is_visible_ascii(*seen)) {
    const auto id = parse_signed_decimal(*seen);
    if (id && *id >= 1 && *id != room_id) co_return std::unexpected(internal_failure("room-changed"));
  }
  const auto set_cookie = response->header("x-set-tt-cookie");
  // A missing cookie fails the call before the body is read.
  if (!set_cookie || !is_visible_ascii(*set_cookie)) co_return std::unexpected(internal_failure("sign-cookie"));
  const std::string cookie = join_cookie_pairs(*set_cookie);
  if (cookie.empty()) co_return std::unexpected(internal_failure("sign-cookie"));

  auto read = read_body_limited(*response, kLiveReplyLimit);
  auto body = co_await std::move(read);
  // The body's own error is passed on unchanged instead of being mapped to a signing reason.
  if (!body) co_return std::unexpected(body.error());
  auto reply = decode_batch(*body);
  if (!reply) co_return std::unexpected(internal_failure("sign-protobuf"));
  // Both fields are required here. build_push_request then checks push_server's scheme, host and
  // user info.
  if (reply->cursor.empty() || reply->push_server.empty()) co_return std::unexpected(internal_failure("sign-cursor"));
  co_return build_push_request(room_id, *reply, cookie, endpoints);
}

}  // namespace velmora::live
