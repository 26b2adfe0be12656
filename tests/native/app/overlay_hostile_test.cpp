// The overlay API through the real local server against another process on
// the same machine: made-up links, bad cookies, a slow account service,
// cookies of other accounts, and the modes of the files it leaves. None of
// them may cost the signed-in web client or the real overlay link anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "platform/random.hpp"
#include "native/app/overlay_site_fixture.hpp"
#include "native/overlay/session.hpp"
#include "support/eventually.hpp"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using overlay::testing::kCookie;
using overlay::testing::TestReply;
using overlay::testing::TestRequest;
using velmora::testing::eventually;

std::string random_token() { return velmora::random_hex(32).value(); }

unsigned mode_of(const fs::path& path) {
  return velmora::testing::file_mode(path) & 0777;
}

class OverlayHostileTest : public OverlaySiteFixture {
 protected:
  void configure(ServiceOptions& services) override {
    services.overlay.clock = clock.function();
    services.overlay.rates.max_windows = 40;
  }

  // A page of the local origin signs the account in (its row is made then).
  void sign_in() { token = link_token(); }

  Response poll() { return ask("GET", "/api/obs/snapshot?token=" + token); }
  Response web_client_get() { return ask("GET", "/api/obs", {{"Cookie", std::string(kCookie)}}); }

  overlay::testing::WallClock clock;
  std::string token;
};

// Made-up tokens sent with nothing else once filled the rate table, and the
// real link's next poll and the web client's next request got 429.
TEST_F(OverlayHostileTest, MadeUpLinksNeverFillTheRateTable) {
  sign_in();
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 60; ++i) {
      const Response res = ask("GET", "/api/obs/snapshot?token=" + random_token());
      ASSERT_EQ(res.result_int(), 401) << i << " " << res.body();
      ASSERT_EQ(error_of(res), "Invalid overlay link");
    }
    const Response snap = poll();
    EXPECT_EQ(snap.result_int(), 200) << "round " << round << ": " << snap.body();
    const Response doc = web_client_get();
    EXPECT_EQ(doc.result_int(), 200) << "round " << round << ": " << doc.body();
    // A minute later every window has ended; the flood comes again.
    clock.advance(60'000);
  }
}

// A bad cookie once emptied the session public requests act for.
TEST_F(OverlayHostileTest, BadCookieLeavesTheSignedInAccount) {
  peer.server().route("/api/auth/session", [](const TestRequest& r) {
    if (r.header("cookie") == std::string(kCookie)) return TestReply::json(200, R"({"user":{"id":"user-1"}})");
    return TestReply::json(401, R"({"error":"unknown"})");
  });
  sign_in();
  ASSERT_EQ(poll().result_int(), 200);
  for (const char* cookie : {"velq_session=garbage", "velq_session=", "theme=x; velq_session=other"}) {
    const Response refused = ask("GET", "/api/obs", {{"Cookie", cookie}});
    EXPECT_EQ(refused.result_int(), 403) << cookie;
    EXPECT_EQ(error_of(refused), overlay::kSignInText);
    const Response snap = poll();
    EXPECT_EQ(snap.result_int(), 200) << cookie << ": " << snap.body();
  }
  EXPECT_EQ(web_client_get().result_int(), 200);
}

// Look-ups of unknown cookies once ran one at a time under a lock that the
// OBS poll waited on; now they are bounded and nobody else waits for them.
TEST_F(OverlayHostileTest, SlowLookupsAreBoundedAndHoldUpNobody) {
  std::vector<testing::ReplyControl> held;
  std::mutex held_mutex;
  peer.server().route("/api/auth/session", [&](const TestRequest& r) {
    if (r.header("cookie") == std::string(kCookie)) return TestReply::json(200, R"({"user":{"id":"user-1"}})");
    TestReply reply;
    reply.held.emplace();
    std::lock_guard lock(held_mutex);
    held.push_back(*reply.held);
    return reply;
  });
  sign_in();
  const std::size_t asked_before = peer.count("/api/auth/session");
  auto lookups_of = [&](const std::string& cookie) { return overlay::session_lookup_waiters(*ctx->overlays, cookie); };
  auto send = [&](const std::string& cookie) {
    auto client = std::make_unique<testing::RawHttpClient>(server->port());
    client->send(testing::http_request("GET", "/api/obs", host(), {{"Cookie", cookie}}));
    return client;
  };

  // Three requests with one unknown cookie share one look-up.
  std::vector<std::unique_ptr<testing::RawHttpClient>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(send("velq_session=same"));
  ASSERT_TRUE(peer.server().wait_for([&](const std::vector<TestRequest>& seen) {
    return std::any_of(seen.begin(), seen.end(), [](const TestRequest& r) { return r.header("cookie") == "velq_session=same"; });
  }));
  // While the account service holds that look-up, the OBS poll is answered.
  const Response first = poll();
  EXPECT_EQ(first.result_int(), 200) << first.body();
  ASSERT_TRUE(eventually([&] { return lookups_of("velq_session=same") == 3; }));
  // Three more cookies fill the four look-ups allowed at once ...
  for (int i = 0; i < 3; ++i) {
    const std::string cookie = "velq_session=slow" + std::to_string(i);
    waiting.push_back(send(cookie));
    ASSERT_TRUE(eventually([&] { return lookups_of(cookie) == 1; }));
  }
  ASSERT_TRUE(peer.server().wait_for([&](const std::vector<TestRequest>& seen) {
    std::size_t asked = 0;
    for (const auto& r : seen) asked += r.path() == "/api/auth/session";
    return asked == asked_before + 4;
  }));
  // ... so a fifth is refused at once, without asking.
  const Response refused = ask("GET", "/api/obs", {{"Cookie", "velq_session=fifth"}});
  EXPECT_EQ(refused.result_int(), 429);
  EXPECT_EQ(error_of(refused), "Too many requests");

  // The OBS poll and the web client are answered while all four still wait.
  const Response snap = poll();
  EXPECT_EQ(snap.result_int(), 200) << snap.body();
  EXPECT_EQ(web_client_get().result_int(), 200);
  // So is the refresh of the signed-in cookie once its minute is over.
  clock.advance(60'000);
  EXPECT_EQ(web_client_get().result_int(), 200);
  EXPECT_EQ(poll().result_int(), 200);

  {
    std::lock_guard lock(held_mutex);
    ASSERT_EQ(held.size(), 4u);
    for (auto& control : held) control.answer(TestReply::json(401, "{}"));
  }
  for (auto& client : waiting) {
    auto res = client->read_response();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result_int(), 403);
  }
  // The shared look-up was asked once for its three requests.
  std::size_t same = 0;
  for (const auto& r : peer.requests()) same += r.path() == "/api/auth/session" && r.header("cookie") == "velq_session=same";
  EXPECT_EQ(same, 1u);
  EXPECT_TRUE(eventually([&] { return overlay::session_lookups_running(*ctx->overlays) == 0; }));
  EXPECT_EQ(poll().result_int(), 200);
}

// Another account's cookie on a request of no local page once imported that
// account's settings and sounds.
TEST_F(OverlayHostileTest, OnlyTheLocalPageBringsInANewAccount) {
  const std::string media_id = "00000000-0000-4000-8000-000000000001";
  peer.server().route("/api/auth/session", [](const TestRequest& r) {
    const bool own = r.header("cookie") == std::string(kCookie);
    return TestReply::json(200, own ? R"({"user":{"id":"user-1"}})" : R"({"user":{"id":"stranger"}})");
  });
  sign_in();
  ASSERT_EQ(poll().result_int(), 200);
  const std::size_t settings_asked = peer.count("/api/obs");
  // The other account has settings with a link and a sound to import.
  peer.set_settings(TestReply::json(
      200, dump_json(Json{{"config", {{"fontSize", 40}}},
                          {"links", {{"chat", "https://a.example/obs.html#type=chat&token=" + std::string(64, 'c')}}}})));
  peer.set_media(TestReply::json(
      200, dump_json(Json{{"media", {{{"id", media_id}, {"name", "s"}, {"mime", "audio/ogg"}}}}})));
  peer.add_sound(media_id, TestReply::text(200, std::string(1000, 's')));

  const std::string stranger = "velq_session=stolen";
  const std::vector<Headers> refused = {
      {{"Cookie", stranger}},
      {{"Cookie", stranger}, {"Sec-Fetch-Site", "cross-site"}},
      {{"Cookie", stranger}, {"Origin", "http://evil.example"}},
      {{"Cookie", stranger}, {"Origin", "null"}},
  };
  for (const Headers& headers : refused) {
    const Response res = ask("GET", "/api/obs", headers);
    EXPECT_EQ(res.result_int(), 403) << res.body();
    EXPECT_EQ(error_of(res), "Invalid origin");
  }
  EXPECT_EQ(peer.count("/api/obs"), settings_asked);
  EXPECT_EQ(peer.count("/api/obs/media"), 0u);
  {
    auto db = SqliteDb::open(temp.path() / "profile" / "obs" / "overlays.sqlite").value();
    EXPECT_EQ(db.query_text("SELECT COUNT(*) FROM obs_overlays WHERE user_id='stranger'").value(), "0");
    EXPECT_EQ(db.query_text("SELECT COUNT(*) FROM obs_media").value(), "0");
  }
  // Public requests still act for the signed-in account.
  EXPECT_EQ(poll().result_int(), 200);
  // The web client itself brings the account in: with its origin ...
  const Response imported = ask("GET", "/api/obs", {{"Cookie", stranger}, {"Origin", ctx->origin}});
  EXPECT_EQ(imported.result_int(), 200) << imported.body();
  auto db = SqliteDb::open(temp.path() / "profile" / "obs" / "overlays.sqlite").value();
  EXPECT_EQ(db.query_text("SELECT COUNT(*) FROM obs_media WHERE user_id='stranger'").value(), "1");
}

// The overlay database held link tokens in files others could read.
class OverlayFileModesTest : public OverlaySiteFixture {
 protected:
  void configure(ServiceOptions&) override {
    // Files left readable by everyone by an earlier run.
    const fs::path profile = temp.path() / "profile";
    fs::create_directories(profile / "obs");
    fs::create_directories(profile / "canonical-user-data-backups");
    for (const fs::path& file : {profile / "obs" / "overlays.sqlite", profile / "canonical-user-data.json",
                                 profile / "canonical-user-data-backups" / "canonical-user-data-1.json"}) {
      std::ofstream(file) << (file.extension() == ".json" ? "{}" : "");
      fs::permissions(file, fs::perms(0644));
    }
    for (const fs::path& folder : {profile, profile / "obs", profile / "canonical-user-data-backups"}) {
      fs::permissions(folder, fs::perms(0755));
    }
  }
};

TEST_F(OverlayFileModesTest, ProfileFilesArePrivate) {
  const fs::path profile = temp.path() / "profile";
  const std::string token = link_token();
  ASSERT_EQ(token.size(), 64u);
  // A state write, so the journal files exist.
  const Json events = {{"source", "tab"}, {"connected", true}, {"events", Json::array()}};
  ASSERT_EQ(ask("POST", "/api/obs/events", app_headers(), dump_json(events)).result_int(), 200);
  testing::RawHttpClient client(server->port());
  client.send(testing::http_request("POST", "/__nevri/rpc/saveUserData", host(),
                                   {{"x-velmora-desktop", ctx->session_token}},
                                   dump_json(Json::array({Json{{"velq-theme", "dark"}}}))));
  auto saved = client.read_response();
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->body(), "true");

  struct Case {
    fs::path path;
    unsigned mode;
  };
  const std::vector<Case> cases = {
      {profile, 0700},
      {profile / "obs", 0700},
      {profile / "obs" / "overlays.sqlite", 0600},
      {profile / "obs" / "overlays.sqlite-wal", 0600},
      {profile / "obs" / "overlays.sqlite-shm", 0600},
      {profile / "canonical-user-data.json", 0600},
      {profile / "canonical-user-data-backups", 0700},
      {profile / "canonical-user-data-backups" / "canonical-user-data-1.json", 0600},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mode_of(c.path), c.mode) << c.path;
  }
  // The backup the save just made is private too.
  std::size_t backups = 0;
  for (const auto& entry : fs::directory_iterator(profile / "canonical-user-data-backups")) {
    EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
    ++backups;
  }
  EXPECT_EQ(backups, 2u);
}

}  // namespace
}  // namespace velmora::app
