#include "capture/capture_target.hpp"

#include <optional>

#include "base/net/url.hpp"

namespace velmora::capture {

namespace {

// The effective port counted as browsers do: a default port is no port, and
// no port never equals a fixture's port.
bool has_explicit_port(const net::Url& url, std::uint16_t port) {
  return url.has_port() && !url.port().empty() && url.port_number() == port && port != 0;
}

bool is_fixture_address(const net::Url& url, std::string_view scheme, std::uint16_t port) {
  return url.scheme() == scheme && url.encoded_host() == "127.0.0.1" && has_explicit_port(url, port);
}

std::string_view without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

std::string capture_target_url(const CaptureTarget& target, const net::Endpoints& endpoints) {
  if (const auto* live = std::get_if<LiveTarget>(&target)) {
    std::string base = endpoints.tiktok_web_base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/@" + live->nick + "/live";
  }
  return "http://127.0.0.1:" + std::to_string(std::get<FixtureTarget>(target).port) + "/";
}

bool capture_navigation_allowed(const CaptureTarget& target, std::string_view url, const net::Endpoints& endpoints) {
  // about:blank is the window's starting page and is allowed before any parsing.
  if (url == "about:blank") return true;
  const std::optional<net::Url> parsed = net::parse_absolute_url(url);
  if (!parsed) return false;
  if (const auto* fixture = std::get_if<FixtureTarget>(&target)) {
    return is_fixture_address(*parsed, "http", fixture->port);
  }
  return parsed->scheme() == "https" && parsed->has_authority() &&
         net::host_is_domain_or_subdomain(parsed->encoded_host(), endpoints.tiktok_main_domain);
}

bool is_live_socket(const CaptureTarget& target, std::string_view url, const net::Endpoints& endpoints) {
  const std::optional<net::Url> parsed = net::parse_absolute_url(url);
  if (!parsed) return false;
  const std::string_view path = without_trailing_slashes(parsed->encoded_path());
  if (const auto* fixture = std::get_if<FixtureTarget>(&target)) {
    return is_fixture_address(*parsed, "ws", fixture->port) && path == "/webcast/im/push";
  }
  if (parsed->scheme() != "wss" || !parsed->has_authority()) return false;
  const std::string_view host = parsed->encoded_host();
  if (!net::host_is_domain_or_subdomain(host, endpoints.tiktok_main_domain) &&
      !net::host_is_domain_or_subdomain(host, endpoints.tiktok_second_domain)) {
    return false;
  }
  // The push path is a prefix match, so "/webcast/im/push/v2" also counts; the reuse path must
  // match exactly once trailing slashes are gone.
  return path.starts_with("/webcast/im/push") || path == "/webcast/im/ws_proxy/ws_reuse_supplement";
}

}  // namespace velmora::capture
