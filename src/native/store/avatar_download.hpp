// The guarded fetch of a creator's avatar. Addresses come from LIVE data, so
// the fetch must never reach the user's own machine or network:
//
// - https only, no port but 443, no user name or password, a domain name
//   with a dot whose last label is not a reserved one (test, local,
//   invalid, internal, localhost); IP literals are refused;
// - the name is resolved here (IPv4 and IPv6 alike) and every address must
//   pass the address policy, or the host is refused; numeric-looking names
//   such as 0x7f.0.0.1 resolve to an address and are caught there;
// - the connection goes only to the checked addresses, with TLS verified
//   against the host name;
// - at most three redirects, each target checked again from the start;
// - only 2xx answers with a visible-ASCII content-type, a body of at most
//   262,144 bytes (bounded while reading; no content coding is asked for)
//   whose sniffed image type equals the declared one.
//
// The answer is the image or nothing; why a fetch failed is never told.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/net/url.hpp"
#include "native/store/store.hpp"

namespace velmora::store {

struct ResolvedEndpoint {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
};
using ResolveResult = std::expected<std::vector<ResolvedEndpoint>, std::error_code>;

// Blocking name resolution (run on the blocking pool, abandoned at the
// deadline): the endpoints to connect to for (host, port).
using AvatarResolver = std::function<ResolveResult(const std::string& host, std::uint16_t port)>;
// True when a resolved address may be connected to.
using AvatarAddressPolicy = std::function<bool(const boost::asio::ip::address&)>;

struct AvatarDownloadOptions {
  std::size_t max_address_bytes = 4096;
  std::size_t max_redirects = 3;
  // Connection, answer and body of each request.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(8)};
  std::size_t body_limit = 262'144;
  std::uint16_t port = 443;
  AvatarResolver resolver;              // empty: the system resolver (AF_UNSPEC)
  AvatarAddressPolicy address_allowed;  // empty: is_public_avatar_address
  std::string ca_file;                  // extra trusted CA in PEM; empty for none
};

// Public IPv4 outside every reserved range; no IPv6 address passes.
bool is_public_avatar_address(const boost::asio::ip::address& address);

// The checks made on a URL before its host is resolved.
bool is_allowed_avatar_url(net::UrlView url);

// getaddrinfo with AF_UNSPEC: every IPv4 and IPv6 address of the name.
ResolveResult resolve_with_system(const std::string& host, std::uint16_t port);

boost::asio::awaitable<std::optional<AvatarImage>> download_avatar_image(std::string address,
                                                                         AvatarDownloadOptions options = {});

}  // namespace velmora::store
