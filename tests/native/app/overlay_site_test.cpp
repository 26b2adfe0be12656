// The overlay API through the real local server: the composed site hands
// /api/obs and everything under it to the overlay service of the context,
// after the server's own Host check and with the server reading the body.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "native/app/overlay_site_fixture.hpp"
#include "support/server_fixture.hpp"

namespace velmora::app {
namespace {

using overlay::testing::kCookie;
using OverlaySiteTest = OverlaySiteFixture;

std::string events_body(int count) {
  Json events = Json::array();
  for (int i = 0; i < count; ++i) {
    events.push_back({{"id", "e" + std::to_string(i)}, {"kind", "like"}, {"uniqueId", "v"}, {"likeCount", 2}});
  }
  return dump_json(Json{{"source", "tab"}, {"creator", "creator"}, {"connected", true}, {"events", events}});
}

TEST_F(OverlaySiteTest, RoutesAnswerThroughTheComposedSite) {
  const std::string token = link_token();
  ASSERT_EQ(token.size(), 64u);
  const Response doc = ask("GET", "/api/obs", {{"Cookie", std::string(kCookie)}});
  EXPECT_EQ(doc[lb::http::field::cache_control], "no-store");
  // Links point at this server.
  const std::string link = Json::parse(doc.body())["links"]["chat"].get<std::string>();
  EXPECT_TRUE(link.starts_with(ctx->origin + "/")) << link;
  EXPECT_TRUE(std::filesystem::is_regular_file(temp.path() / "profile" / "obs" / "overlays.sqlite"));

  struct Case {
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
    unsigned status;
    std::string error;  // empty: not an error answer
  };
  const std::vector<Case> cases = {
      {"POST", "/api/obs/events", app_headers(), events_body(3), 200, ""},
      {"POST", "/api/obs/events", {{"Cookie", std::string(kCookie)}, {"Origin", "http://evil.example"}},
       events_body(1), 403, "Invalid origin"},
      {"POST", "/api/obs/events", {{"Cookie", std::string(kCookie)}}, events_body(1), 403, "Invalid origin"},
      {"GET", "/api/obs/snapshot", {}, "", 401, "Invalid overlay link"},
      {"GET", "/api/obs/snapshot?token=" + std::string(64, '0'), {}, "", 401, "Invalid overlay link"},
      {"GET", "/api/obs/nothing-here", app_headers(), "", 404, "Not found"},
      {"PUT", "/api/obs", app_headers(), std::string(overlay::kJsonBodyLimit + 1, ' '), 413, "Request too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Response res = ask(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(res.result_int(), static_cast<int>(c.status)) << res.body();
    EXPECT_EQ(error_of(res), c.error);
  }

  // The public snapshot carries the events posted above.
  const Response snap = ask("GET", "/api/obs/snapshot?token=" + token);
  ASSERT_EQ(snap.result_int(), 200) << snap.body();
  EXPECT_EQ(Json::parse(snap.body())["events"].size(), 3u);
  EXPECT_EQ(snap["Referrer-Policy"], "no-referrer");
}

// An upload whose chunk size line alone passes the upload limit is refused
// at once with the overlay API's own answer: the server waits neither for
// the chunk's bytes nor for its body time-outs, here far longer than the
// client waits.
class OverlayUploadTest : public OverlaySiteFixture {
 protected:
  OverlayUploadTest() { server_options = server::patient_body_options(); }
};

TEST_F(OverlayUploadTest, ChunkOverTheUploadLimitIsRefusedOnItsSizeLine) {
  ASSERT_EQ(link_token().size(), 64u);  // signs the account in
  std::ostringstream over;
  over << std::hex << overlay::kUploadBodyLimit + 1;
  for (const std::string& size : {std::string("ffffffffffffffff"), over.str()}) {
    SCOPED_TRACE(size);
    testing::RawHttpClient client(server->port());
    client.send("POST /api/obs/media HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + std::string(kCookie) +
                "\r\nOrigin: " + ctx->origin + "\r\nContent-Type: audio/mpeg\r\nTransfer-Encoding: chunked\r\n\r\n" +
                size + "\r\n" + std::string(70, 'a'));
    auto res = client.read_response();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result_int(), 413);
    EXPECT_EQ(error_of(*res), overlay::kAudioTooLargeText);
    EXPECT_TRUE(client.closed_by_server());
  }
  EXPECT_EQ(Json::parse(ask("GET", "/api/obs/media", app_headers()).body())["media"].size(), 0u);
}

// The server's Host check comes first; the overlay API never sees the request.
TEST_F(OverlaySiteTest, HostCheckComesFirst) {
  testing::RawHttpClient client(server->port());
  client.send(testing::http_request("GET", "/api/obs", "localhost:" + std::to_string(server->port()),
                                   {{"Cookie", std::string(kCookie)}}));
  auto res = client.read_response();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->result_int(), 403);
  EXPECT_EQ(error_of(*res), "Invalid host");
  EXPECT_EQ(peer.count("/api/auth/session"), 0u);
}

}  // namespace
}  // namespace velmora::app
