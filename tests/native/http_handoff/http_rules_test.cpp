/*
 * Table-driven tests for the local server's request helpers. They cover header value checks, RPC
 * command names, JSON error bodies, mapping URL paths to files under a root, Range header parsing
 * and content types by extension. Each helper is called directly with a list of inputs and
 * expected results, so no server runs.
 */
#include "native/http_handoff/http_rules.hpp"

#include <gtest/gtest.h>

namespace velmora::server {
namespace {

// A value passes only when present and made of printable ASCII, space or tab. Control bytes, DEL,
// bytes above 0x7F (even valid UTF-8) and an embedded NUL are refused. What passes comes back
// unchanged.
TEST(HeaderValueText, VisibleBytesOnly) {
  struct Case {
    std::optional<std::string_view> in;
    bool text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false}, {"", true},        {"abc ~", true},       {"a\tb", true},
      {"a\nb", false},       {"a\x7F", false},  {"caf\xC3\xA9", false}, {std::string_view("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    auto got = header_value_text(c.in);
    EXPECT_EQ(got.has_value(), c.text);
    if (got) {
      EXPECT_EQ(*got, *c.in);
    }
  }
}

// Absent stays absent, and an empty name is kept as an empty string rather than treated as absent.
TEST(RpcCommandName, OwnedCopyOfWhatIsThere) {
  EXPECT_EQ(rpc_command_name(std::nullopt), std::nullopt);
  EXPECT_EQ(rpc_command_name(std::string_view("")), std::string(""));
}

// The output has no spaces, Polish letters stay as raw UTF-8, and only the quotes and their
// backslashes are escaped.
TEST(JsonErrorBody, CompactAndUnescapedPolish) {
  EXPECT_EQ(json_error_body("unauthorized"), R"({"error":"unauthorized"})");
  EXPECT_EQ(json_error_body("zażółć \"x\""), "{\"error\":\"zażółć \\\"x\\\"\"}");
}

// Paths must start with one '/' and are percent-decoded. A path is refused if any segment is empty
// or starts with a dot, if decoding gives a slash, backslash or NUL, or if it holds a colon; the
// escapes %, %4, %g0 and %ff are refused too. A trailing slash maps to index.html.
TEST(StaticFilePath, DecodesAndRefuses) {
  const std::filesystem::path root = "/srv/web";
  struct Case {
    std::string path;
    std::optional<std::string> file;
  };
  const std::vector<Case> cases = {
      {"/", "/srv/web/index.html"},
      {"/a.js", "/srv/web/a.js"},
      {"/dir/", "/srv/web/dir/index.html"},
      {"/dir/x%20y.png", "/srv/web/dir/x y.png"},
      {"/za%C5%BC.txt", "/srv/web/zaż.txt"},
      {"/..", std::nullopt},
      {"/a/../b", std::nullopt},
      {"/%2e%2e/x", std::nullopt},
      {"/.", std::nullopt},
      {"/.env", std::nullopt},
      {"/.git/config", std::nullopt},
      {"/assets/%2Ehidden.js", std::nullopt},
      {"/a.b/.c", std::nullopt},
      {"/a.b/c.d", "/srv/web/a.b/c.d"},
      {"/a%2fb", std::nullopt},
      {"/a%5cb", std::nullopt},
      {"/a\\b", std::nullopt},
      {"/a%00", std::nullopt},
      {"//etc/passwd", std::nullopt},
      {"/a//b", std::nullopt},
      {"/c:x", std::nullopt},
      {"/%", std::nullopt},
      {"/%4", std::nullopt},
      {"/%g0", std::nullopt},
      {"/%ff", std::nullopt},
      {"relative", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = static_file_path(root, c.path);
    ASSERT_EQ(got.has_value(), c.file.has_value());
    if (got) {
      // The generic form: Windows joins a path's parts with '\\'.
      EXPECT_EQ(got->generic_string(), *c.file);
    }
  }
}

// The 4 MiB limit caps a partial answer: "bytes=0-" on a 10,000,000-byte file gives 0 to 4194303.
// The form -N takes the last N bytes, clamped to the size. A start at or past the end, -0, or an
// empty file is unsatisfiable. Reversed, multiple, non-byte, non-numeric or overflowing ranges
// fall back to the whole file.
TEST(ByteRange, Forms) {
  struct Case {
    std::string header;
    std::uint64_t size;
    RangeKind kind;
    std::uint64_t first, last;
  };
  const std::vector<Case> cases = {
      {"bytes=0-9", 100, RangeKind::partial, 0, 9},
      {"bytes=10-", 100, RangeKind::partial, 10, 99},
      {"bytes=-10", 100, RangeKind::partial, 90, 99},
      {"bytes=-1000", 100, RangeKind::partial, 0, 99},
      {"bytes=90-1000", 100, RangeKind::partial, 90, 99},
      {"bytes=0-", 10'000'000, RangeKind::partial, 0, 4 * 1024 * 1024 - 1},
      {"bytes=100-", 100, RangeKind::unsatisfiable, 0, 0},
      {"bytes=-0", 100, RangeKind::unsatisfiable, 0, 0},
      {"bytes=0-", 0, RangeKind::unsatisfiable, 0, 0},
      {"bytes=5-1", 100, RangeKind::whole, 0, 0},
      {"bytes=0-1,5-6", 100, RangeKind::whole, 0, 0},
      {"items=0-1", 100, RangeKind::whole, 0, 0},
      {"bytes=a-b", 100, RangeKind::whole, 0, 0},
      {"bytes=", 100, RangeKind::whole, 0, 0},
      {"bytes=99999999999999999999-", 100, RangeKind::whole, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = parse_byte_range(c.header, c.size, 4 * 1024 * 1024);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == RangeKind::partial) {
      EXPECT_EQ(r.range.first, c.first);
      EXPECT_EQ(r.range.last, c.last);
    }
  }
}

// Extensions match without regard to case (.MJS). Text types carry charset=utf-8, and no extension
// or an unknown one gives application/octet-stream.
TEST(MimeType, ByExtension) {
  struct Case {
    std::string file, type;
  };
  const std::vector<Case> cases = {
      {"a.js", "text/javascript; charset=utf-8"}, {"a.MJS", "text/javascript; charset=utf-8"},
      {"a.html", "text/html; charset=utf-8"},     {"a.css", "text/css; charset=utf-8"},
      {"a.svg", "image/svg+xml"},                 {"a.woff2", "font/woff2"},
      {"a.json", "application/json"},             {"a.wasm", "application/wasm"},
      {"noext", "application/octet-stream"},      {"a.unknown", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.file), c.type) << c.file;
}

}  // namespace
}  // namespace velmora::server
