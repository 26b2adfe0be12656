// The handshake request of TikTok's Webcast push socket, made from the
// signing service's reply.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/endpoints.hpp"
#include "base/net/http_client.hpp"
#include "native/live/live_close.hpp"
#include "native/live/push_frame.hpp"

namespace velmora::live {

// A wss URL and the headers sent with the upgrade (user-agent, cookie). The
// URL carries the signed cursor and state, the cookie the signed session:
// neither is ever written anywhere.
struct PushRequest {
  std::string url;
  std::vector<net::HttpHeader> headers;
};

// The main domain itself, any subdomain of it, and any subdomain (not the
// domain itself) of the second domain. Host names compare exactly.
bool is_allowed_push_host(std::string_view host, const net::Endpoints& endpoints);

// Checks push_server (an allowed host, https or wss, no user name or
// password), switches https to wss, and appends the browser query pairs, the
// room id, the signed cursor and state and the service's route_params (which
// override any of them), then version_code=270000 last. The order of the
// other pairs is random per call. Failures: {1011, "push-url" | "push-origin"
// | "push-request" | "push-cookie"}. A rejected endpoint is named (scheme and
// host only) on standard error when VELMORA_NATIVE_LIVE_TRACE is set.
std::expected<PushRequest, LiveClose> build_push_request(std::int64_t room_id, const Batch& signed_reply,
                                                         std::string_view cookie, const net::Endpoints& endpoints);

}  // namespace velmora::live
