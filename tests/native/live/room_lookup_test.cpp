// Room lookup and the signing call against the loopback peers.
#include "native/live/room_lookup.hpp"

#include <gtest/gtest.h>

#include "native/live/live_fixture.hpp"
#include "native/live/signing.hpp"
#include "support/eventually.hpp"

namespace velmora::live {
namespace {

using namespace std::chrono_literals;
using velmora::testing::LivePeers;
using velmora::testing::ScopedEnv;
using velmora::testing::SignedConnect;
using velmora::testing::SigningPeer;
using velmora::testing::TestReply;
using velmora::testing::TestRequest;
using velmora::testing::TikTokWebPeer;
using velmora::testing::WebcastApiPeer;

// The room id the tests expect from the fixture's default peers. Its decimal form appears
// literally in the expected request targets below, such as the room info query and the connect
// path.
constexpr std::int64_t kRoom = 7300000000000000042;

// Wraps a JSON value as a 200 reply whose body is the serialized text. The peer handlers for the
// user-room and room-info queries use it.
TestReply json_reply(const Json& value) { return TestReply::json(200, dump_json(value)); }

// Each helper runs one lookup or signing call with a new client built for the given timeout. The
// peers, their installed handlers and the requests they have recorded persist across calls within
// the same test.
class RoomLookupTest : public testing::LiveFixture {
 protected:
  // `call(client, endpoints)` with a fresh client and the endpoints of `at`
  // (the fixture's peers by default).
  template <class F>
  auto with_client(F call, std::chrono::milliseconds timeout = 10s, const LivePeers* at = nullptr) {
    using Op = decltype(call(std::declval<const LiveHttpClient&>(), std::declval<const net::Endpoints&>()));
    using Result = typename Op::value_type;
    // The lambda captures by reference. This holds because run() drives the coroutine to
    // completion before with_client returns, so `call`, `timeout` and `at` stay alive for the
    // whole operation.
    auto body = [&]() -> boost::asio::awaitable<Result> {
      const auto c = client(timeout);
      // A non-null `at` points at a separate LivePeers set, which table tests use for untouched
      // peers per case. Otherwise the fixture's own `peers` answer.
      const auto endpoints = (at != nullptr ? *at : peers).endpoints();
      // `call` only creates the awaitable, and it is awaited inside this frame. The client and
      // endpoints are locals here, so they outlive the operation that refers to them.
      auto op = call(c, endpoints);
      co_return co_await std::move(op);
    };
    return run(body());
  }
  // find_live_room stops once the room is known. Tests use it to count web requests and read the
  // room id and avatar.
  std::expected<LiveRoom, LiveClose> find(std::string nick, std::chrono::milliseconds timeout = 10s) {
    return with_client([&](const LiveHttpClient& c, const net::Endpoints& e) { return find_live_room(c, nick, e); }, timeout);
  }
  // resolve_live_room also yields the avatar and a signed push request, so it exercises the
  // connect call on top of the lookup.
  std::expected<ResolvedRoom, LiveClose> resolve(std::string nick) {
    return with_client([&](const LiveHttpClient& c, const net::Endpoints& e) { return resolve_live_room(c, nick, e); });
  }
  // Goes straight to sign_push_connect for a given room id with no lookup, so connect replies can
  // be tested on their own.
  std::expected<PushRequest, LiveClose> sign(std::int64_t room, std::chrono::milliseconds timeout = 10s) {
    return with_client([&](const LiveHttpClient& c, const net::Endpoints& e) { return sign_push_connect(c, room, e); }, timeout);
  }
  // Nothing from the page or the user-room query: the signing service's room id decides.
  void only_signing_knows_the_room() {
    // A 404 makes the live page a failed source.
    peers.web.live_page_reply("creator", TestReply::text(404, "gone"));
    // An empty JSON object carries neither a room id nor a status, so this source gives nothing
    // either.
    peers.web.user_room([](const TestRequest&) { return TestReply::json(200, "{}"); });
  }
  // The handler copies `reply` into itself because the peer keeps calling it after this function
  // returns.
  void connect_reply(SignedConnect reply) {
    peers.signer.connect([reply](const TestRequest&) { return SigningPeer::connect_reply(reply); });
  }
};

// With the default peers the live page alone supplies both the room id and the avatar. The test
// then checks which peers were asked and with exactly which targets and headers.
TEST_F(RoomLookupTest, LivePageGivesTheRoom) {
  auto room = resolve("creator");
  ASSERT_TRUE(room.has_value()) << room.error().reason.value_or("");
  EXPECT_EQ(room->room_id, kRoom);
  EXPECT_EQ(room->avatar, peers.creator.avatar);
  EXPECT_TRUE(room->push_request.url.starts_with(peers.push.url() + "?")) << room->push_request.url;

  const auto web = peers.web.server().requests();
  ASSERT_EQ(web.size(), 1u);  // no user-room query
  EXPECT_EQ(web[0].target, "/@creator/live");
  EXPECT_EQ(web[0].header("accept"), "text/html,application/xhtml+xml");
  EXPECT_EQ(web[0].header("user-agent"), kLiveUserAgent);
  // No room_id request goes to the signing service once the page has named the room.
  EXPECT_TRUE(peers.signer.room_id_requests().empty());
  const auto info = peers.webcast.server().requests();
  ASSERT_EQ(info.size(), 1u);  // room info still runs
  EXPECT_EQ(info[0].target, "/webcast/room/info/?room_id=7300000000000000042&aid=1988");
  const auto connect = peers.signer.connect_requests();
  ASSERT_EQ(connect.size(), 1u);
  // The whole target is compared, so parameter order matters, and the user agent travels
  // form-encoded.
  EXPECT_EQ(connect[0].target, "/webcast/rooms/7300000000000000042/connect?client=velmora-tt1&user_agent=" +
                                   net::form_urlencode(kLiveUserAgent) + "&client_enter=true&platform=web");
  EXPECT_EQ(connect[0].header("accept"), "application/protobuf,application/json");
  // With no key configured, no x-api-key header is sent to the signing service either.
  EXPECT_EQ(connect[0].header("x-api-key"), std::nullopt);
}

// Each case reports an offline status, or a 404 for the room id, from a different source. Every
// case must end with close code 4404 and reason "offline".
TEST_F(RoomLookupTest, OfflineFromAnySource) {
  struct Case {
    std::string name;
    std::function<void(LivePeers&)> setup;
  };
  const Case cases[] = {
      {"page_room_4_user_2",
       [](LivePeers& p) {
         // The page's room status of 4 is enough to mean offline even though the user status stays
         // 2.
         Json state = TikTokWebPeer::page_state(kRoom, 2);
         state["LiveRoom"]["liveRoomUserInfo"]["liveRoom"]["status"] = 4;
         p.web.live_page("creator", state);
       }},
      {"page_user_4_as_text",
       [](LivePeers& p) {
         Json state = TikTokWebPeer::page_state(kRoom, 2);
         // A status given as the text "4" counts the same as the number.
         state["LiveRoom"]["liveRoomUserInfo"]["user"]["status"] = "4";
         p.web.live_page("creator", state);
       }},
      {"user_room_4",
       [](LivePeers& p) {
         p.web.live_page_reply("creator", TestReply::text(404, ""));
         // The page fails, so the user-room query decides, and it reports status 4.
         p.web.user_room([](const TestRequest&) { return json_reply(TikTokWebPeer::user_room_json(kRoom, 4)); });
       }},
      {"room_info_4",
       [](LivePeers& p) {
         // The page still names the room, yet room info's status 4 makes the lookup end offline.
         p.webcast.room_info([](const TestRequest&) { return json_reply(WebcastApiPeer::room_info_json(4)); });
       }},
      {"signing_room_id_404",
       [](LivePeers& p) {
         p.web.live_page_reply("creator", TestReply::text(404, ""));
         // A 404 from the signing service's room_id endpoint also reads as offline, not as an
         // error.
         p.signer.room_id([](const TestRequest&) { return TestReply::text(404, "no such anchor"); });
       }},
  };
  for (const auto& k : cases) {
    // Fresh peers per case keep an earlier case's handlers from leaking into the next one.
    LivePeers fresh;
    k.setup(fresh);
    auto room = with_client(
        [](const LiveHttpClient& c, const net::Endpoints& e) { return find_live_room(c, "creator", e); }, 10s, &fresh);
    ASSERT_FALSE(room.has_value()) << k.name;
    EXPECT_EQ(room.error(), (LiveClose{4404, "offline"})) << k.name;
  }
}

// The page names no usable room id (-1), so the user-room query is made. Its status of 0 takes the
// place of the page's 2, and room info reports -1. The test expects the lookup to give up with
// 1011 room-status-unknown.
TEST_F(RoomLookupTest, UserRoomStatusReplacesThePages) {
  peers.web.live_page("creator", TikTokWebPeer::page_state(-1, 2));
  peers.web.user_room([](const TestRequest&) { return json_reply(TikTokWebPeer::user_room_json(kRoom, 0)); });
  peers.webcast.room_info([](const TestRequest&) { return json_reply(WebcastApiPeer::room_info_json(-1)); });
  auto room = find("creator");
  ASSERT_FALSE(room.has_value());
  EXPECT_EQ(room.error(), (LiveClose{1011, "room-status-unknown"}));
  const auto web = peers.web.server().requests();
  ASSERT_EQ(web.size(), 2u);
  // The second web request is the user-room query, with the nick as uniqueId.
  EXPECT_EQ(web[1].target, "/api-live/user/room/?uniqueId=creator&sourceType=54&version_code=180800&aid=1988");
  // Unlike the page request, it sends no accept header.
  EXPECT_EQ(web[1].header("accept"), std::nullopt);
}

TEST_F(RoomLookupTest, BrokenPagesFallThroughToTheUserRoomQuery) {
  const std::string avatar = "https://p16.example/from-user-room.webp";
  const std::string good = TikTokWebPeer::page_html(TikTokWebPeer::page_state(kRoom, 2));
  std::string exact = good;  // exactly the 12 MiB limit: still read
  // Pads with spaces right after "<body>" (6 characters), so the state script stays intact and the
  // page totals exactly kLivePageLimit bytes. For example, a 2,000-byte page gets kLivePageLimit −
  // 2,000 spaces.
  exact.insert(exact.find("<body>") + 6, kLivePageLimit - good.size(), ' ');
  // One byte over the limit, which must count as a failed page.
  TestReply over = TestReply::text(200, exact + " ");
  struct Case {
    std::string name;
    TestReply page;
    bool from_page;
  };
  const Case cases[] = {
      {"status_404", TestReply::text(404, good), false},
      {"redirect_elsewhere", TestReply::redirect(302, "https://localhost:1/@creator/live"), false},
      {"over_12_mib", over, false},
      {"exactly_12_mib", TestReply::text(200, exact), true},
      {"no_script", TestReply::text(200, "<html><body>LIVE</body></html>"), false},
      {"broken_json", TestReply::text(200, R"(<script id="SIGI_STATE" type="x">{"LiveRoom":</script>)"), false},
      {"not_utf8", TestReply::text(200, "\xff" + good), false},
      {"endless", [] {
         TestReply r;
         // 2^40 bytes with close-delimited framing carry no length up front. The client has to
         // stop at its own read limit instead of waiting for the end.
         r.generated_size = std::size_t{1} << 40;
         r.framing = TestReply::Framing::until_close;
         return r;
       }(), false},
  };
  // The user-room reply carries a distinct avatar so the source can be told apart. An empty avatar
  // means the page answered; this URL means the user-room query did.
  peers.web.user_room([avatar](const TestRequest&) { return json_reply(TikTokWebPeer::user_room_json(kRoom, 2, avatar)); });
  for (const auto& k : cases) {
    peers.web.live_page_reply("creator", k.page);
    // Counting before each case isolates that case's requests. That is 1 when the page was enough
    // and 2 when the user-room query followed.
    const auto before = peers.web.server().requests().size();
    auto room = find("creator");
    ASSERT_TRUE(room.has_value()) << k.name << ": " << room.error().reason.value_or("");
    EXPECT_EQ(room->room_id, kRoom) << k.name;
    EXPECT_EQ(room->avatar, k.from_page ? "" : avatar) << k.name;
    EXPECT_EQ(peers.web.server().requests().size() - before, k.from_page ? 1u : 2u) << k.name;
  }
}

// Replies read whole (the user-room query, room info) stop at 8 MiB; a
// longer one counts as a failed source.
TEST_F(RoomLookupTest, OversizedJsonRepliesAreSkipped) {
  TestReply huge = TestReply::json(200, "");
  // One byte over kLiveReplyLimit, generated by the test server, so the body never sits in memory.
  huge.generated_size = kLiveReplyLimit + 1;
  peers.webcast.room_info([huge](const TestRequest&) { return huge; });
  auto room = find("creator");  // live from the page, room info unread
  ASSERT_TRUE(room.has_value()) << room.error().reason.value_or("");
  EXPECT_EQ(room->room_id, kRoom);

  // Second half: only the signing service could name the room, and the user-room reply is now
  // oversized too.
  only_signing_knows_the_room();
  peers.web.user_room([huge](const TestRequest&) { return huge; });
  peers.signer.room_id([](const TestRequest&) { return TestReply::text(404, ""); });
  EXPECT_EQ(find("creator").error(), (LiveClose{4404, "offline"}));  // fell through to the signing service
  // The oversized user-room reply counted as a failed source, so exactly one room_id request
  // reached the signing service.
  EXPECT_EQ(peers.signer.room_id_requests().size(), 1u);
}

TEST_F(RoomLookupTest, SigningServiceRoomId) {
  only_signing_knows_the_room();
  struct Case {
    std::string name;
    TestReply reply;
    std::optional<LiveClose> failure;  // nothing: room 123 found
  };
  TestReply huge = TestReply::json(200, "");
  huge.generated_size = kLiveReplyLimit + 1;
  TestReply elsewhere = TestReply::redirect(302, "https://localhost:1/x");
  // Per these cases, a room id counts as a number or numeric text under room_id, data.room_id when
  // the top level is 0, or roomId. Only a positive one is accepted. A 429 maps to 4429, other
  // statuses and outside redirects to room-response, and unparsable or over-limit bodies to
  // room-json.
  const Case cases[] = {
      {"room_id_text", TestReply::json(200, R"({"room_id":"123"})"), std::nullopt},
      {"data_room_id", TestReply::json(200, R"({"room_id":0,"data":{"room_id":123}})"), std::nullopt},
      {"roomId", TestReply::json(200, R"({"roomId":123})"), std::nullopt},
      {"rate_limit", TestReply::text(429, "slow down"), LiveClose{4429, "sign-rate-limit"}},
      {"server_error", TestReply::text(500, "oops"), LiveClose{1011, "room-response"}},
      {"redirect_elsewhere", elsewhere, LiveClose{1011, "room-response"}},
      {"not_json", TestReply::text(200, "<html>"), LiveClose{1011, "room-json"}},
      {"over_8_mib", huge, LiveClose{1011, "room-json"}},
      {"no_positive_id", TestReply::json(200, R"({"room_id":"-5","roomId":0})"), LiveClose{1011, "room-id"}},
  };
  for (const auto& k : cases) {
    // The fixture's peers persist across cases, so each case only swaps the room_id handler.
    peers.signer.room_id([reply = k.reply](const TestRequest&) { return reply; });
    auto room = find("creator");
    if (k.failure) {
      ASSERT_FALSE(room.has_value()) << k.name;
      EXPECT_EQ(room.error(), *k.failure) << k.name;
    } else {
      ASSERT_TRUE(room.has_value()) << k.name << ": " << room.error().reason.value_or("");
      EXPECT_EQ(room->room_id, 123) << k.name;
    }
  }
  // Requests accumulate over all cases; the first one shows the nick placed as a path segment.
  const auto requests = peers.signer.room_id_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].target, "/webcast/anchors/creator/room_id");
}

TEST_F(RoomLookupTest, SigningServiceThatStallsIsASendError) {
  only_signing_knows_the_room();
  peers.signer.room_id([](const TestRequest&) {
    TestReply r;
    r.no_answer = true;
    return r;
  });
  // A 300 ms timeout with a peer that never answers ends as room-request, the same reason as a
  // failed send.
  auto room = find("creator", 300ms);
  ASSERT_FALSE(room.has_value());
  EXPECT_EQ(room.error(), (LiveClose{1011, "room-request"}));
}

// "." and ".." would be resolved as dot segments and carry the API key to
// another path of the signing service.
TEST_F(RoomLookupTest, DotNicksAreRefusedBeforeTheSigningService) {
  // A key is set so that any request carrying it to a wrong path would be visible.
  ScopedEnv key("SIGN_API_KEY", "secret-key");
  // The user-room query yields nothing, so these nicks reach the step that builds the signing URL.
  peers.web.user_room([](const TestRequest&) { return TestReply::json(200, "{}"); });
  for (std::string nick : {".", ".."}) {
    auto room = find(nick);
    ASSERT_FALSE(room.has_value()) << nick;
    EXPECT_EQ(room.error(), (LiveClose{1011, "room-url"})) << nick;
  }
  // Both nicks are refused while the URL is being built, before any request is sent.
  EXPECT_TRUE(peers.signer.server().requests().empty());
  // "..." is an ordinary path segment.
  peers.signer.room_id([](const TestRequest&) { return TestReply::text(404, ""); });
  EXPECT_EQ(find("...").error(), (LiveClose{4404, "offline"}));
  // "..." goes into the path unchanged, and the 404 maps to offline as for any nick.
  EXPECT_EQ(peers.signer.room_id_requests().at(0).target, "/webcast/anchors/.../room_id");
}

TEST_F(RoomLookupTest, SignApiUrlPathIsReplacedAndTheKeyGoesOnlyToTheSigningService) {
  only_signing_knows_the_room();
  // Base URL plus a path and a query. The expected targets below show that only the origin is kept
  // and the fixed paths replace the rest.
  ScopedEnv url("SIGN_API_URL", peers.signer.base_url() + "/prefix/v1/?q=1");
  ScopedEnv key("SIGN_API_KEY", " key with spaces ");
  peers.signer.room_id([](const TestRequest&) { return TestReply::json(200, R"({"room_id":7300000000000000042})"); });
  auto room = resolve("creator");
  ASSERT_TRUE(room.has_value()) << room.error().reason.value_or("");
  const auto requests = peers.signer.server().requests();
  // Exactly two signing requests happen: the room_id lookup first, then the connect.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/webcast/anchors/creator/room_id");
  EXPECT_TRUE(requests[1].target.starts_with("/webcast/rooms/7300000000000000042/connect?client="));
  // The blanks around the value go out too; the server's parser drops them.
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("x-api-key"), "key with spaces");
  }
  // Neither the web peer nor the webcast peer ever receives the key.
  for (const auto& r : peers.web.server().requests()) {
    EXPECT_EQ(r.header("x-api-key"), std::nullopt);
  }
  for (const auto& r : peers.webcast.server().requests()) {
    EXPECT_EQ(r.header("x-api-key"), std::nullopt);
  }
}

TEST_F(RoomLookupTest, SigningIsRetriedOnceForABadPushAddress) {
  struct Case {
    std::string name;
    std::vector<std::string> push_servers;  // answer of each connect request in turn
    std::optional<std::string> failure;
    std::size_t requests;
  };
  // When the first connect reply carries an unusable push server, one more connect is made. The
  // reported reason is the second attempt's: push-url for an unparsable URL, push-origin for a
  // wrong host. Other failures, such as a missing push server ("-"), end after one request.
  const Case cases[] = {
      {"second_good", {"wss://evil.example/push", ""}, std::nullopt, 2},
      {"both_bad", {"ws://localhost/push", "not a url"}, "push-url", 2},
      {"origin_then_url", {"not a url", "wss://127.0.0.1/push"}, "push-origin", 2},
      {"other_failures_are_final", {"-"}, "sign-cursor", 1},
  };
  for (const auto& k : cases) {
    LivePeers fresh;
    // Shared so every copy of the handler reads the same answers and advances the same counter.
    // The counter is atomic because the handler runs inside the peer's server.
    auto answers = std::make_shared<std::vector<std::string>>(k.push_servers);
    auto turn = std::make_shared<std::atomic<std::size_t>>(0);
    SignedConnect base = fresh.signed_connect();
    fresh.signer.connect([answers, turn, base](const TestRequest&) {
      SignedConnect reply = base;
      // Past the end of the list the last answer repeats. For example, {"-"} answers "-" to every
      // request.
      const std::string& pick = (*answers)[std::min(turn->fetch_add(1), answers->size() - 1)];
      // "-" empties the push server, an empty entry keeps the fixture's good one, and anything
      // else replaces it.
      if (pick == "-") {
        reply.push_server.clear();
      } else if (!pick.empty()) {
        reply.push_server = pick;
      }
      return SigningPeer::connect_reply(reply);
    });
    auto room = with_client(
        [](const LiveHttpClient& c, const net::Endpoints& e) { return resolve_live_room(c, "creator", e); }, 10s, &fresh);
    EXPECT_EQ(room.has_value(), !k.failure) << k.name;
    // The reason is only compared when a failure was both expected and produced; the line above
    // already reports any mismatch in outcome.
    if (k.failure && !room) {
      EXPECT_EQ(room.error().reason, k.failure) << k.name;
    }
    EXPECT_EQ(fresh.signer.connect_requests().size(), k.requests) << k.name;
  }
}

// Builds a batch whose encoding is exactly `total` bytes. It starts with a payload of total − 100
// bytes, then three times adds the shortfall to it. Unsigned wraparound makes the same line shrink
// the payload when the encoding is too long. Repeating lets length prefixes that change width
// settle.
Batch padded_batch(std::size_t total, std::string push_server) {
  Batch b;
  b.cursor = "cursor-1";
  b.push_server = std::move(push_server);
  b.messages.push_back(RawMessage{"WebcastChatMessage", std::string(total - 100, 'x'), 1, true});
  for (int i = 0; i < 3; ++i) {
    const std::size_t size = encode_batch(b).size();
    b.messages[0].payload.resize(b.messages[0].payload.size() + total - size);
  }
  return b;
}

TEST_F(RoomLookupTest, SigningConnectReplies) {
  auto with_headers = [](std::vector<net::HttpHeader> headers, std::string body) {
    TestReply r;
    r.status = 200;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
  };
  Batch ok;
  ok.cursor = "c";
  ok.push_server = peers.push.url();
  const std::string ok_body = encode_batch(ok);
  const std::string exact = encode_batch(padded_batch(kLiveReplyLimit, peers.push.url()));
  // Guards the padding: the encoded batch must land exactly on the limit for the boundary case
  // below.
  ASSERT_EQ(exact.size(), kLiveReplyLimit);
  Batch no_cursor = ok;
  no_cursor.cursor.clear();
  Batch no_push = ok;
  no_push.push_server.clear();
  // A cookie with an attribute, so the test can check that only its name=value pair is kept.
  const net::HttpHeader cookie{"x-set-tt-cookie", "ttwid=1; Path=/"};
  struct Case {
    std::string name;
    TestReply reply;
    std::optional<LiveClose> failure;
  };
  // An x-room-id of zero, non-numeric text or a negative value is ignored. "+43", a positive id
  // other than the requested 42, ends with room-changed. A cookie header holding only attributes
  // counts as no cookie, and a batch without a cursor or push server fails as sign-cursor.
  const Case cases[] = {
      {"ok", with_headers({cookie, {"x-room-id", "42"}}, ok_body), std::nullopt},
      {"room_id_zero", with_headers({cookie, {"x-room-id", "0"}}, ok_body), std::nullopt},
      {"room_id_text", with_headers({cookie, {"x-room-id", "abc"}}, ok_body), std::nullopt},
      {"room_id_negative", with_headers({cookie, {"x-room-id", "-43"}}, ok_body), std::nullopt},
      {"room_changed", with_headers({cookie, {"x-room-id", "+43"}}, ok_body), LiveClose{1011, "room-changed"}},
      {"rate_limit", TestReply::text(429, ""), LiveClose{4429, "sign-rate-limit"}},
      {"not_found", TestReply::text(404, ""), LiveClose{4404, "offline"}},
      {"server_error", TestReply::text(503, ""), LiveClose{1011, "sign-response"}},
      {"no_cookie", with_headers({}, ok_body), LiveClose{1011, "sign-cookie"}},
      {"attributes_only", with_headers({{"x-set-tt-cookie", "Path=/; Secure"}}, ok_body), LiveClose{1011, "sign-cookie"}},
      {"not_protobuf", with_headers({cookie}, "\xff\xff\xff"), LiveClose{1011, "sign-protobuf"}},
      {"no_cursor", with_headers({cookie}, encode_batch(no_cursor)), LiveClose{1011, "sign-cursor"}},
      {"no_push_server", with_headers({cookie}, encode_batch(no_push)), LiveClose{1011, "sign-cursor"}},
      {"exactly_8_mib", with_headers({cookie}, exact), std::nullopt},
      {"over_8_mib", with_headers({cookie}, exact + "x"), LiveClose{1011, "http-size"}},
      {"endless", [&] {
         // Close-delimited 2^40 bytes have to be cut off by the reply limit and reported as
         // http-size.
         TestReply r = with_headers({cookie}, "");
         r.generated_size = std::size_t{1} << 40;
         r.framing = TestReply::Framing::until_close;
         return r;
       }(), LiveClose{1011, "http-size"}},
  };
  for (const auto& k : cases) {
    peers.signer.connect([reply = k.reply](const TestRequest&) { return reply; });
    auto request = sign(42);
    if (k.failure) {
      ASSERT_FALSE(request.has_value()) << k.name;
      EXPECT_EQ(request.error(), *k.failure) << k.name;
    } else {
      ASSERT_TRUE(request.has_value()) << k.name << ": " << request.error().reason.value_or("");
      // The signed request's second header carries the cookie reduced to its name=value pair,
      // without "Path=/".
      EXPECT_EQ(request->headers.at(1).value, "ttwid=1") << k.name;
    }
  }
}

TEST_F(RoomLookupTest, SigningFailuresBeforeAnyAnswer) {
  {
    // A plain http origin is refused as sign-origin even though it points at the working signer.
    ScopedEnv url("SIGN_API_URL", "http://127.0.0.1:" + std::to_string(peers.signer.server().port()));
    EXPECT_EQ(sign(42).error(), (LiveClose{1011, "sign-origin"}));
  }
  peers.signer.connect([](const TestRequest&) {
    TestReply r;
    r.no_answer = true;
    return r;
  });
  // The handler never answers, so the 300 ms timeout ends the call as sign-request.
  EXPECT_EQ(sign(42, 300ms).error(), (LiveClose{1011, "sign-request"}));
  // The stalling handler and this key both stay in place for the rest of the test.
  ScopedEnv key("SIGN_API_KEY", "bad\nkey");
  EXPECT_EQ(sign(42).error(), (LiveClose{1011, "sign-request"}));
}

TEST_F(RoomLookupTest, TlsIsVerified) {
  velmora::testing::TestCa stranger("Untrusted CA");
  // A TLS server whose certificate comes from a CA the client does not trust, though the names
  // match localhost and 127.0.0.1.
  velmora::testing::HttpTestServer untrusted({.tls = true, .certificate = stranger.issue({"localhost"}, {"127.0.0.1"})});
  untrusted.fallback([](const TestRequest&) { return TestReply::text(200, "{}"); });
  ScopedEnv url("SIGN_API_URL", untrusted.base_url());
  EXPECT_EQ(sign(42).error(), (LiveClose{1011, "sign-request"}));
  // No HTTP request reached the server, because the handshake failed before any was sent.
  EXPECT_TRUE(untrusted.requests().empty());
  // The server notes the failed handshake after the client has given up.
  EXPECT_TRUE(velmora::testing::eventually([&] { return untrusted.tls_failures() > 0; }));
}

}  // namespace
}  // namespace velmora::live
