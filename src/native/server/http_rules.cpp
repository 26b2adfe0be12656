/*
 * Helpers for the local server's requests: they screen header text, compare tokens, name commands
 * and their body limits, build JSON error bodies, map URL paths to files and pick content types.
 * static_file_path decodes each segment with decode_segment. It refuses empty, dot and dot-dot
 * segments and any that hold separators, colons or NUL. mime_type_for then names the type of the
 * path it returns.
 */
#include "native/server/http_rules.hpp"

#include <array>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"

namespace velmora {

// Only tab and the printable ASCII range 0x20 to 0x7E are accepted. One other byte (a control, DEL
// or any byte above 0x7E) makes the whole value nullopt, while an empty value passes.
std::optional<std::string_view> header_value_text(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return value;
}

// The time taken depends on the length only: a length mismatch returns at once, otherwise every
// byte pair is XORed into diff and the verdict comes after the last one.
bool tokens_equal(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  // Accumulate every difference; volatile keeps the loop from ending early.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff = diff | (static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

// The name is copied as given; its characters are not checked here.
std::optional<std::string> rpc_command_name(std::optional<std::string_view> name) {
  if (!name) return std::nullopt;
  return std::string(*name);
}

// Only the exact name saveUserData gets its own limit; every other name, and any difference in
// case, gets kCommandBodyLimit.
std::size_t command_body_limit(std::string_view name) {
  return name == "saveUserData" ? kSaveUserDataBodyLimit : kCommandBodyLimit;
}

// The body is an object whose single member, error, holds text.
std::string json_error_body(std::string_view text) { return dump_json(Json{{"error", std::string(text)}}); }

namespace {

// -1 marks a character that is not hex; both letter cases count.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes one segment: "%41" becomes one byte and '+' stays as it is. A '%' without two
// hex digits after it, as in "a%4" or "%zg", fails the whole segment. A decoded byte may be NUL or
// '/', and the caller refuses those.
std::optional<std::string> decode_segment(std::string_view seg) {
  std::string out;
  out.reserve(seg.size());
  for (std::size_t i = 0; i < seg.size(); ++i) {
    char c = seg[i];
    if (c == '%') {
      if (i + 2 >= seg.size()) return std::nullopt;
      const int hi = hex_value(seg[i + 1]);
      const int lo = hex_value(seg[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

// "/docs/guide.html" maps to web_root/docs/guide.html, and a path ending in '/' (or "/" alone)
// maps to its index.html. A path without a leading '/' gives nullopt, as do "/%2e%2e/x" and
// "/a%2Fb" through the segment checks.
std::optional<std::filesystem::path> static_file_path(const std::filesystem::path& web_root,
                                                      std::string_view request_path) {
  if (request_path.empty() || request_path.front() != '/') return std::nullopt;
  std::string_view rest = request_path.substr(1);
  std::filesystem::path out = web_root;
  bool folder = rest.empty();
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view raw = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    rest = last ? std::string_view{} : rest.substr(slash + 1);
    if (raw.empty()) return std::nullopt;  // "//" would read as an absolute path
    auto seg = decode_segment(raw);
    if (!seg || seg->empty() || *seg == "." || *seg == "..") return std::nullopt;
    for (char c : *seg) {
      if (c == '\0' || c == '/' || c == '\\' || c == ':') return std::nullopt;
    }
    if (!is_valid_utf8(*seg)) return std::nullopt;
    out /= *seg;
    // This is set when the slash just consumed was the path's last character: "/app/" gives the
    // segment app with nothing left, so index.html is appended.
    if (!last && rest.empty()) folder = true;
  }
  if (folder) out /= "index.html";
  return out;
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
  // The extension is lowercased first, so "LOGO.PNG" matches ".png". Only the final extension
  // counts, so "x.tar.gz" looks up ".gz", and a file that is unlisted or has no extension falls
  // back to application/octet-stream.
  const std::string ext = ascii_lower(file.extension().string());
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace velmora
