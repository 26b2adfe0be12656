// Creator live status with an injected wall clock and sleep, against the
// loopback peers.
#include "native/live/live_status.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "native/live/live_fixture.hpp"
#include "native/app/dispatch.hpp"
#include "native/app/native_context.hpp"

namespace velmora::live {
namespace {

using velmora::testing::TestReply;
using velmora::testing::TestRequest;
using velmora::testing::TikTokWebPeer;
using velmora::testing::WebcastApiPeer;

// Starting value of the fake wall clock in milliseconds. Every checkedAt and expiresAt below is
// derived from it.
constexpr std::uint64_t kStart = 1'765'000'000'000;

// Replaces the state's clock and sleep. now reads the atomic, and sleep records the requested
// delay and moves now forward by it without waiting. The spacing between lookups therefore shows
// up both in sleeps and in the checked times.
class LiveStatusTest : public testing::LiveFixture {
 protected:
  LiveStatusTest() {
    state.options.endpoints = peers.endpoints();
    state.options.http = peers.http_options();
    state.options.now = [this] { return now.load(); };
    state.options.sleep = [this](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
      {
        std::lock_guard lk(mu);
        // The runtime has two threads, so the lock covers the record that slept later reads on the
        // test thread.
        sleeps.push_back(static_cast<std::uint64_t>(d.count()));
      }
      now += static_cast<std::uint64_t>(d.count());
      co_return;
    };
    // The web peer's user-room route answers an empty JSON object unless a test replaces it.
    peers.web.user_room([](const TestRequest&) { return TestReply::json(200, "{}"); });
  }

  Json status(std::string name) {
    auto op = get_creator_live_status(state, std::move(name));
    return run(std::move(op));
  }
  // Counts the requests that reached the web peer, used here as the number of lookups made.
  std::size_t lookups() { return peers.web.server().requests().size(); }
  // Runs `f` on the cache between lookups, under its lock.
  template <class F>
  void with_cache(F&& f) {
    // try_lock fails while a lookup still holds the cache, and the assertion then ends the helper
    // without running f.
    auto guard = state.cache.try_lock();
    ASSERT_TRUE(guard.has_value());
    f(**guard);
  }
  std::vector<std::uint64_t> slept() {
    std::lock_guard lk(mu);
    // Returns the recorded sleeps and clears them, so each check sees only the delays since the
    // previous call.
    return std::exchange(sleeps, {});
  }
  // The shape of every status answer: checkedAt and expiresAt in milliseconds, and a status text.
  static Json reply(std::uint64_t checked, std::uint64_t expires, std::string_view s) {
    return Json{{"checkedAt", checked}, {"expiresAt", expires}, {"status", std::string(s)}};
  }

  std::atomic<std::uint64_t> now{kStart};
  std::mutex mu;
  std::vector<std::uint64_t> sleeps;
  LiveStatusState state;
};

// Ids that fail the creator id rule answer with zero times and unknown even while the cache lock
// is held elsewhere. They never wait on the lock, send no request and store nothing.
TEST_F(LiveStatusTest, UnusableIdsAnswerAtOnceWithoutTheLock) {
  auto held = state.cache.try_lock();  // another call holds the cache lock
  ASSERT_TRUE(held.has_value());
  for (const std::string& name : std::vector<std::string>{"", "a", "@", "   ", std::string(31, 'a'), "bad-char", "ąę"}) {
    EXPECT_EQ(dump_json(status(name)), R"({"checkedAt":0,"expiresAt":0,"status":"unknown"})") << name;
  }
  EXPECT_EQ(lookups(), 0u);
  held->unlock();
  with_cache([](LiveStatusCache& c) { EXPECT_TRUE(c.entries.empty()); });
}

// Outer blanks and leading '@' signs are stripped and the id is lowercased, which gives the target
// /@creator/live. An online answer lives 300 000 ms: at +200 000 it is served from the cache. At
// exactly +300 000 it counts as stale, and a new lookup stamps the current time.
TEST_F(LiveStatusTest, NormalizedIdIsLookedUpAndTheAnswerReused) {
  const Json first = status("  @@Creator ");
  EXPECT_EQ(first, reply(kStart, kStart + 300'000, "online"));
  EXPECT_EQ(dump_json(first), R"({"checkedAt":1765000000000,"expiresAt":1765000300000,"status":"online"})");
  ASSERT_EQ(lookups(), 1u);
  EXPECT_EQ(peers.web.server().requests()[0].target, "/@creator/live");
  EXPECT_TRUE(slept().empty());  // the first miss after start does not wait

  now += 200'000;
  EXPECT_EQ(status("creator"), first);  // the same object, no request
  EXPECT_EQ(lookups(), 1u);
  now = kStart + 300'000;  // an entry whose expiresAt is now is stale
  EXPECT_EQ(status("creator"), reply(now, now + 300'000, "online"));
  EXPECT_EQ(lookups(), 2u);
}

// Lookups are spaced at least 15 000 ms apart. The second comes 5 000 ms after the first, so it
// sleeps 10 000 ms and is stamped kStart + 15 000, expiring 300 000 ms later.
TEST_F(LiveStatusTest, LookupsAreSpaced) {
  status("creator");
  EXPECT_TRUE(slept().empty());
  now += 5'000;
  peers.web.live_page("second", TikTokWebPeer::page_state(77, 2));
  EXPECT_EQ(status("second"), reply(kStart + 15'000, kStart + 315'000, "online"));
  EXPECT_EQ(slept(), std::vector<std::uint64_t>{10'000});
}

// Online and offline answers are kept 300 000 ms, and unknown ones only 120 000 ms. Offline comes
// from a page state of 4, or from a 404 on both the page and the signing service's room id route.
// A page state of 0 with room info of -1, or a 500 from the room id route, yields unknown. A
// failing room-info call does not stop an online answer.
TEST_F(LiveStatusTest, Outcomes) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string status;
    std::uint64_t ttl;
  };
  const Case cases[] = {
      {"online_without_room_info",
       [&] { peers.webcast.room_info([](const TestRequest&) { return TestReply::text(500, "down"); }); }, "online",
       300'000},
      {"offline_page", [&] { peers.web.live_page("creator", TikTokWebPeer::page_state(42, 4)); }, "offline", 300'000},
      {"offline_signing_404",
       [&] {
         peers.web.live_page_reply("creator", TestReply::text(404, ""));
         peers.signer.room_id([](const TestRequest&) { return TestReply::text(404, ""); });
       },
       "offline", 300'000},
      {"not_known_live",
       [&] {
         peers.web.live_page("creator", TikTokWebPeer::page_state(42, 0));
         peers.webcast.room_info([](const TestRequest&) { return TestReply::json(200, dump_json(WebcastApiPeer::room_info_json(-1))); });
       },
       "unknown", 120'000},
      {"signing_500",
       [&] {
         peers.web.live_page_reply("creator", TestReply::text(404, ""));
         peers.signer.room_id([](const TestRequest&) { return TestReply::text(500, ""); });
       },
       "unknown", 120'000},
  };
  for (const auto& k : cases) {
    k.setup();
    // Clearing the cache and moving 1 000 000 ms ahead makes each case a fresh lookup, well past
    // any spacing wait.
    with_cache([](LiveStatusCache& c) { c = {}; });
    now += 1'000'000;
    EXPECT_EQ(status("creator"), reply(now, now + k.ttl, k.status)) << k.name;
  }
  // The signing step is never made by a status lookup.
  EXPECT_TRUE(peers.signer.connect_requests().empty());
}

// ".." passes the creator id rule but would be a dot segment in the signing
// service's path: that step refuses it, so the answer is "unknown".
TEST_F(LiveStatusTest, DotOnlyIdIsUnknownWithoutAskingTheSigningService) {
  // Stamped at the current time with the 120 000 ms lifetime of an unknown answer.
  EXPECT_EQ(status(".."), reply(kStart, kStart + 120'000, "unknown"));
  EXPECT_TRUE(peers.signer.server().requests().empty());
}

// A 429 from the signing service starts a back-off of 600 000 ms, and unknown answers given during
// it expire at its end. A second creator still waits the 15 000 ms spacing, then gets its answer
// from the back-off with no request and is cached.
TEST_F(LiveStatusTest, RateLimitStopsEveryLookupForTenMinutes) {
  peers.web.live_page_reply("creator", TestReply::text(404, ""));
  peers.signer.room_id([](const TestRequest&) { return TestReply::text(429, ""); });
  const std::uint64_t backoff_end = kStart + 600'000;
  EXPECT_EQ(status("creator"), reply(kStart, backoff_end, "unknown"));
  const std::size_t requests = lookups() + peers.signer.server().requests().size();
  // Another creator: spaced, answered from the back-off without a request, and cached.
  EXPECT_EQ(status("other"), reply(kStart + 15'000, backoff_end, "unknown"));
  EXPECT_EQ(slept(), (std::vector<std::uint64_t>{15'000}));
  EXPECT_EQ(lookups() + peers.signer.server().requests().size(), requests);
  // Still inside the back-off, the cached entry is reused unchanged and no sleep is needed.
  now = kStart + 100'000;
  EXPECT_EQ(status("other"), reply(kStart + 15'000, backoff_end, "unknown"));
  EXPECT_TRUE(slept().empty());
  // After the back-off lookups run again.
  now = backoff_end;
  peers.web.live_page("creator", TikTokWebPeer::page_state(42, 2));
  EXPECT_EQ(status("creator"), reply(backoff_end, backoff_end + 300'000, "online"));
}

// With 100 fresh entries in the cache, a new answer is returned but not stored, so the same id is
// looked up again. Once the clock reaches their expiresAt, all 100 are stale and the next miss
// removes them, leaving only the new entry.
TEST_F(LiveStatusTest, AtMostAHundredAnswersAreKept) {
  with_cache([](LiveStatusCache& c) {
    for (int i = 0; i < 100; ++i) c.entries["held" + std::to_string(i)] = reply(kStart, kStart + 1'000'000, "offline");
  });
  EXPECT_EQ(status("creator")["status"], "online");
  with_cache([](LiveStatusCache& c) { EXPECT_FALSE(c.entries.contains("creator")); });
  EXPECT_EQ(status("creator")["status"], "online");
  EXPECT_EQ(lookups(), 2u);  // not stored, so asked again
  // Stale entries are pruned on the next miss, making room.
  now = kStart + 1'000'000;
  EXPECT_EQ(status("creator")["status"], "online");
  with_cache([](LiveStatusCache& c) { EXPECT_EQ(c.entries.size(), 1u); });
}

// A wall clock set backwards must not hold every caller for long.
TEST_F(LiveStatusTest, TimesFarAheadAreBounded) {
  with_cache([](LiveStatusCache& c) {
    c.next_lookup_at = kStart + 86'400'000;
    c.rate_limited_until = kStart + 86'400'000;
  });
  EXPECT_EQ(status("creator"), reply(kStart + 15'000, kStart + 15'000 + 600'000, "unknown"));
  EXPECT_EQ(slept(), std::vector<std::uint64_t>{15'000});
  EXPECT_EQ(lookups(), 0u);
}

// Through the command dispatcher only the first argument is used. A non-string or missing argument
// gives the zeroed unknown answer rather than a failed reply.
TEST_F(LiveStatusTest, Command) {
  auto ctx = std::make_shared<app::NativeContext>();
  ctx->live_status = std::make_shared<LiveStatusState>();
  ctx->live_status->options = state.options;
  auto ask = [&](Json args) {
    auto reply = run(app::dispatch_native_command("getCreatorLiveStatus", args.get<std::vector<Json>>(), ctx));
    return dump_json(reply.value());
  };
  EXPECT_EQ(ask(Json::array({"@creator", "ignored"})), R"({"checkedAt":1765000000000,"expiresAt":1765000300000,"status":"online"})");
  EXPECT_EQ(ask(Json::array({42})), R"({"checkedAt":0,"expiresAt":0,"status":"unknown"})");
  EXPECT_EQ(ask(Json::array()), R"({"checkedAt":0,"expiresAt":0,"status":"unknown"})");
}

}  // namespace
}  // namespace velmora::live
