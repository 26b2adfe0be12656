// URL rules shared by every outgoing request and every check of an address.
//
// Parsing is Boost.URL's; on top of it sit the browser-style rules the program
// relies on: the scheme and host compare in lower case, a port equal to the
// scheme's default counts as no port, dot segments are removed, and query pairs
// use strict application/x-www-form-urlencoded text. serialize_https_url is the
// browsers' own parser for addresses that a web page hands over as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace velmora::net {

using Url = boost::urls::url;
using UrlView = boost::urls::url_view;

// An absolute URL in the normalised form below, or nothing when `text` is not
// an absolute URL (relative references, bad escapes, spaces and the like).
std::optional<Url> parse_absolute_url(std::string_view text);

// `reference` (absolute, absolute-path or relative) resolved against `base`,
// normalised; nothing when the reference does not parse.
std::optional<Url> resolve_url(UrlView base, std::string_view reference);

// RFC 3986 section 5.2.4 on an absolute path ("/..."), with "%2e" in any
// case read as a dot the way browsers do; ".." never climbs above the root.
// Other text comes back unchanged.
std::string remove_dot_segments(std::string_view path);

// Lower-cases the scheme and a name host, drops a port equal to the scheme's
// default, removes dot segments and gives an empty path of an http(s)/ws(s)
// URL the path "/".
void normalize_web_url(Url& url);

// 80 for http and ws, 443 for https and wss, nothing for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The tuple browsers compare: lower-case scheme and host, and the effective port.
struct UrlOrigin {
  std::string scheme;
  std::string host;  // lower case; IPv6 hosts keep their brackets
  std::uint16_t port = 0;
  friend bool operator==(const UrlOrigin&, const UrlOrigin&) = default;
};

// Only http, https, ws and wss URLs with a host have an origin.
std::optional<UrlOrigin> url_origin(UrlView url);
// True when both have an origin and the origins are equal.
bool same_origin(UrlView a, UrlView b);

// True when `host` equals `domain` or ends with "." + `domain` (exact bytes;
// callers pass lower-case parsed hosts). An empty domain matches nothing.
bool host_is_domain_or_subdomain(std::string_view host, std::string_view domain);

// True when the URL's host is an IPv4 or IPv6 literal rather than a name.
bool host_is_ip_literal(UrlView url);

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" stay,
// space becomes "+", every other byte becomes %XX (upper-case hex).
std::string form_urlencode(std::string_view text);
// The inverse: "+" is a space, %XX its byte. Nothing when an escape is
// malformed or the result is not valid UTF-8.
std::optional<std::string> form_urldecode(std::string_view text);

using FormPairs = std::vector<std::pair<std::string, std::string>>;
// "k=v&k2=v2", each side encoded with form_urlencode.
std::string encode_form_pairs(const FormPairs& pairs);
// Splits at "&" (empty pieces skipped) and at the first "=" of each piece (a
// piece without "=" has an empty value); nothing when any part fails to decode.
std::optional<FormPairs> decode_form_pairs(std::string_view text);
// Browser-style decoding of form text, which never fails: "+" is a space,
// a valid %XX its byte, a malformed escape stays as it is, and byte
// sequences that are not UTF-8 become U+FFFD.
std::string form_urldecode_lenient(std::string_view text);
// The same split as decode_form_pairs with lenient decoding of each side.
FormPairs decode_form_pairs_lenient(std::string_view text);
// Appends encoded pairs after the URL's existing query (which stays first).
void append_form_pairs(Url& url, const FormPairs& pairs);

// The address a browser makes of `input` when it parses as an "https:" URL:
// lower-case host, default port dropped, "/" for an empty path, a backslash read as
// "/", dot segments resolved, IPv4 numbers in any of their forms, and the
// characters a browser escapes percent-encoded. Nothing otherwise; hosts with
// non-ASCII characters are refused (no IDNA tables here).
std::optional<std::string> serialize_https_url(std::string_view input);

}  // namespace velmora::net
