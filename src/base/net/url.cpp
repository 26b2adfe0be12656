#include "base/net/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <boost/url/urls.hpp>

#include "base/text.hpp"

namespace velmora::net {
namespace {

bool is_web_scheme(std::string_view lower_scheme) { return default_port(lower_scheme).has_value(); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_dot(std::string_view seg) { return seg == "." || ascii_lower(seg) == "%2e"; }
bool is_dot_dot(std::string_view seg) {
  const std::string l = ascii_lower(seg);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// RFC 3986 section 5.2.4 on an absolute path, with "%2e" read as a dot the
// way browsers do; ".." never climbs above the root.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  bool trailing = false;
  std::string_view rest = path.substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    trailing = false;
    if (is_dot(seg)) {
      trailing = true;
    } else if (is_dot_dot(seg)) {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else {
      out.push_back(seg);
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  std::string result = "/";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result.push_back('/');
    result += out[i];
  }
  if (trailing && !out.empty()) result.push_back('/');
  return result;
}

// Boost.URL 1.81 writes "/./" when given "/" for an empty path: rebuild the
// text instead of using set_encoded_path.
void replace_path(Url& url, std::string_view path) {
  std::string text(url.scheme());
  text += "://";
  text += url.encoded_authority();
  text += path;
  if (url.has_query()) {
    text += '?';
    text += url.encoded_query();
  }
  if (url.has_fragment()) {
    text += '#';
    text += url.encoded_fragment();
  }
  if (auto parsed = boost::urls::parse_uri(text)) url = Url(*parsed);
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

void normalize_web_url(Url& url) {
  if (url.has_scheme()) {
    const std::string lower = ascii_lower(url.scheme());
    if (lower != url.scheme()) url.set_scheme(lower);
  }
  if (url.host_type() == boost::urls::host_type::name) {
    const std::string lower = ascii_lower(url.encoded_host());
    if (lower != url.encoded_host()) url.set_encoded_host(lower);
  }
  if (url.has_port()) {
    const auto def = default_port(url.scheme());
    if (url.port().empty() || (def && url.port_number() == *def)) url.remove_port();
  }
  if (url.has_authority() && url.encoded_path().starts_with('/')) {
    const std::string path = remove_dot_segments(url.encoded_path());
    if (path != url.encoded_path()) replace_path(url, path);
  }
  if (url.has_authority() && url.encoded_path().empty() && is_web_scheme(url.scheme())) replace_path(url, "/");
}

std::optional<Url> parse_absolute_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  Url url(*parsed);
  normalize_web_url(url);
  return url;
}

std::optional<Url> resolve_url(UrlView base, std::string_view reference) {
  if (!base.has_scheme()) return std::nullopt;
  auto ref = boost::urls::parse_uri_reference(reference);
  if (!ref) return std::nullopt;
  Url out;
  if (!boost::urls::resolve(base, *ref, out)) return std::nullopt;
  normalize_web_url(out);
  return out;
}

std::optional<UrlOrigin> url_origin(UrlView url) {
  if (!url.has_scheme() || !url.has_authority()) return std::nullopt;
  UrlOrigin origin;
  origin.scheme = ascii_lower(url.scheme());
  const auto def = default_port(origin.scheme);
  if (!def) return std::nullopt;
  if (url.host_type() == boost::urls::host_type::none || url.encoded_host().empty()) return std::nullopt;
  origin.host = ascii_lower(url.encoded_host());
  if (url.host_type() == boost::urls::host_type::ipv6 && origin.host.front() != '[') {
    origin.host = "[" + origin.host + "]";
  }
  origin.port = (url.has_port() && !url.port().empty()) ? url.port_number() : *def;
  if (url.has_port() && !url.port().empty() && url.port_number() == 0 && url.port() != "0") return std::nullopt;
  return origin;
}

bool same_origin(UrlView a, UrlView b) {
  auto oa = url_origin(a);
  auto ob = url_origin(b);
  return oa && ob && *oa == *ob;
}

bool host_is_domain_or_subdomain(std::string_view host, std::string_view domain) {
  if (domain.empty() || host.size() < domain.size()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool host_is_ip_literal(UrlView url) {
  const auto t = url.host_type();
  return t == boost::urls::host_type::ipv4 || t == boost::urls::host_type::ipv6 ||
         t == boost::urls::host_type::ipvfuture;
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::optional<std::string> form_urldecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::string encode_form_pairs(const FormPairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += form_urlencode(k);
    out.push_back('=');
    out += form_urlencode(v);
  }
  return out;
}

std::optional<FormPairs> decode_form_pairs(std::string_view text) {
  FormPairs pairs;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    auto key = form_urldecode(piece.substr(0, eq));
    auto value = form_urldecode(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    if (!key || !value) return std::nullopt;
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return pairs;
}

void append_form_pairs(Url& url, const FormPairs& pairs) {
  if (pairs.empty()) return;
  std::string query(url.encoded_query());
  if (url.has_query() && !query.empty()) query.push_back('&');
  query += encode_form_pairs(pairs);
  url.set_encoded_query(query);
}

}  // namespace velmora::net
