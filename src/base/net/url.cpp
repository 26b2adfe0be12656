/*
 * Handles URLs. Absolute URLs are parsed with Boost.URL and normalized: scheme and name host
 * lowercased, an empty or default port dropped, dot segments removed, and "/" given to an empty
 * web path. References are resolved against a base, and web origins are derived for same-origin
 * and domain checks. Form text is encoded and decoded as name=value pairs joined by "&", strictly
 * or leniently. serialize_https_url works apart from Boost.URL: it splits raw text by hand into
 * userinfo, host, port, path, query and fragment, normalizes the host through parse_host (IPv6,
 * IPv4 number forms, lowercase domain), and percent-encodes each part with its own character set.
 */
#include "base/net/url.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <boost/url/urls.hpp>

#include "base/text.hpp"

namespace velmora::net {
namespace {

// Only http, https, ws and wss have a default port, and the name must already be lowercase.
bool is_web_scheme(std::string_view lower_scheme) { return default_port(lower_scheme).has_value(); }

// Lowercasing lets "%2E" count like "%2e". The ".." test below accepts every mix of written and
// escaped dots.
bool is_dot(std::string_view seg) { return seg == "." || ascii_lower(seg) == "%2e"; }
bool is_dot_dot(std::string_view seg) {
  const std::string l = ascii_lower(seg);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Boost.URL 1.81 writes "/./" when given "/" for an empty path: rebuild the
// text instead of using set_encoded_path.
void replace_path(Url& url, std::string_view path) {
  // If the rebuilt text fails to parse, `url` is left as it was.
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

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// ---- browser (WHATWG) parsing of special URLs

enum class EncodeSet { fragment, query, special_query, path, userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  // DEL (0x7F) falls in the upper test, so controls, DEL and every byte with the high bit set are
  // encoded in every set. Each case then adds its own characters.
  if (c < 0x20 || c > 0x7E) return true;  // C0 controls and everything beyond ASCII
  const bool fragment = c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  switch (set) {
    case EncodeSet::fragment:
      return fragment;
    case EncodeSet::query:
      return query;
    case EncodeSet::special_query:
      return query || c == '\'';
    case EncodeSet::path:
      // Path builds on the query set, so '#' and '?' are encoded in segments while '%' is not, and
      // escapes already present pass through unchanged.
      return query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return query || c == '?' || c == '`' || c == '{' || c == '}' || c == '/' || c == ':' || c == ';' ||
             c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

void percent_encode(std::string& out, std::string_view text, EncodeSet set) {
  append_percent_encoded(out, text, [set](unsigned char c) { return in_set(c, set); });
}

// ---- IPv4

// One part of a dotted address: decimal, 0x hexadecimal or 0-led octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  // "0x" followed by digits is hexadecimal, and any other part with a leading 0 and more
  // characters is octal. "0x" alone gives 0 below, and "08" fails because 8 is no octal digit.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (radix == 16 && is_hex_digit(c)) digit = hex_digit_value(c);
    else if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    else return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Clamping keeps a long digit run from overflowing. The clamped value still exceeds both 255
    // and the largest single-part limit of 2^32, so the part is refused later.
    if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;  // far beyond any valid part; stop growing
  }
  return value;
}

// Every dot splits, so "a..b" gives "a", "", "b", a trailing dot gives a trailing empty part, and
// "" gives one empty part.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// One trailing empty label is ignored. The host counts as numeric when its last label is all
// digits or parses as an IPv4 number, so "a.0x" is numeric (0) and "example.com" is not.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With n parts (1 to 4), the last must be below 2^(8*(5-n)): 2^32 for one part, 2^8 for four.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// ---- IPv6

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  // The parse fills `address` piece by piece. `compress` holds the piece index where "::" stood,
  // or -1 when there is none.
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  // A leading colon must start "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    // A colon here follows the colon consumed after the previous piece, so it is the "::". A
    // second "::" fails.
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits make a piece. A fifth digit is left for the check below, which
    // refuses it.
    while (length < 4 && p < in.size() && is_hex_digit(in[p])) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(in[p]));
      ++p, ++length;
    }
    // A dot after hex digits means an embedded IPv4 address: the digits are reread as decimal, and
    // two pieces must remain free (piece at most 6).
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < in.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const int number = at(p) - '0';
          // A leading zero followed by more digits, as in "01", fails. A lone "0" is accepted.
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers fill one piece: "1.2" gives 0x0102, so four numbers fill the last two
        // pieces.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    // A colon that ends the input, as in "1:", fails.
    if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // The pieces written after "::" are moved to the end, leaving zeros in the gap. For "1::2",
  // piece is 2 and compress is 1, so address[7] swaps with address[1], giving 1,0,0,0,0,0,0,2.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece, --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // Compress the first longest run of two or more zero pieces.
  int best_start = -1, best_length = 1;
  // best_length starts at 1 and only a strictly longer run replaces the best, so single zeros are
  // never compressed and the first of two equal runs wins. For 1,0,0,2,0,0,0,3 the output is
  // "[1:0:0:2::3]".
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) best_start = i, best_length = j - i;
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // Later pieces write their own trailing colon, so a run after one needs one more ":" and a
      // run at the start needs "::". A run to the end gives "[1::]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned v = address[i];
    // Digits are lowercase with no leading zeros, and the do-while writes "0" for a zero piece.
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- hosts

bool is_forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

std::optional<std::string> parse_host(std::string_view input) {
  // A bracketed host is parsed and written back in compressed form, with brackets. A lone "["
  // fails the size check.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  // Every check below runs on the decoded text, not on the raw input.
  std::string domain = percent_decode_lenient(input);
  for (char& ch : domain) {
    const auto c = static_cast<unsigned char>(ch);
    // A non-ASCII byte refuses the whole host instead of converting it.
    if (c >= 0x80) return std::nullopt;  // would need IDNA processing
    if (c >= 'A' && c <= 'Z') ch = static_cast<char>(c - 'A' + 'a');
  }
  if (domain.empty()) return std::nullopt;
  for (char ch : domain) {
    if (is_forbidden_domain_char(static_cast<unsigned char>(ch))) return std::nullopt;
  }
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

}  // namespace

// The comparison is exact, so callers pass lowercase schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

std::string remove_dot_segments(std::string_view path) {
  // A dot segment needs a dot, written or escaped: most paths are whole.
  if (!path.starts_with('/') || path.find_first_of(".%") == std::string_view::npos) return std::string(path);
  // For "/a/./b/../c", `out` goes [a], [a], [a,b], [a], [a,c], giving "/a/c". Empty segments, as
  // in "/a//b", are kept.
  std::vector<std::string_view> out;
  bool trailing = false;
  std::string_view rest = path.substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    // The flag is reset per segment, so only a dot segment at the very end keeps a trailing slash:
    // "/a/b/.." gives "/a/". It is dropped when nothing is left, so "/.." gives "/".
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

void normalize_web_url(Url& url) {
  if (url.has_scheme()) {
    const std::string lower = ascii_lower(url.scheme());
    if (lower != url.scheme()) url.set_scheme(lower);
  }
  // Only registered names are lowercased. IP hosts are left as Boost.URL holds them.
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
  // parse_uri needs a scheme, so relative text gives nothing.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  Url url(*parsed);
  normalize_web_url(url);
  return url;
}

// The base must have a scheme. The reference may be relative, and the resolved result is
// normalized like a parsed URL.
std::optional<Url> resolve_url(UrlView base, std::string_view reference) {
  if (!base.has_scheme()) return std::nullopt;
  auto ref = boost::urls::parse_uri_reference(reference);
  if (!ref) return std::nullopt;
  Url out;
  if (!boost::urls::resolve(base, *ref, out)) return std::nullopt;
  normalize_web_url(out);
  return out;
}

// An origin exists only for the four web schemes with a non-empty host. Scheme and host are
// lowercased, and a missing or empty port takes the scheme's default.
std::optional<UrlOrigin> url_origin(UrlView url) {
  if (!url.has_scheme() || !url.has_authority()) return std::nullopt;
  UrlOrigin origin;
  origin.scheme = ascii_lower(url.scheme());
  const auto def = default_port(origin.scheme);
  if (!def) return std::nullopt;
  if (url.host_type() == boost::urls::host_type::none || url.encoded_host().empty()) return std::nullopt;
  origin.host = ascii_lower(url.encoded_host());
  // origin.host ends up bracketed whether or not encoded_host gives the brackets, so either form
  // compares equal.
  if (url.host_type() == boost::urls::host_type::ipv6 && origin.host.front() != '[') {
    origin.host = "[" + origin.host + "]";
  }
  origin.port = (url.has_port() && !url.port().empty()) ? url.port_number() : *def;
  // A port whose number comes out 0 but whose text is not exactly "0" is refused, and "00" is
  // refused as well.
  if (url.has_port() && !url.port().empty() && url.port_number() == 0 && url.port() != "0") return std::nullopt;
  return origin;
}

// Two URLs without an origin are never the same origin.
bool same_origin(UrlView a, UrlView b) {
  auto oa = url_origin(a);
  auto ob = url_origin(b);
  return oa && ob && *oa == *ob;
}

bool host_is_domain_or_subdomain(std::string_view host, std::string_view domain) {
  if (domain.empty() || host.size() < domain.size()) return false;
  if (host == domain) return true;
  // The byte before the suffix must be a dot, so "a.example.com" matches "example.com" while
  // "badexample.com" does not. The comparison is case-sensitive.
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool host_is_ip_literal(UrlView url) {
  const auto t = url.host_type();
  return t == boost::urls::host_type::ipv4 || t == boost::urls::host_type::ipv6 ||
         t == boost::urls::host_type::ipvfuture;
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto escape = [](unsigned char c) {
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
             c == '.' || c == '_');
  };
  append_percent_encoded(out, text, escape, true);
  return out;
}

namespace {

// "+" is a space, %XX its byte. A malformed escape or a result that is not
// UTF-8 fails when `strict`, and is kept as it is (escape) or repaired to
// U+FFFD (bytes) otherwise.
std::optional<std::string> decode_form_text(std::string_view text, bool strict) {
  auto decoded = percent_decode_as(text, true, strict);
  if (!decoded) return std::nullopt;
  std::string out = std::move(*decoded);
  if (is_valid_utf8(out)) return out;
  if (strict) return std::nullopt;
  return sanitize_utf8(out);
}

}  // namespace

std::optional<std::string> form_urldecode(std::string_view text) { return decode_form_text(text, true); }

// Every pair writes "=", so an empty value gives "a=". Pairs are joined by "&" in their order.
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

namespace {

// Calls `take(name, value)` for each non-empty "&" piece, split at its first
// "="; stops when `take` returns false.
template <class Take>
bool for_each_form_piece(std::string_view text, Take take) {
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    // Empty pieces are skipped: "a=1&&b" gives ("a","1") and ("b",""). Splitting at the first "="
    // keeps later ones in the value, as in "a=b=c".
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (!take(piece.substr(0, eq), eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<FormPairs> decode_form_pairs(std::string_view text) {
  FormPairs pairs;
  // One piece that fails strict decoding fails the whole text, and the pairs taken so far are
  // dropped.
  const bool decoded = for_each_form_piece(text, [&](std::string_view name, std::string_view value) {
    auto key = form_urldecode(name);
    auto val = form_urldecode(value);
    if (!key || !val) return false;
    pairs.emplace_back(std::move(*key), std::move(*val));
    return true;
  });
  if (!decoded) return std::nullopt;
  return pairs;
}

std::string form_urldecode_lenient(std::string_view text) { return *decode_form_text(text, false); }

FormPairs decode_form_pairs_lenient(std::string_view text) {
  FormPairs pairs;
  for_each_form_piece(text, [&](std::string_view name, std::string_view value) {
    pairs.emplace_back(form_urldecode_lenient(name), form_urldecode_lenient(value));
    return true;
  });
  return pairs;
}

void append_form_pairs(Url& url, const FormPairs& pairs) {
  if (pairs.empty()) return;
  std::string query(url.encoded_query());
  // The "&" is added only after a non-empty query, so a URL ending in a bare "?" gets the pairs
  // with no leading "&".
  if (url.has_query() && !query.empty()) query.push_back('&');
  query += encode_form_pairs(pairs);
  url.set_encoded_query(query);
}

// Accepts only an https URL, and writes it the browser way without Boost.URL: every part is cut
// from the raw text by hand, then rebuilt.
std::optional<std::string> serialize_https_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, tabs and newlines anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (char c : raw) {
    // This removal runs after trimming, so tabs and newlines are dropped even between scheme
    // letters.
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  constexpr std::string_view kScheme = "https:";
  if (input.size() < kScheme.size()) return std::nullopt;
  // The scheme matches in any letter case: "HTTPS:" passes.
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = input[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return std::nullopt;
  }
  std::string_view rest(input);
  rest.remove_prefix(kScheme.size());
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  // Authority: up to the first '/', '\', '?' or '#'.
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != '/' && rest[end] != '\\' && rest[end] != '?' && rest[end] != '#') ++end;
  // Any number of slashes or backslashes after the scheme were skipped, so "https:h" and
  // "https:\\h" both reach here with authority "h".
  std::string_view authority = rest.substr(0, end);
  rest.remove_prefix(end);

  std::string username, password;
  // The last "@" ends the credentials, so in "a@b@h" the userinfo is "a@b" with its "@" encoded.
  // The username ends at the first ":".
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // Earlier '@' signs belong to the credentials and are encoded there.
    const auto colon = userinfo.find(':');
    percent_encode(username, userinfo.substr(0, colon), EncodeSet::userinfo);
    if (colon != std::string_view::npos) percent_encode(password, userinfo.substr(colon + 1), EncodeSet::userinfo);
    // Credentials without a host after them fail.
    if (authority.empty()) return std::nullopt;
  }

  // Host and port: a ':' outside brackets starts the port.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  // Colons inside brackets belong to an IPv6 host and do not start the port.
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    else if (authority[i] == ']') in_brackets = false;
    else if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, colon);
  if (host_text.empty()) return std::nullopt;
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  std::string port;
  if (colon != std::string_view::npos) {
    const std::string_view port_text = authority.substr(colon + 1);
    std::uint32_t value = 0;
    for (char c : port_text) {
      if (!is_ascii_digit(c)) return std::nullopt;
      // The bound is checked after each digit, so a long run cannot wrap around. An empty port
      // text gives no port.
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    // 443 is the https default and is dropped, so ":0443" is dropped too.
    if (!port_text.empty() && value != 443) port = std::to_string(value);
  }

  // Path segments, separated by '/' or '\', up to '?' or '#'.
  std::vector<std::string> segments;
  std::size_t p = 0;
  // The first separator is consumed so that the first segment starts after it.
  if (p < rest.size() && (rest[p] == '/' || rest[p] == '\\')) ++p;
  std::string buffer;
  for (;; ++p) {
    const bool at_end = p >= rest.size() || rest[p] == '?' || rest[p] == '#';
    const bool slash = !at_end && (rest[p] == '/' || rest[p] == '\\');
    if (at_end || slash) {
      if (is_dot_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (!slash) segments.emplace_back();
      } else if (is_dot(buffer)) {
        if (!slash) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      if (at_end) break;
      continue;
    }
    // Each byte is encoded on its own as it is read, so the dot tests above see the encoded
    // segment, where "%2e" counts as a dot.
    percent_encode(buffer, rest.substr(p, 1), EncodeSet::path);
  }
  // What remains starts at "?" or "#", or is empty.
  rest.remove_prefix(std::min(p, rest.size()));

  std::optional<std::string> query, fragment;
  if (!rest.empty() && rest.front() == '?') {
    rest.remove_prefix(1);
    const auto hash = rest.find('#');
    query.emplace();
    // The query ends at the first "#" and uses the special-query set, which also encodes "'".
    percent_encode(*query, rest.substr(0, hash), EncodeSet::special_query);
    rest.remove_prefix(hash == std::string_view::npos ? rest.size() : hash);
  }
  if (!rest.empty() && rest.front() == '#') {
    fragment.emplace();
    percent_encode(*fragment, rest.substr(1), EncodeSet::fragment);
  }

  std::string out = "https://";
  // The userinfo and its "@" are written only when either part is non-empty, and the ":" only when
  // there is a password.
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) {
      out += ':';
      out += password;
    }
    out += '@';
  }
  out += *host;
  if (!port.empty()) {
    out += ':';
    out += port;
  }
  for (const std::string& segment : segments) {
    out += '/';
    out += segment;
  }
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

}  // namespace velmora::net
