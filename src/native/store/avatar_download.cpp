/*
 * Downloads a creator's avatar over HTTPS, refusing any URL, resolved address or answer that
 * breaks the rules. download_avatar_image parses the address and loops over requests made by
 * fetch_checked, which checks the URL, resolves the host off the event loop, checks every address
 * and pins the client to them. A redirect's target re-enters the same loop and is checked from the
 * start, and only a 2xx whose sniffed image type equals its declared content-type yields an image.
 */
#include "native/store/avatar_download.hpp"

#include <array>
#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/url/host_type.hpp>

#include "base/async/runtime.hpp"
#include "base/net/http_client.hpp"
#include "base/text.hpp"
#include "native/store/avatars.hpp"
#include "platform/resolve.hpp"

namespace velmora::store {

namespace {

namespace ip = boost::asio::ip;

// A refused IPv4 block: base is its network address and prefix the count of leading bits compared.
struct Range {
  std::uint32_t base;
  int prefix;
};

// Packs four octets big-endian with a first, so v4(10, 0, 0, 0) is 0x0A000000.
constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

// Each base has no bits set below its prefix, which the masked comparison in
// is_public_avatar_address relies on.
constexpr std::array kRefusedV4 = {
    Range{v4(0, 0, 0, 0), 8},       Range{v4(10, 0, 0, 0), 8},     Range{v4(100, 64, 0, 0), 10},
    Range{v4(127, 0, 0, 0), 8},     Range{v4(169, 254, 0, 0), 16}, Range{v4(172, 16, 0, 0), 12},
    Range{v4(192, 0, 0, 0), 16},    Range{v4(192, 88, 99, 0), 24}, Range{v4(192, 168, 0, 0), 16},
    Range{v4(198, 18, 0, 0), 15},   Range{v4(198, 51, 100, 0), 24}, Range{v4(203, 0, 113, 0), 24},
    Range{v4(224, 0, 0, 0), 3},
};

constexpr std::array<std::string_view, 5> kReservedLabels = {"test", "local", "invalid", "internal", "localhost"};

// Bytes 32 to 126 and tab.
bool is_visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    // Refuses CR, LF, other control bytes and every byte above 0x7E, so a header value holding
    // them stops the download.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string endpoint_text(const ResolvedEndpoint& e) {
  const std::string address = e.address.to_string();
  // IPv6 addresses are bracketed so the port after the last colon stays unambiguous; this text is
  // what host_overrides receives.
  return (e.address.is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(e.port);
}

// The part of a content-type before its first ";", trimmed and lower-cased.
std::string declared_type(std::string_view value) {
  // For " image/PNG ; charset=x" this keeps " image/PNG ", trims it and yields "image/png".
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return ascii_lower(value);
}

// One request of the chain: its answer, or nothing when any rule refused it.
boost::asio::awaitable<std::optional<net::HttpResponse>> fetch_checked(const net::Url& url, const AvatarDownloadOptions& o) {
  // The URL checks run on every hop, redirects included, before any lookup.
  if (!is_allowed_avatar_url(url)) co_return std::nullopt;
  // The name as the client will look it up and verify it.
  const std::string host = ascii_lower(url.host());

  // The lookup blocks, so it runs on the blocking pool; the job holds its own copies of resolver,
  // host and port because an abandoned job may still run after this coroutine has moved on.
  AvatarResolver resolver = o.resolver ? o.resolver : AvatarResolver(resolve_with_system);
  auto job = [resolver, host, port = o.port] { return resolver(host, port); };
  ResolveResult resolved = co_await on_blocking_pool_abandonable(std::move(job));
  if (!resolved || resolved->empty()) co_return std::nullopt;

  std::vector<std::string> pinned;
  for (const ResolvedEndpoint& e : *resolved) {
    const bool allowed = o.address_allowed ? o.address_allowed(e.address) : is_public_avatar_address(e.address);
    // One refused address refuses the whole host, not just that endpoint.
    if (!allowed) co_return std::nullopt;
    pinned.push_back(endpoint_text(e));
  }

  net::HttpClientOptions client_options;
  client_options.total_timeout = o.request_timeout;
  client_options.ca_file = o.ca_file;
  // The client connects to the pinned endpoints for this name instead of resolving it again, while
  // TLS is still checked against the name.
  client_options.host_overrides = {{host, std::move(pinned)}};
  // No connection is kept or pooled, so each hop opens a fresh connection to the addresses it has
  // just checked.
  client_options.keep_alive = false;
  client_options.max_idle_per_origin = 0;
  auto executor = co_await boost::asio::this_coro::executor;
  auto client = net::HttpClient::create(executor, std::move(client_options));
  if (!client) co_return std::nullopt;

  net::HttpRequest request;
  request.url = std::string(url.buffer());
  request.body_limit = o.body_limit;
  auto op = (*client)->fetch(std::move(request));
  auto response = co_await std::move(op);
  if (!response) co_return std::nullopt;
  co_return std::move(*response);
}

}  // namespace

bool is_public_avatar_address(const ip::address& address) {
  // Every IPv6 address is refused, IPv4-mapped ones included.
  if (!address.is_v4()) return false;
  const std::uint32_t value = address.to_v4().to_uint();
  for (const Range& r : kRefusedV4) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - r.prefix);
    if ((value & mask) == r.base) return false;
  }
  return true;
}

bool is_allowed_avatar_url(net::UrlView url) {
  // Only a registered name passes; IPv4 and IPv6 literals fail here.
  if (url.host_type() != boost::urls::host_type::name) return false;
  if (url.scheme() != "https") return false;
  // A port of 443 was dropped when the URL was normalised.
  if (url.has_port()) return false;
  if (url.has_userinfo()) return false;
  const std::string host = ascii_lower(url.host());
  const auto dot = host.rfind('.');
  // A name without any dot, a single label, is refused.
  if (dot == std::string::npos) return false;
  const std::string_view last = std::string_view(host).substr(dot + 1);
  for (std::string_view reserved : kReservedLabels) {
    if (last == reserved) return false;
  }
  return true;
}

ResolveResult resolve_with_system(const std::string& host, std::uint16_t port) {
  // Each resolved address gets the requested port; a resolver error is passed on unchanged.
  auto addresses = platform::resolve_host(host);
  if (!addresses) return std::unexpected(addresses.error());
  std::vector<ResolvedEndpoint> out;
  for (const auto& address : *addresses) out.push_back({address, port});
  return out;
}

boost::asio::awaitable<std::optional<AvatarImage>> download_avatar_image(std::string address,
                                                                         AvatarDownloadOptions options) {
  if (address.size() > options.max_address_bytes) co_return std::nullopt;
  auto current = net::parse_absolute_url(address);
  if (!current) co_return std::nullopt;

  // With max_redirects 3 the loop makes at most four requests, so three redirects can be followed.
  for (std::size_t request = 0; request <= options.max_redirects; ++request) {
    auto op = fetch_checked(*current, options);
    auto response = co_await std::move(op);
    if (!response) co_return std::nullopt;

    if (response->status >= 300 && response->status <= 399) {
      auto location = response->header("location");
      // The Location value must be visible ASCII before it is resolved against the current URL, so
      // a relative target keeps the current host.
      if (!location || !is_visible_ascii(*location)) co_return std::nullopt;
      auto next = net::resolve_url(*current, *location);
      if (!next) co_return std::nullopt;
      current = std::move(*next);
      continue;
    }
    // Anything outside 2xx and 3xx, such as 1xx or 4xx, yields nothing.
    if (response->status < 200 || response->status > 299) co_return std::nullopt;

    auto content_type = response->header("content-type");
    if (!content_type || !is_visible_ascii(*content_type)) co_return std::nullopt;
    const std::string declared = declared_type(*content_type);
    auto sniffed = sniff_image_type(response->body);
    // The declared type must equal the sniffed one exactly; sniff_image_type also enforces the
    // size bounds.
    if (!sniffed || *sniffed != declared) co_return std::nullopt;
    co_return AvatarImage{declared, std::move(response->body)};
  }
  // A redirect answered the last allowed request.
  co_return std::nullopt;
}

}  // namespace velmora::store
