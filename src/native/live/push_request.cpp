/*
 * Builds the handshake request for the push socket from the signing service's reply. It first
 * checks push_server: the host must be allowed, the scheme https or wss, and no user info may be
 * present. It then switches https to wss and writes a query made of fixed browser pairs, the room
 * id, the signed cursor and state, and route_params. The pairs are shuffled and a final
 * version_code is added. The finished URL is parsed again and the cookie is checked before either
 * becomes part of the request.
 */
#include "native/live/push_request.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <unordered_map>
#include <utility>

#include "base/net/url.hpp"
#include "native/live/live_http.hpp"

namespace velmora::live {

namespace {

// This table has its own version_code entry. Since the extra version_code added later is not put
// into the map, the URL carries version_code twice: this value somewhere in the shuffled part and
// 270000 at the end.
constexpr std::pair<std::string_view, std::string_view> kFixedPairs[] = {
    {"version_code", "180800"},
    {"aid", "1988"},
    {"app_language", "en"},
    {"app_name", "tiktok_web"},
    {"browser_platform", "Win32"},
    {"browser_language", "en-US"},
    {"browser_name", "Mozilla"},
    {"browser_version", kLiveUserAgent.substr(8)},
    {"browser_online", "true"},
    {"cookie_enabled", "true"},
    {"tz_name", "Europe/Berlin"},
    {"device_platform", "web"},
    {"identity", "audience"},
    {"live_id", "12"},
    {"webcast_language", "en"},
    {"ws_direct", "0"},
    {"sup_ws_ds_opt", "1"},
    {"update_version_code", "2.0.0"},
    {"did_rule", "3"},
    {"screen_height", "1080"},
    {"screen_width", "1920"},
    {"heartbeat_duration", "0"},
    {"resp_content_type", "protobuf"},
    {"history_comment_count", "6"},
    {"client_enter", "1"},
    {"last_rtt", "132"},
    {"compress", "gzip"},
};


void trace_rejected(const net::Url& url) {
  // This prints only when the variable is set, and then only the scheme and host, never the path
  // or query of the rejected URL.
  if (std::getenv("VELMORA_NATIVE_LIVE_TRACE") == nullptr) return;
  const std::string host = url.host().empty() ? std::string("no-host") : std::string(url.host());
  std::fprintf(stderr, "Rejected TikTok push endpoint: %s %s\n", std::string(url.scheme()).c_str(), host.c_str());
  std::fflush(stderr);
}

}  // namespace

bool is_allowed_push_host(std::string_view host, const net::Endpoints& endpoints) {
  if (host.empty()) return false;
  // For example, with a second domain of "b.example", "x.b.example" passes and "b.example" itself
  // fails. An empty host fails before either test.
  if (net::host_is_domain_or_subdomain(host, endpoints.tiktok_main_domain)) return true;
  return host != endpoints.tiktok_second_domain && net::host_is_domain_or_subdomain(host, endpoints.tiktok_second_domain);
}

std::expected<PushRequest, LiveClose> build_push_request(std::int64_t room_id, const Batch& signed_reply,
                                                         std::string_view cookie, const net::Endpoints& endpoints) {
  auto parsed = net::parse_absolute_url(signed_reply.push_server);
  if (!parsed) return std::unexpected(internal_failure("push-url"));
  net::Url url = std::move(*parsed);
  // IP literals are refused before the name check. The host is compared in its encoded form.
  const bool host_ok = url.has_authority() && !net::host_is_ip_literal(url) &&
                       is_allowed_push_host(std::string_view(url.encoded_host()), endpoints);
  const bool scheme_ok = url.scheme() == "https" || url.scheme() == "wss";
  const bool no_user = url.encoded_user().empty() && !url.has_password();
  if (!host_ok || !scheme_ok || !no_user) {
    trace_rejected(url);
    return std::unexpected(internal_failure("push-origin"));
  }
  if (url.scheme() == "https") {
    try {
      // set_scheme may throw. The failure maps to "push-url" rather than escaping the coroutine
      // chain.
      url.set_scheme("wss");
    } catch (const std::exception&) {
      return std::unexpected(internal_failure("push-url"));
    }
  }

  // Keys collapse in the map, so each later assignment replaces an earlier one. route_params go in
  // last, so they win over the fixed pairs, room_id, internal_ext and cursor.
  std::unordered_map<std::string, std::string> query;
  for (const auto& [key, value] : kFixedPairs) query[std::string(key)] = std::string(value);
  query["room_id"] = std::to_string(room_id);
  query["internal_ext"] = signed_reply.internal_ext;
  query["cursor"] = signed_reply.cursor;
  for (const auto& [key, value] : signed_reply.route_params) query[key] = value;
  net::FormPairs pairs(query.begin(), query.end());
  // The pairs go out in no fixed order, as a browser's hash map would send them.
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::shuffle(pairs.begin(), pairs.end(), rng);
  // This pair is added after the shuffle, so it always ends the query.
  pairs.emplace_back("version_code", "270000");
  net::append_form_pairs(url, pairs);

  PushRequest request;
  request.url = std::string(url.buffer());
  // Parsing the finished buffer again confirms that appending the pairs still gives an absolute
  // URL.
  if (!net::parse_absolute_url(request.url)) return std::unexpected(internal_failure("push-request"));
  request.headers.push_back({"user-agent", std::string(kLiveUserAgent)});
  if (!net::is_valid_header_value(cookie)) return std::unexpected(internal_failure("push-cookie"));
  request.headers.push_back({"cookie", std::string(cookie)});
  return request;
}

}  // namespace velmora::live
