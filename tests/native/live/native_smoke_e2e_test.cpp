// The built executable run as a user would with --native-live-smoke,
// pointed at the loopback peers through its environment.
#include <gtest/gtest.h>

#include <future>

#include "native/live/live_fixture.hpp"
#include "support/run_process.hpp"

namespace velmora::live {
namespace {

using namespace std::chrono_literals;
using velmora::testing::chat_batch;
using velmora::testing::PushPeer;
using velmora::testing::TikTokWebPeer;

// The built executable, pointed at the peers through its environment.
class NativeSmokeExecutable : public testing::LiveFixture {
 protected:
  velmora::testing::ProcessResult smoke(std::map<std::string, std::string> extra, std::string nick = "creator") {
    auto env = peers.environment();
    for (auto& [k, v] : extra) env[k] = v;
    return velmora::testing::run_process({VELMORA_EXE, "--native-live-smoke", "@" + nick}, env, 120s);
  }
};

TEST_F(NativeSmokeExecutable, CountsChatsForNSeconds) {
  // Five chats at once, then 25 s of quiet before the server closes: a
  // window of 8 s ends first, one of 30 s does not. The close falls between
  // two heartbeats (every 10 s), so it never meets a heartbeat being sent.
  peers.push.set_script([](PushPeer& p) -> boost::asio::awaitable<void> {
    co_await p.read_frame();
    p.queue_batch(chat_batch(1, 2), {.gzip = true, .log_id = 9, .need_ack = true, .internal_ext = "ext-secret"});
    p.queue_batch(chat_batch(3, 3));
    if (!co_await p.flush()) co_return;
    co_await p.pause(25s);
    co_await p.close(1000);
  });
  auto run_with = [&](std::map<std::string, std::string> extra) {
    return std::async(std::launch::async, [this, extra] { return smoke(extra); });
  };
  auto unset = run_with({});
  auto low = run_with({{"VELMORA_NATIVE_LIVE_SMOKE_SECONDS", "7"},
                       {"VELMORA_NATIVE_LIVE_TRACE", "1"},
                       {"SIGN_API_KEY", "sign-key-secret"}});
  auto high = run_with({{"VELMORA_NATIVE_LIVE_SMOKE_SECONDS", "301"}});
  auto thirty = run_with({{"VELMORA_NATIVE_LIVE_SMOKE_SECONDS", "+30"}});

  const velmora::testing::ProcessResult results[] = {unset.get(), low.get(), high.get()};
  for (const auto& r : results) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Native TikTok WebSocket connected.\nNative chat events: 5.\n");
  }
  const auto t = thirty.get();
  EXPECT_EQ(t.exit_code, 1) << t.err;
  EXPECT_EQ(t.out, "Native TikTok WebSocket connected.\n");
  EXPECT_EQ(t.err, "Native LIVE: websocket-closed (4500)\n");

  // The traced run names frames; no secret reaches standard error.
  const std::string& traced = results[1].err;
  EXPECT_NE(traced.find("LIVE wire frame: type=msg encoding=gzip"), std::string::npos) << traced;
  for (std::string_view secret : {"sign-key-secret", "chain42", "ttwid", "cursor-signed", "internal-signed", "ext-secret"}) {
    EXPECT_EQ(traced.find(secret), std::string::npos) << secret;
  }
  for (const auto& r : peers.signer.server().requests()) {
    if (r.header("x-api-key")) {
      EXPECT_EQ(r.header("x-api-key"), "sign-key-secret");
    }
  }
}

TEST_F(NativeSmokeExecutable, OfflineCreator) {
  peers.web.live_page("creator", TikTokWebPeer::page_state(1, 4));
  const auto r = smoke({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Native LIVE: offline (4404)\n");
}

}  // namespace
}  // namespace velmora::live
