// What a capture window opens, and which addresses and sockets belong to it.
// Pure rules over parsed URLs; the TikTok host and domains come from the
// endpoints record, so the same rules hold against loopback peers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/net/endpoints.hpp"

namespace velmora::capture {

// The creator's LIVE page on the service's web host.
struct LiveTarget {
  std::string nick;  // normalised, without "@"
  friend bool operator==(const LiveTarget&, const LiveTarget&) = default;
};

// The lab's fixture server on 127.0.0.1.
struct FixtureTarget {
  std::uint16_t port = 0;
  friend bool operator==(const FixtureTarget&, const FixtureTarget&) = default;
};

using CaptureTarget = std::variant<LiveTarget, FixtureTarget>;

// <web base>/@<nick>/live, or http://127.0.0.1:<port>/.
std::string capture_target_url(const CaptureTarget& target, const net::Endpoints& endpoints);

// The capture window's navigation filter: about:blank; for a fixture only
// http on 127.0.0.1 and its port; for LIVE only https on the main domain or a
// subdomain of it (any port, any path).
bool capture_navigation_allowed(const CaptureTarget& target, std::string_view url, const net::Endpoints& endpoints);

// Whether a WebSocket the page opened is its LIVE push socket: for a fixture,
// ws on 127.0.0.1, its port and the path /webcast/im/push; for LIVE, wss on
// the main or second domain (or a subdomain of either) with a path that
// starts with /webcast/im/push or is /webcast/im/ws_proxy/ws_reuse_supplement.
// Trailing "/" of the path do not count.
bool is_live_socket(const CaptureTarget& target, std::string_view url, const net::Endpoints& endpoints);

}  // namespace velmora::capture
