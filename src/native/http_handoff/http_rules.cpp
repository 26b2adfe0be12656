/*
 * Request rules the server applies, each working only on its arguments. header_value_text
 * validates header text and json_error_body forms error bodies. static_file_path maps a URL path
 * to a file path under the web root, and parse_byte_range reads a single Range header.
 * mime_type_for picks a MIME type by extension, and forwarded_path produces two normalized forms
 * of a path.
 */
#include "native/http_handoff/http_rules.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/json.hpp"
#include "base/net/http_limits.hpp"
#include "base/net/url.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"

namespace velmora::server {

std::optional<std::string_view> header_value_text(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    // Only tab, space and visible ASCII pass; any other control byte, or any byte above 0x7E,
    // rejects the whole value.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return value;
}

std::optional<std::string> rpc_command_name(std::optional<std::string_view> name) {
  // A present name is passed through unchanged.
  if (!name) return std::nullopt;
  return std::string(*name);
}

std::string json_error_body(std::string_view text) { return dump_json(Json{{"error", std::string(text)}}); }

std::optional<std::filesystem::path> static_file_path(const std::filesystem::path& web_root,
                                                      std::string_view request_path) {
  if (request_path.empty() || request_path.front() != '/') return std::nullopt;
  std::string_view rest = request_path.substr(1);
  std::filesystem::path out = web_root;
  // An empty rest means the request was just '/', which is served as index.html.
  bool folder = rest.empty();
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view raw = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    rest = last ? std::string_view{} : rest.substr(slash + 1);
    if (raw.empty()) return std::nullopt;  // "//" would read as an absolute path
    auto seg = percent_decode(raw);
    // Dot names ("." and ".." among them) are never the web client's: they
    // are what tools leave beside it (.git, .env).
    if (!seg || seg->empty() || seg->front() == '.') return std::nullopt;
    for (char c : *seg) {
      // Checked after decoding, so '%2F', '%5C', '%3A' or '%00' cannot slip a separator, drive
      // colon or NUL into a single segment.
      if (c == '\0' || c == '/' || c == '\\' || c == ':') return std::nullopt;
    }
    if (!is_valid_utf8(*seg)) return std::nullopt;
    out /= path_from_utf8(*seg);
    // A trailing slash marks a folder: '/docs/' leaves rest empty after a non-last segment, so the
    // result is web_root/docs/index.html.
    if (!last && rest.empty()) folder = true;
  }
  if (folder) out /= "index.html";
  return out;
}

RangeRequest parse_byte_range(std::string_view header, std::uint64_t size, std::uint64_t max_length) {
  RangeRequest whole;
  constexpr std::string_view kUnit = "bytes=";
  // Anything other than one well-formed byte range falls back to the whole file, as do unparsable
  // numbers.
  if (!header.starts_with(kUnit)) return whole;
  std::string_view spec = header.substr(kUnit.size());
  while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
  while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
  if (spec.find(',') != std::string_view::npos) return whole;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view a = spec.substr(0, dash);
  const std::string_view b = spec.substr(dash + 1);
  ByteRange r;
  if (a.empty()) {
    auto suffix = net::parse_http_decimal(b);
    if (!suffix) return whole;
    // A zero suffix or an empty file leaves no bytes to send.
    if (*suffix == 0 || size == 0) return {RangeKind::unsatisfiable, {}};
    // With size 1000, 'bytes=-200' gives 800 to 999; a suffix of 5000 starts at 0.
    r.first = *suffix >= size ? 0 : size - *suffix;
    r.last = size - 1;
  } else {
    auto first = net::parse_http_decimal(a);
    if (!first) return whole;
    // An open end, e.g. 'bytes=500-' on size 1000, runs to 999; a given end past the file is
    // clamped to the last byte.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
      auto l = net::parse_http_decimal(b);
      // An end before the start counts as malformed, so the whole file is sent rather than an
      // unsatisfiable answer.
      if (!l || *l < *first) return whole;
      last = std::min(*l, last);
    }
    // The start must fall inside the file; on an empty file every start is unsatisfiable.
    if (*first >= size) return {RangeKind::unsatisfiable, {}};
    r.first = *first;
    r.last = last;
  }
  // max_length 0 means no cap; otherwise e.g. 0 to 999 with max_length 256 becomes 0 to 255.
  if (max_length > 0 && r.last - r.first + 1 > max_length) r.last = r.first + max_length - 1;
  return {RangeKind::partial, r};
}

std::string_view mime_type_for(const std::filesystem::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "application/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".bmp", "image/bmp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".m4a", "audio/mp4"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".wasm", "application/wasm"},
  }};
  // The extension is compared in lower case, so '.PNG' matches. An unknown or missing extension is
  // served as application/octet-stream.
  const std::string ext = ascii_lower(file.extension().string());
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

// The first form removes dot segments from the path as given. The second does the same after
// backslashes and encoded slashes or backslashes have become '/'.
ForwardedPath forwarded_path(std::string_view path) {
  std::string lenient;
  lenient.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\') {
      lenient.push_back('/');
      continue;
    }
    // Two characters must follow the '%'; a shorter tail is copied as it is.
    if (path[i] == '%' && i + 2 < path.size()) {
      const char hi = path[i + 1];
      // OR-ing with 0x20 lowers an ASCII letter, so '%2F' and '%2f', and '%5C' and '%5c', are all
      // caught; hi is a digit and is compared as is.
      const char lo = static_cast<char>(path[i + 2] | 0x20);
      if ((hi == '2' && lo == 'f') || (hi == '5' && lo == 'c')) {
        lenient.push_back('/');
        i += 2;
        continue;
      }
    }
    lenient.push_back(path[i]);
  }
  return {net::remove_dot_segments(path), net::remove_dot_segments(lenient)};
}

}  // namespace velmora::server
