// The capture window's rules as tables: navigation filter, socket tracking,
// the target page, and the strict reading of DevTools records.
#include <gtest/gtest.h>

#include "capture/capture_target.hpp"
#include "capture/devtools_records.hpp"

namespace velmora::capture {
namespace {

// Default endpoints: the production hosts the tables below expect.
net::Endpoints tiktok() { return net::Endpoints{}; }

// Loopback peers stand in for TikTok: web host https://localhost:8443.
net::Endpoints loopback() {
  net::Endpoints e;
  // Web base and main domain point at localhost and the second domain at velmora.test, so the
  // tables show which rule reads which field.
  e.tiktok_web_base = "https://localhost:8443";
  e.tiktok_main_domain = "localhost";
  e.tiktok_second_domain = "velmora.test";
  return e;
}

TEST(CaptureTarget, PageOfEachTarget) {
  EXPECT_EQ(capture_target_url(LiveTarget{"some.user_1"}, tiktok()), "https://www.tiktok.com/@some.user_1/live");
  EXPECT_EQ(capture_target_url(LiveTarget{"a"}, loopback()), "https://localhost:8443/@a/live");
  EXPECT_EQ(capture_target_url(FixtureTarget{43125}, tiktok()), "http://127.0.0.1:43125/");
}

// One table row: a target, a URL, and whether the rule under test accepts it.
struct RuleCase {
  CaptureTarget target;
  std::string url;
  bool allowed;
};

TEST(CaptureNavigation, Table) {
  const CaptureTarget live = LiveTarget{"nick"};
  const CaptureTarget fixture = FixtureTarget{4321};
  const std::vector<RuleCase> cases = {
      {live, "about:blank", true},
      {fixture, "about:blank", true},
      {fixture, "about:blank#x", false},
      {fixture, "http://127.0.0.1:4321/", true},
      {fixture, "http://127.0.0.1:4321/anything?q=1", true},
      {fixture, "http://127.0.0.1:4322/", false},
      {fixture, "http://127.0.0.1/", false},
      {fixture, "http://localhost:4321/", false},
      {fixture, "https://127.0.0.1:4321/", false},
      {fixture, "ws://127.0.0.1:4321/", false},
      {FixtureTarget{80}, "http://127.0.0.1:80/", false},  // a default port is no port
      {FixtureTarget{80}, "http://127.0.0.1/", false},
      {live, "https://www.tiktok.com/@nick/live", true},
      {live, "https://tiktok.com/", true},
      {live, "https://WWW.TikTok.com:8443/other/path", true},  // any port, any path
      {live, "https://a.b.tiktok.com/x", true},
      {live, "http://www.tiktok.com/@nick/live", false},
      {live, "https://nottiktok.com/", false},  // only the letters, no dot before them
      {live, "https://tiktok.com.evil.example/", false},
      {live, "https://www.tiktokv.com/", false},  // the second domain is for sockets only
      {live, "mailto:someone@tiktok.com", false},
      {live, "not a url", false},
      {live, "data:text/html,hi", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture_navigation_allowed(c.target, c.url, tiktok()), c.allowed) << c.url;
  }
  // With loopback endpoints localhost passes and the default host no longer does, so the rule
  // reads the endpoints it is given.
  EXPECT_TRUE(capture_navigation_allowed(live, "https://localhost:9999/@nick/live", loopback()));
  EXPECT_FALSE(capture_navigation_allowed(live, "https://www.tiktok.com/", loopback()));
}

TEST(CaptureSockets, Table) {
  const CaptureTarget live = LiveTarget{"nick"};
  const CaptureTarget fixture = FixtureTarget{4321};
  const std::vector<RuleCase> cases = {
      {fixture, "ws://127.0.0.1:4321/webcast/im/push", true},
      {fixture, "ws://127.0.0.1:4321/webcast/im/push/", true},
      {fixture, "ws://127.0.0.1:4321/webcast/im/push//?x=1", true},
      {fixture, "ws://127.0.0.1:4321/webcast/im/push/x", false},
      {fixture, "ws://127.0.0.1:4322/webcast/im/push", false},
      {fixture, "ws://localhost:4321/webcast/im/push", false},
      {fixture, "wss://127.0.0.1:4321/webcast/im/push", false},
      {fixture, "ws://127.0.0.1/webcast/im/push", false},
      {live, "wss://webcast16-ws-useast1a.tiktokv.com/webcast/im/push/v2/?room_id=1&compress=gzip", true},
      {live, "wss://tiktokv.com/webcast/im/push", true},  // the bare second domain
      {live, "wss://www.tiktok.com/webcast/im/pushx", true},  // a prefix is enough
      {live, "wss://www.tiktok.com:8443/webcast/im/push", true},  // any port
      {live, "wss://webcast.tiktok.com/webcast/im/ws_proxy/ws_reuse_supplement/", true},
      {live, "wss://webcast.tiktok.com/webcast/im/ws_proxy/ws_reuse_supplement2", false},
      {live, "wss://webcast.tiktok.com/webcast/im/ws_proxy/other", false},
      {live, "ws://webcast16-ws-useast1a.tiktokv.com/webcast/im/push/v2/", false},
      {live, "ws://www.tiktok.com/webcast/im/push", false},
      {live, "wss://faketiktokv.com/webcast/im/push", false},
      {live, "wss://example.com/webcast/im/push", false},
      {live, "wss://www.tiktok.com/webcast/im/", false},
      {live, "wss://www.tiktok.com/", false},
      {live, "not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_live_socket(c.target, c.url, tiktok()), c.allowed) << c.url;
  }
  EXPECT_TRUE(is_live_socket(live, "wss://localhost:9443/webcast/im/push", loopback()));
  // push.velmora.test passes through the second domain, while the default host fails because it is
  // now neither domain.
  EXPECT_TRUE(is_live_socket(live, "wss://push.velmora.test/webcast/im/push", loopback()));
  EXPECT_FALSE(is_live_socket(live, "wss://www.tiktok.com/webcast/im/push", loopback()));
}

std::string message(const std::string& method, const std::string& params) {
  // Wraps params in a full message with an extra sessionId key, showing that keys beside method
  // and params are accepted.
  return R"({"method":")" + method + R"(","params":)" + params + R"(,"sessionId":"S1"})";
}

// Each helper runs both stages in order: devtools_event_params takes the params out of the
// message, then the typed reader checks them. nullopt from either stage gives nullopt.
std::optional<SocketCreated> created(const std::string& params) {
  auto p = devtools_event_params(message("Network.webSocketCreated", params));
  if (!p) return std::nullopt;
  return read_socket_created(std::move(*p));
}
std::optional<SocketClosed> closed(const std::string& params) {
  auto p = devtools_event_params(message("Network.webSocketClosed", params));
  if (!p) return std::nullopt;
  return read_socket_closed(std::move(*p));
}
std::optional<FrameReceived> frame(const std::string& params) {
  auto p = devtools_event_params(message("Network.webSocketFrameReceived", params));
  if (!p) return std::nullopt;
  return read_frame_received(std::move(*p));
}

TEST(DevtoolsRecords, SocketCreated) {
  auto ok = created(R"({"requestId":"7.1","url":"wss://x/y","initiator":{"type":"script"}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->request_id, "7.1");
  EXPECT_EQ(ok->url, "wss://x/y");
  // Params may also be a positional array in the order requestId, url; in the object form extra
  // keys such as initiator are ignored.
  auto array = created(R"(["7.2","wss://x/z"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->request_id, "7.2");
  EXPECT_EQ(array->url, "wss://x/z");
  for (const char* bad : {
           R"({"url":"wss://x/y"})",                           // missing
           R"({"requestId":"7.1"})",                           // missing
           R"({"requestId":"7.1","requestId":"7.3","url":"wss://x/y"})",  // given twice
           R"({"requestId":7,"url":"wss://x/y"})",             // wrong type
           R"({"requestId":"7.1","url":null})",                // wrong type
           R"(["7.2"])",                                        // too short
           R"(["7.2","wss://x/z","extra"])",                    // too long
           R"("7.2")", R"(null)",
       }) {
    // A missing, repeated or wrongly typed field, a wrong array length, or params that are neither
    // object nor array rejects the whole record.
    EXPECT_FALSE(created(bad)) << bad;
  }
}

TEST(DevtoolsRecords, SocketClosed) {
  // Only requestId is required; a timestamp may be present, and the one-element array form is
  // accepted.
  auto ok = closed(R"({"requestId":"7.1","timestamp":12.5})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->request_id, "7.1");
  EXPECT_TRUE(closed(R"(["7.1"])"));
  for (const char* bad : {R"({})", R"({"requestId":true})", R"({"requestId":"a","requestId":"a"})", R"([])"}) {
    EXPECT_FALSE(closed(bad)) << bad;
  }
}

TEST(DevtoolsRecords, FrameReceived) {
  auto ok = frame(R"({"requestId":"7.1","timestamp":1.5,"response":{"opcode":2,"mask":false,"payloadData":"AAE="}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->request_id, "7.1");
  EXPECT_EQ(ok->response.opcode, 2);
  EXPECT_EQ(ok->response.payload_data, "AAE=");
  // In the array form the response is itself an array of opcode, then payload.
  auto nested_array = frame(R"(["7.1",[255,"x"]])");
  ASSERT_TRUE(nested_array);
  EXPECT_EQ(nested_array->response.opcode, 255);
  EXPECT_EQ(nested_array->response.payload_data, "x");
  // The opcode must be an integer from 0 to 255, so 256, -1, 2.0 and "2" fail. payloadData must be
  // a string, response must be an object, and no key may repeat at any level.
  for (const char* bad : {
           R"({"requestId":"7.1"})",
           R"({"requestId":"7.1","response":{"payloadData":"AAE="}})",
           R"({"requestId":"7.1","response":{"opcode":2}})",
           R"({"requestId":"7.1","response":{"opcode":256,"payloadData":"AAE="}})",
           R"({"requestId":"7.1","response":{"opcode":-1,"payloadData":"AAE="}})",
           R"({"requestId":"7.1","response":{"opcode":2.0,"payloadData":"AAE="}})",
           R"({"requestId":"7.1","response":{"opcode":"2","payloadData":"AAE="}})",
           R"({"requestId":"7.1","response":{"opcode":2,"payloadData":5}})",
           R"({"requestId":"7.1","response":{"opcode":2,"opcode":1,"payloadData":"AAE="}})",
           R"({"requestId":"7.1","response":"AAE="})",
           R"({"requestId":"7.1","response":{"opcode":2,"payloadData":"AAE="},"response":{"opcode":2,"payloadData":"AAE="}})",
       }) {
    EXPECT_FALSE(frame(bad)) << bad;
  }
}

// The message must be exactly one JSON object with unique keys and a params member. Trailing text,
// a leading byte-order mark or a top-level array fail.
TEST(DevtoolsRecords, MessagesThatAreNotOneStrictObject) {
  EXPECT_FALSE(devtools_event_params(R"({"method":"x"})"));  // no params
  EXPECT_FALSE(devtools_event_params(R"({"method":"x","params":{}} trailing)"));
  EXPECT_FALSE(devtools_event_params(R"({"method":"x","params":{},"method":"y"})"));
  EXPECT_FALSE(devtools_event_params("\xEF\xBB\xBF{\"params\":{}}"));  // byte-order mark
  EXPECT_FALSE(devtools_event_params(R"([1,2])"));
  EXPECT_TRUE(devtools_event_params(R"({"method":"x","params":{}})"));
}

}  // namespace
}  // namespace velmora::capture
