// The small rules of the local server that need no socket: header text,
// command names, static paths and media types.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::server {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; base-uri 'none'; object-src 'none'; frame-ancestors 'none'; frame-src 'none'; "
    "form-action 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "img-src 'self' data: blob: https:; media-src 'self' blob: https:; connect-src 'self' https: "
    "ws://127.0.0.1:*; worker-src 'self' blob:; manifest-src 'self'";

// The headers of every page the local origin serves from its files, in the
// order they are set, each replacing one of the same name.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kSecurityHeaders = {{
    {"Content-Security-Policy", kContentSecurityPolicy},
    {"Referrer-Policy", "no-referrer"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Cache-Control", "no-cache"},
}};

// The value when present and made only of tab and 0x20..0x7E, else nothing.
std::optional<std::string_view> header_value_text(std::optional<std::string_view> value);

// An owned copy of the command name, or nothing.
std::optional<std::string> rpc_command_name(std::optional<std::string_view> name);

// {"error": text}, compact.
std::string json_error_body(std::string_view text);

// The file below `web_root` that a request path names, or nothing when the
// path is not one the web client may be served from: it is percent-decoded
// segment by segment, and segments that begin with "." (".", ".." and dot
// files such as .env or .git), empty inner segments, NUL, "/",
// "\\" and ":" inside a segment, bad escapes and invalid UTF-8 are refused.
// A path ending in "/" names the folder's index.html.
std::optional<std::filesystem::path> static_file_path(const std::filesystem::path& web_root,
                                                      std::string_view request_path);

// How a server that a request is forwarded to may read its path. `sent`:
// dot segments removed ("%2e" read as a dot), as our client writes the
// address. `lenient`: also a backslash, "%2f" and "%5c" read as "/" first, as some
// servers decode them before resolving dot segments. A forwarding route
// must still be the route of both.
struct ForwardedPath {
  std::string sent;
  std::string lenient;
};
ForwardedPath forwarded_path(std::string_view path);

// One byte range of a Range header against a file of `size` bytes.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
enum class RangeKind { whole, partial, unsatisfiable };
struct RangeRequest {
  RangeKind kind = RangeKind::whole;
  ByteRange range;
};
// "bytes=a-b", "bytes=a-" or "bytes=-n". Several ranges, other units and
// bad syntax read as the whole file; a range that starts past the end is
// unsatisfiable. The end is clamped to the file and the length to
// `max_length` (the client asks again for the rest).
RangeRequest parse_byte_range(std::string_view header, std::uint64_t size, std::uint64_t max_length);

// The media type for a file name, by its extension (case-insensitive).
std::string_view mime_type_for(const std::filesystem::path& file);

}  // namespace velmora::server
