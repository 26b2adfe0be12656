// The session step and the first-use import against a loopback account
// service.
#include <gtest/gtest.h>

#include "native/overlay/engine/config.hpp"
#include "native/overlay/session.hpp"
#include "overlay_test_support.hpp"

namespace velmora::overlay {
namespace {

using testing::ApiHarness;
using testing::Call;
using testing::kCookie;
using testing::Result;
using testing::TestReply;

// Builds a UUID-shaped media id whose last group is i zero-padded to 12 digits, so 7 gives
// "00000000-0000-4000-8000-000000000007"; the 36 characters and the terminating NUL fit in the
// 40-byte buffer.
std::string media_id(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", i);
  return buf;
}

// The link token the account service hands out; the import tests expect every sound download to
// carry it and the locally issued token to differ from it.
const std::string kAccountToken = std::string(64, 'c');

// A settings reply whose config has fontSize 40 and a goal widget with target 9, plus the given
// chat link; the import tests use the token in that link to decide whether sounds are listed at
// all.
std::string settings_with_chat_link(std::string link) {
  return dump_json(Json{{"config", {{"fontSize", 40}, {"widgets", {{"goal", {{"target", 9}}}}}}},
                        {"links", {{"chat", std::move(link)}}}});
}

// Reads through a second connection. A failed query throws through value(), and an empty result
// counts as 0.
std::int64_t count_rows(ApiHarness& h, SqlText sql) {
  SqliteDb db = h.raw();
  return std::stoll(db.query_text(sql).value().value_or("0"));
}

// A header is accepted when one of its ';'-separated items, with spaces or tabs trimmed, is named
// exactly velq_session, even with an empty value. Prefixes, longer names, a missing '=' and the
// name inside another item's value are all refused.
TEST(OverlaySession, CookieItemRule) {
  struct Case {
    const char* header;
    bool accepted;
  };
  const Case cases[] = {
      {"velq_session=abc", true},
      {"velq_session=", true},
      {"theme=dark; velq_session=abc", true},
      {"theme=dark;   velq_session=abc  ;x=1", true},
      {"\tvelq_session=abc", true},
      {"velq_sessionid=abc", false},
      {"velq_session2=abc", false},
      {"velq_session", false},
      {"xvelq_session=abc", false},
      {"theme=velq_session=abc", false},
      {"", false},
  };
  // The header text is streamed into the failure message so that a failing row of the table can be
  // told apart.
  for (const auto& c : cases) EXPECT_EQ(has_session_cookie(c.header), c.accepted) << c.header;
}

// A string id is kept as it is, and a non-negative integer becomes its decimal text, up to the
// largest 64-bit unsigned value. Negative, fractional, missing and null ids, a non-object user and
// a non-object document all give nullopt.
TEST(OverlaySession, UserIdForms) {
  EXPECT_EQ(account_user_id(Json::parse(R"({"user":{"id":"abc"}})")), "abc");
  EXPECT_EQ(account_user_id(Json::parse(R"({"user":{"id":42}})")), "42");
  EXPECT_EQ(account_user_id(Json::parse(R"({"user":{"id":18446744073709551615}})")), "18446744073709551615");
  for (const char* refused : {R"({"user":{"id":-3}})", R"({"user":{"id":4.5}})", R"({"user":{}})", R"({"user":5})",
                              R"({"id":"abc"})", R"({"user":{"id":null}})", R"([])"}) {
    EXPECT_EQ(account_user_id(Json::parse(refused)), std::nullopt) << refused;
  }
}

// No cookie, a longer cookie name, an unrelated cookie, and a value holding the non-UTF-8 byte
// 0x80 must each produce the sign-in refusal.
TEST(OverlaySession, AppRequestsWithoutTheCookieAreRefused) {
  ApiHarness h;
  const std::vector<std::optional<std::string>> refused = {std::nullopt, "velq_sessionx=1", "other=1",
                                                           std::string("velq_session=\x80")};
  for (const auto& cookie : refused) {
    Call c{"GET", "/api/obs", {}, ""};
    if (cookie) c.headers.push_back({"cookie", *cookie});
    const Result r = h.call(c);
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.error(), kSignInText);
  }
  // The peer saw no session lookup, so these refusals are decided before the account service is
  // asked.
  EXPECT_EQ(h.peer.count("/api/auth/session"), 0u);
}

// The entire header is the cookie, not just its velq_session item, and it must reach the account
// service byte for byte, odd spacing and the value-less "x" included.
TEST(OverlaySession, WholeHeaderIsTheCookieAndIsForwarded) {
  ApiHarness h;
  const std::string header = "theme=dark;  velq_session=s1 ;x";
  // The sec-fetch-site header is the one app() adds for GET requests.
  ASSERT_EQ(h.call(Call{"GET", "/api/obs", {{"cookie", header}, {"sec-fetch-site", "same-origin"}}, ""}).status, 200u);
  const auto requests = h.peer.requests();
  ASSERT_FALSE(requests.empty());
  // The session lookup is the first request the peer receives.
  EXPECT_EQ(requests[0].path(), "/api/auth/session");
  EXPECT_EQ(requests[0].header("cookie"), header);
}

// Only one cookie's session is cached. With kCookie, then another cookie, then kCookie again, the
// lookups count 1, 2, 3, because the second cookie pushed the first out.
TEST(OverlaySession, ResolutionIsCachedPerCookieForAMinute) {
  ApiHarness h;
  ASSERT_EQ(h.app("GET", "/api/obs").status, 200u);
  ASSERT_EQ(h.app("GET", "/api/obs").status, 200u);
  EXPECT_EQ(h.peer.count("/api/auth/session"), 1u);
  // Another cookie asks again and replaces the cached session.
  const Call other{"GET", "/api/obs", {{"cookie", "velq_session=other"}}, ""};
  ASSERT_EQ(h.call(other).status, 200u);
  EXPECT_EQ(h.peer.count("/api/auth/session"), 2u);
  ASSERT_EQ(h.app("GET", "/api/obs").status, 200u);
  EXPECT_EQ(h.peer.count("/api/auth/session"), 3u);
  // Expired after 60,000 ms: asked again.
  h.clock.advance(59'999);
  ASSERT_EQ(h.app("GET", "/api/obs").status, 200u);
  // The clock has not moved since the third lookup, so 59,999 ms of age is still fresh; the next
  // single millisecond brings the age to 60,000 and forces lookup 4.
  EXPECT_EQ(h.peer.count("/api/auth/session"), 3u);
  h.clock.advance(1);
  ASSERT_EQ(h.app("GET", "/api/obs").status, 200u);
  EXPECT_EQ(h.peer.count("/api/auth/session"), 4u);
}

// Public overlay requests carry no cookie; they act for whichever account the last app request
// resolved, and with none resolved yet they answer 503.
TEST(OverlaySession, PublicRequestsActForTheLastResolvedAccount) {
  ApiHarness h;
  const Result early = h.get_public("/api/obs/snapshot?token=" + std::string(64, 'a'));
  EXPECT_EQ(early.status, 503u);
  EXPECT_EQ(early.error(), "Open Velmora and sign in");

  const std::string token = h.token();
  EXPECT_EQ(h.get_public("/api/obs/snapshot?token=" + token).status, 200u);
  // After expiry the public request refreshes with the cached cookie itself.
  h.clock.advance(60'000);
  // The 60,000 ms advance expires the cache, and the public request then refreshes it by sending
  // the cached kCookie itself, which is the second lookup checked below.
  EXPECT_EQ(h.get_public("/api/obs/snapshot?token=" + token).status, 200u);
  const auto requests = h.peer.requests();
  EXPECT_EQ(h.peer.count("/api/auth/session"), 2u);
  EXPECT_EQ(requests.back().header("cookie"), std::string(kCookie));

  // A link of another account: the session says user-2 now.
  h.peer.set_user("user-2");
  // Resolving user-2 through another cookie replaces the cached account, so user-1's token no
  // longer belongs to the account that public requests act for.
  ASSERT_EQ(h.call(Call{"GET", "/api/obs", {{"cookie", "velq_session=u2"}, {"origin", std::string(testing::kOrigin)}}, ""})
                .status,
            200u);
  const Result foreign = h.get_public("/api/obs/snapshot?token=" + token);
  EXPECT_EQ(foreign.status, 401u);
  EXPECT_EQ(foreign.error(), "Invalid overlay link");
}

// A refresh the account service refuses with 401 turns the app request into the sign-in refusal
// and also empties the cache, so public requests fall back to 503.
TEST(OverlaySession, RefusedRefreshEmptiesTheCache) {
  ApiHarness h;
  const std::string token = h.token();
  h.clock.advance(60'000);
  h.peer.set_session_reply(TestReply::json(401, R"({"error":"expired"})"));
  const Result refused = h.app("GET", "/api/obs");
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.error(), kSignInText);
  const Result pub = h.get_public("/api/obs/snapshot?token=" + token);
  EXPECT_EQ(pub.status, 503u);
  EXPECT_EQ(pub.error(), "Open Velmora and sign in");
}

// Per case: a readable reply with an unusable id, or a status of 500 or 302, means not signed in
// (403). A body that is not JSON, empty, cut short, or a dropped connection means the service is
// unavailable (503).
TEST(OverlaySession, AccountReplies) {
  struct Case {
    const char* name;
    TestReply reply;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"number id", TestReply::json(200, R"({"user":{"id":42}})"), 200},
      {"negative id", TestReply::json(200, R"({"user":{"id":-42}})"), 403},
      {"fractional id", TestReply::json(200, R"({"user":{"id":4.2}})"), 403},
      {"no id", TestReply::json(200, R"({"user":{}})"), 403},
      {"status 500", TestReply::json(500, R"({"user":{"id":"a"}})"), 403},
      {"status 302", TestReply::redirect(302, "/elsewhere"), 403},
      {"not JSON", TestReply::text(200, "<html>"), 503},
      {"empty body", TestReply::text(200, ""), 503},
      {"body cut off", [] {
         // The declared length of 100 exceeds the real body, and the connection closes after it,
         // so the client sees a truncated body.
         TestReply r = TestReply::json(200, R"({"user":{"id":"a"}})");
         r.content_length = "100";
         r.close = true;
         return r;
       }(), 503},
      {"dropped", [] {
         TestReply r;
         r.drop = true;
         return r;
       }(), 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh harness, so no session cached by an earlier case can hide this reply.
    ApiHarness h;
    h.peer.set_session_reply(c.reply);
    const Result r = h.app("GET", "/api/obs");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 503) {
      EXPECT_EQ(r.error(), "Local OBS unavailable");
    }
  }
}

// The numeric id 42 is stored as the text '42', giving exactly one overlay row.
TEST(OverlaySession, NumericIdIsTheSameUserAsItsText) {
  ApiHarness h;
  h.peer.set_user(42);
  ASSERT_EQ(h.app("GET", "/api/obs").status, 200u);
  EXPECT_EQ(count_rows(h, "SELECT COUNT(*) FROM obs_overlays WHERE user_id='42'"), 1);
}

// Exactly 8 MiB (8,388,608 bytes) is accepted, and one byte more gives 503.
TEST(OverlaySession, AccountReplyLimitIsEightMiB) {
  for (auto [size, status] : {std::pair{std::size_t{8 * 1024 * 1024}, 200u}, std::pair{std::size_t{8 * 1024 * 1024 + 1}, 503u}}) {
    ApiHarness h;
    // The prefix, size - prefix - 2 padding bytes and the two closing characters add up to exactly
    // size.
    std::string body = R"({"user":{"id":"big"},"pad":")";
    body += std::string(size - body.size() - 2, 'p');
    body += "\"}";
    h.peer.set_session_reply(TestReply::json(200, body));
    EXPECT_EQ(h.app("GET", "/api/obs").status, status) << size;
  }
}

// Calls the resolver directly against loopback port 1, where the test expects nothing to answer.
// It checks that the error is 503 and that no session is left in the service.
TEST(OverlaySession, AccountServiceUnreachable) {
  OverlayOptions options;
  testing::TempDir dir;
  velmora::Runtime rt(1);
  auto service = open_overlay_store(dir.path() / "obs", "http://127.0.0.1:1", options).value();
  auto client = net::HttpClient::create(rt.executor()).value();
  auto user = rt.block_on(resolve_overlay_session(std::string(kCookie), service, client, false));
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error(), (OverlayError{503, "Local OBS unavailable"}));
  EXPECT_FALSE(service->sessions.session.has_value());
  // The client is released before the runtime it was created on, in the same order as the harness
  // destructor.
  client.reset();
}

// Forty listed sounds, of which only the first 30 are considered. Entry 3 has an unknown mime and
// entry 4 an id without dashes, so both are skipped but still use up a slot, leaving 28 downloads.
// Entry 5's non-string name becomes empty, and entry 6's 150-character name is cut to 100.
TEST(OverlayImport, SettingsAndSoundsOfANewAccount) {
  ApiHarness h;
  h.peer.set_settings(TestReply::json(200, settings_with_chat_link("https://app.example/obs.html#type=chat&token=" +
                                                                   kAccountToken)));
  Json media = Json::array();
  for (int i = 0; i < 40; ++i) {
    Json entry = {{"id", media_id(i)}, {"name", "Sound " + std::to_string(i)}, {"mime", "audio/ogg"}};
    if (i == 3) entry["mime"] = "audio/x-unknown";   // skipped, still counts
    if (i == 4) entry["id"] = "0000000000004000800000000000000a";  // no dashes
    if (i == 5) entry["name"] = 17;
    if (i == 6) entry["name"] = std::string(150, 'n');
    media.push_back(entry);
    h.peer.add_sound(media_id(i), TestReply::text(200, "bytes-" + std::to_string(i), "application/octet-stream"));
  }
  h.peer.set_media(TestReply::json(200, dump_json(Json{{"media", media}})));

  const Result doc = h.app("GET", "/api/obs");
  ASSERT_EQ(doc.status, 200u) << doc.body;
  EXPECT_EQ(doc.json()["config"]["fontSize"], 40);
  EXPECT_EQ(doc.json()["config"]["widgets"]["goal"]["target"], 9);
  const std::string local_link = doc.json()["links"]["chat"].get<std::string>();
  const std::string local_token = local_link.substr(local_link.find("&token=") + 7);
  EXPECT_TRUE(is_link_token_text(local_token));
  EXPECT_NE(local_token, kAccountToken);

  // Entries 0–29 minus entries 3 and 4 give 28 rows.
  EXPECT_EQ(count_rows(h, "SELECT COUNT(*) FROM obs_media WHERE user_id='user-1'"), 28);
  SqliteDb db = h.raw();
  EXPECT_EQ(db.query_text("SELECT COUNT(*) FROM obs_media WHERE id IN ('00000000-0000-4000-8000-000000000003',"
                          "'00000000-0000-4000-8000-000000000030')")
                .value(),
            "0");
  EXPECT_EQ(db.query_text("SELECT name FROM obs_media WHERE id='00000000-0000-4000-8000-000000000005'").value(), "");
  EXPECT_EQ(db.query_text("SELECT length(name) FROM obs_media WHERE id='00000000-0000-4000-8000-000000000006'").value(),
            "100");
  EXPECT_EQ(db.query_text("SELECT bytes FROM obs_media WHERE id='00000000-0000-4000-8000-000000000007'").value(),
            "bytes-7");
  // The hand-driven clock never moves during the import, so every row shares one created_at.
  EXPECT_EQ(db.query_text("SELECT COUNT(DISTINCT created_at) FROM obs_media").value(), "1");
  EXPECT_EQ(db.query_text("SELECT runtime_json IS NULL FROM obs_overlays").value(), "1");

  // Downloads carry the account's token and the cookie; the first 30 entries only.
  std::size_t downloads = 0;
  for (const auto& r : h.peer.requests()) {
    if (!r.path().starts_with("/api/obs/media/")) continue;
    ++downloads;
    // Each download target ends in ?token= followed by the account's token and sends the same
    // cookie as the app request.
    EXPECT_EQ(r.target.substr(r.target.find('?')), "?token=" + kAccountToken);
    EXPECT_EQ(r.header("cookie"), std::string(kCookie));
  }
  EXPECT_EQ(downloads, 28u);

  // The imported sounds are served with the local token.
  const Result sound = h.get_public("/api/obs/media/" + media_id(7) + "?token=" + local_token);
  EXPECT_EQ(sound.status, 200u);
  EXPECT_EQ(sound.body, "bytes-7");
  // The content type comes from the listing's mime, not from the application/octet-stream the
  // download was served with.
  EXPECT_EQ(sound.header("content-type"), "audio/ogg");

  // Once the row exists the settings are never asked for again.
  h.clock.advance(60'000);
  ASSERT_EQ(h.app("GET", "/api/obs").status, 200u);
  // The advance forces a new session lookup, yet "/api/obs" is counted once: an existing row means
  // no second import.
  EXPECT_EQ(h.peer.count("/api/obs"), 1u);
}

// A chat link with no token, or text that is not a URL at all, still imports the config but never
// requests the media listing.
TEST(OverlayImport, ChatLinkWithoutTokenImportsSettingsOnly) {
  for (const std::string link : {"https://app.example/obs.html", "https://app.example/obs.html#type=chat",
                                 "not a url", ""}) {
    SCOPED_TRACE(link);
    ApiHarness h;
    h.peer.set_settings(TestReply::json(200, settings_with_chat_link(link)));
    ASSERT_EQ(h.app("GET", "/api/obs").status, 200u);
    EXPECT_EQ(h.peer.count("/api/obs/media"), 0u);
    EXPECT_EQ(count_rows(h, "SELECT COUNT(*) FROM obs_overlays WHERE config_json LIKE '%\"fontSize\":40%'"), 1);
  }
}

// A sound of exactly 4,194,304 bytes is imported, while one more byte fails the whole import:
// neither the overlay row nor the earlier small sound is written.
TEST(OverlayImport, SoundSizeLimitFailsTheWholeImport) {
  for (auto [size, status] : {std::pair{std::size_t{4'194'304}, 200u}, std::pair{std::size_t{4'194'305}, 503u}}) {
    ApiHarness h;
    h.peer.set_settings(TestReply::json(200, settings_with_chat_link("https://a.example/x#token=" + kAccountToken)));
    h.peer.set_media(TestReply::json(
        200, dump_json(Json{{"media", {{{"id", media_id(1)}, {"name", "a"}, {"mime", "audio/wav"}},
                                       {{"id", media_id(2)}, {"name", "b"}, {"mime", "audio/wav"}}}}})));
    h.peer.add_sound(media_id(1), TestReply::text(200, "small"));
    TestReply big;
    big.generated_size = size;
    h.peer.add_sound(media_id(2), big);
    const Result r = h.app("GET", "/api/obs");
    EXPECT_EQ(r.status, status) << size;
    EXPECT_EQ(count_rows(h, "SELECT COUNT(*) FROM obs_overlays"), status == 200u ? 1 : 0);
    EXPECT_EQ(count_rows(h, "SELECT COUNT(*) FROM obs_media"), status == 200u ? 2 : 0);
  }
}

// A 4xx from the account service maps to 403, while bad JSON, a missing download (the fallback's
// 404) or a dropped one maps to 503. In every case nothing is written and no session is cached.
TEST(OverlayImport, FailingAccountServiceWritesNothingAndIsRetried) {
  struct Case {
    const char* name;
    std::function<void(testing::AccountPeer&)> setup;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"settings 500", [](auto& p) { p.set_settings(TestReply::json(500, "{}")); }, 403},
      {"settings not JSON", [](auto& p) { p.set_settings(TestReply::text(200, "oops")); }, 503},
      {"media listing 401",
       [](auto& p) {
         p.set_settings(TestReply::json(200, settings_with_chat_link("https://a.example/x#token=" + kAccountToken)));
         p.set_media(TestReply::json(401, "{}"));
       },
       403},
      {"sound download 404",
       [](auto& p) {
         p.set_settings(TestReply::json(200, settings_with_chat_link("https://a.example/x#token=" + kAccountToken)));
         p.set_media(TestReply::json(200, dump_json(Json{{"media", {{{"id", media_id(1)}, {"mime", "audio/aac"}}}}})));
       },
       503},
      {"sound download dropped",
       [](auto& p) {
         p.set_settings(TestReply::json(200, settings_with_chat_link("https://a.example/x#token=" + kAccountToken)));
         p.set_media(TestReply::json(200, dump_json(Json{{"media", {{{"id", media_id(1)}, {"mime", "audio/aac"}}}}})));
         p.add_sound(media_id(1), [] {
           TestReply r;
           r.drop = true;
           return r;
         }());
       },
       503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiHarness h;
    c.setup(h.peer);
    const Result r = h.app("GET", "/api/obs");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(count_rows(h, "SELECT COUNT(*) FROM obs_overlays"), 0);
    EXPECT_EQ(count_rows(h, "SELECT COUNT(*) FROM obs_media"), 0);
    // Nothing cached: public requests still cannot act.
    EXPECT_EQ(h.get_public("/api/obs/snapshot?token=" + std::string(64, 'a')).status, 503u);
    // The next app request tries the whole import again and succeeds.
    h.peer.set_settings(TestReply::json(200, R"({"config":{"rows":5}})"));
    // The replacement settings have no links, so the retry skips the media listing left over from
    // the failing setup and succeeds.
    ASSERT_EQ(h.app("GET", "/api/obs").status, 200u);
    EXPECT_EQ(count_rows(h, "SELECT COUNT(*) FROM obs_overlays"), 1);
  }
}

// A row already holding media_id(1) under another user must survive the import untouched; only the
// new id is inserted, for user-1.
TEST(OverlayImport, ExistingSoundIdsAreKept) {
  ApiHarness h;
  {
    SqliteDb db = h.raw();
    auto stmt = db.prepare("INSERT INTO obs_media(id,user_id,name,mime,bytes,created_at) VALUES(?1,'other','mine',"
                           "'audio/ogg',x'01',0)");
    // The && chain stops at the first failing step, so a failed prepare, bind or run all fail the
    // assertion.
    ASSERT_TRUE(stmt && stmt->bind_text(1, media_id(1)) && stmt->run());
  }
  h.peer.set_settings(TestReply::json(200, settings_with_chat_link("https://a.example/x#token=" + kAccountToken)));
  h.peer.set_media(TestReply::json(
      200, dump_json(Json{{"media", {{{"id", media_id(1)}, {"name", "theirs"}, {"mime", "audio/ogg"}},
                                     {{"id", media_id(2)}, {"name", "new"}, {"mime", "audio/ogg"}}}}})));
  h.peer.add_sound(media_id(1), TestReply::text(200, "a"));
  h.peer.add_sound(media_id(2), TestReply::text(200, "b"));
  ASSERT_EQ(h.app("GET", "/api/obs").status, 200u);
  SqliteDb db = h.raw();
  EXPECT_EQ(db.query_text("SELECT user_id||':'||name FROM obs_media WHERE id='00000000-0000-4000-8000-000000000001'")
                .value(),
            "other:mine");
  EXPECT_EQ(db.query_text("SELECT user_id FROM obs_media WHERE id='00000000-0000-4000-8000-000000000002'").value(),
            "user-1");
}

}  // namespace
}  // namespace velmora::overlay
