// The native LIVE smoke test: in process with short windows, and the built
// executable run as a user would, against the loopback peers.
#include "native/live/native_smoke.hpp"

#include <gtest/gtest.h>

#include "native/live/live_fixture.hpp"

namespace velmora::live {
namespace {

using namespace std::chrono_literals;
using velmora::testing::chat_batch;
using velmora::testing::control_batch;
using velmora::testing::PushPeer;
using velmora::testing::TestReply;
using velmora::testing::TestRequest;
using velmora::testing::TikTokWebPeer;

// In these cases only plain decimal values from 8 to 300, with an optional leading plus or leading
// zeros, are taken as given; unset, empty, out-of-range, negative, sign-only, space-padded,
// non-numeric and overflowing values all give the default 8.
TEST(NativeSmokeSeconds, FromTheEnvironment) {
  const std::pair<const char*, long> cases[] = {
      {nullptr, 8}, {"7", 8},   {"301", 8}, {"abc", 8}, {"-10", 8},  {" 20", 8},  {"20 ", 8},
      {"", 8},      {"+", 8},   {"8", 8},   {"+30", 30}, {"300", 300}, {"0300", 300}, {"99999999999999999999999", 8},
  };
  for (const auto& [value, seconds] : cases) {
    EXPECT_EQ(native_smoke_seconds(value).count(), seconds) << (value ? value : "unset");
  }
}

class NativeSmokeTest : public testing::LiveFixture {
 protected:
  // Points the run at the fixture's loopback peers and captures standard output around it, so a
  // test checks both the returned count or error text and the printed connection line.
  std::pair<std::expected<std::uint64_t, std::string>, std::string> smoke(std::chrono::milliseconds listen,
                                                                          std::chrono::milliseconds grace = 20s) {
    NativeSmokeOptions options;
    options.connection = peers.connection_options();
    options.http = peers.http_options();
    options.listen = listen;
    options.grace = grace;
    ::testing::internal::CaptureStdout();
    auto result = run(run_native_live_smoke("creator", options));
    return {result, ::testing::internal::GetCapturedStdout()};
  }
};

TEST_F(NativeSmokeTest, CountsChatEventsInTheWindow) {
  // The script waits for the client's first frame, sends three batches in one flush, then reads
  // until the client closes at the end of the window.
  peers.push.set_script([](PushPeer& p) -> boost::asio::awaitable<void> {
    co_await p.read_frame();
    p.queue_batch(chat_batch(1, 2), {.gzip = true});
    p.queue_batch(control_batch(3, 1));  // not a chat, not an end
    p.queue_batch(chat_batch(4, 1));
    co_await p.flush();
    co_await p.read_until_closed();
  });
  auto [result, out] = smoke(3s);
  ASSERT_TRUE(result.has_value()) << result.error();
  // Only chat events count: the control batch adds nothing and does not end the run, so the window
  // closes holding the chats of the two chat batches.
  EXPECT_EQ(*result, 3u);
  EXPECT_EQ(out, "Native TikTok WebSocket connected.\n");
}

TEST_F(NativeSmokeTest, ErrorTexts) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::chrono::milliseconds listen;
    std::chrono::milliseconds grace;
    std::string error;
    bool connected;
  };
  // All cases share this fixture's peers and the loop does not reset them, so each setup adds to
  // what earlier cases left. The connected flag says whether the run got far enough to print the
  // connection line.
  const Case cases[] = {
      {"no_chat",
       [&] {
         peers.push.set_script([](PushPeer& p) -> boost::asio::awaitable<void> { co_await p.read_until_closed(); });
       },
       300ms, 20s, "No chat events", true},
      {"closed_without_reason",
       [&] {
         peers.push.set_script([](PushPeer& p) -> boost::asio::awaitable<void> {
           co_await p.read_frame();
           // This control batch ends the room, so the run stops well inside its 20s window and the
           // error reports code 4005 with no reason text.
           p.queue_batch(control_batch(1, 3));
           co_await p.flush();
           co_await p.read_until_closed();
         });
       },
       20s, 20s, "LIVE closed with code 4005", true},
      {"never_prepared",
       [&] {
         // The signer never answers, so the run never connects and nothing is printed; this case
         // uses a 300ms grace in place of 20s and expects a timeout reporting zero chat events.
         peers.signer.connect([](const TestRequest&) {
           TestReply r;
           r.no_answer = true;
           return r;
         });
       },
       100ms, 300ms, "Timed out, chat events: 0", false},
      {"offline", [&] { peers.web.live_page("creator", TikTokWebPeer::page_state(1, 4)); }, 100ms, 20s,
       "offline (4404)", false},
  };
  for (const auto& k : cases) {
    k.setup();
    auto [result, out] = smoke(k.listen, k.grace);
    ASSERT_FALSE(result.has_value()) << k.name;
    EXPECT_EQ(result.error(), k.error) << k.name;
    EXPECT_EQ(out, k.connected ? "Native TikTok WebSocket connected.\n" : "") << k.name;
  }
}

}  // namespace
}  // namespace velmora::live
