// The capture pump on short limits: when it opens, what it forwards, how it
// ends. Frames are built from the wire format, as a page's socket gets them.
#include "native/live/capture_pump.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/encoding.hpp"
#include "native/live/support/packet_json.hpp"
#include "support/webcast_builders.hpp"

namespace velmora::live {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Wraps the messages in one batch, encodes that batch as the "msg" payload of a push frame and
// returns the frame as base64 text, the form a CapturedFrame carries.
std::string frame_of(std::vector<RawMessage> messages) {
  return base64_encode(encode_push_frame("msg", encode_batch(batch_of(std::move(messages))), 1));
}
// A chat whose text goes in field 3 and whose message id is 1 for every chat; history marks it as
// replayed history, which must not open the capture.
RawMessage chat(std::string_view text, bool history = false) {
  return raw("WebcastChatMessage", Wire().bytes(3, text).str(), 1, history);
}

// A pump on its own runtime, its two channels in the test's hands.
class Pump : public ::testing::Test {
 protected:
  // Each call makes fresh channels, keeps the frame sender and the packet receiver in the fixture
  // and spawns the pump on the runtime, so a test may call it again once the previous pump has
  // ended. The frame channel has the kCaptureChannelSlots size; the packet channel holds 48.
  void start(CapturePumpOptions options) {
    auto [tx, rx] = make_channel<CaptureMessage>(kCaptureChannelSlots);
    auto [ptx, prx] = make_channel<LivePacket>(48);
    frames = std::move(tx);
    packets = std::move(prx);
    done = asio::co_spawn(
        rt.executor(),
        [rx = std::move(rx), ptx = std::move(ptx), options]() mutable -> asio::awaitable<LiveClose> {
          // The pump awaitable is built and awaited inside the spawned coroutine, so it runs on
          // the runtime's executor and use_future hands its LiveClose to the fixture's future;
          // options is captured by copy, so the caller's struct need not outlive the pump.
          auto pump = run_capture_pump("c1", std::move(rx), std::move(ptx), options);
          co_return co_await std::move(pump);
        },
        asio::use_future);
  }
  // The channel must have room: a test that queues more than kCaptureChannelSlots frames before
  // the pump reads any fails here.
  void frame(std::string base64) { ASSERT_EQ(frames.try_send(CapturedFrame{std::move(base64)}), TrySend::sent); }
  // Waits up to a minute for the pump to end and returns how it closed.
  LiveClose close() {
    EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
    return done.get();
  }
  // Takes every packet already queued, without waiting, and renders each one as JSON text.
  std::vector<std::string> drained() {
    std::vector<std::string> out;
    while (auto p = packets.try_receive()) out.push_back(testing::packet_text(*p));
    return out;
  }
  std::string next_packet() {
    auto p = packets.receive_blocking_for(60s);
    return p ? testing::packet_text(*p) : "<none>";
  }

  // Sixty seconds is far longer than any test here runs, so only a limit that a test lowers can
  // end the pump.
  static CapturePumpOptions quick() {
    CapturePumpOptions o;
    o.first_open = 60s;
    o.events_idle = 60s;
    return o;
  }

  // Declared first, so it is destroyed last, after the future and both channel ends.
  Runtime rt{1};
  CaptureSender frames;
  PacketReceiver packets;
  std::future<LiveClose> done;
};

// No frame arrives, so the 50 ms first-open limit ends the pump with 4408 and no reason text.
TEST_F(Pump, NothingLiveWithinTheFirstLimit) {
  auto o = quick();
  o.first_open = 50ms;
  start(o);
  EXPECT_EQ(close(), (LiveClose{4408, std::nullopt}));
}

// Both frames hold only history chats and arrive inside the 300 ms limit; they neither open the
// capture nor produce packets, so the limit still ends it with 4408.
TEST_F(Pump, HistoryAloneNeverOpens) {
  auto o = quick();
  o.first_open = 300ms;
  start(o);
  frame(frame_of({chat("old one", true), chat("old two", true)}));
  frame(frame_of({chat("old three", true)}));
  EXPECT_EQ(close(), (LiveClose{4408, std::nullopt}));
  EXPECT_TRUE(drained().empty());
}

// Three bad frames come first; each is dropped without ending the pump, and the fourth, which
// mixes history with a live chat, opens it.
TEST_F(Pump, FirstLiveBatchOpensAndIsForwarded) {
  start(quick());
  const std::string good = frame_of({chat("hej")});
  frame(good.substr(0, good.size() - 1));  // a missing "=" pad: dropped
  // Bytes that do not form a push frame at all.
  frame(base64_encode("\xff\xff not a frame"));
  frame(base64_encode(encode_push_frame("msg", "\x0a\x05", 1)));  // a batch cut short
  frame(frame_of({chat("earlier", true), chat("hej")}));
  // The open packet comes before the first forwarded event.
  EXPECT_EQ(next_packet(), R"({"avatar":"","id":"c1","kind":"open"})");
  const std::string message = next_packet();
  EXPECT_NE(message.find(R"("content":"hej")"), std::string::npos) << message;
  EXPECT_NE(message.find(R"("event":"chat")"), std::string::npos) << message;
  EXPECT_TRUE(message.ends_with(R"(,"id":"c1","kind":"message"})")) << message;
  // A closing notice carrying true ends the pump with 4410.
  ASSERT_EQ(frames.try_send(CaptureClosed{true}), TrySend::sent);
  EXPECT_EQ(close(), (LiveClose{4410, std::nullopt}));
  EXPECT_TRUE(drained().empty());  // the earlier history chat was not sent on its own
}

TEST_F(Pump, ClosingNotices) {
  start(quick());
  // A notice carrying false ends the pump with 4500.
  ASSERT_EQ(frames.try_send(CaptureClosed{false}), TrySend::sent);
  EXPECT_EQ(close(), (LiveClose{4500, std::nullopt}));
  // This start replaces the channels and future of the first pump, which has already ended.
  start(quick());
  frames.reset();  // every sender gone
  EXPECT_EQ(close(), (LiveClose{4500, std::nullopt}));
}

// One batch: a chat, a control message that ends the room, then another chat.
TEST_F(Pump, RoomEndedStopsTheBatch) {
  start(quick());
  frame(frame_of({chat("first"), raw("WebcastControlMessage", control_message(8, 3)), chat("second")}));
  EXPECT_EQ(close(), (LiveClose{4005, std::nullopt}));
  // The open packet and "first"; decoding stops at the room-ended message, so "second" is never
  // forwarded.
  auto sent = drained();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].find("first"), std::string::npos);
}

TEST_F(Pump, OnlyUnknownMessagesAfterOpeningEndIdle) {
  auto o = quick();
  o.events_idle = 200ms;
  start(o);
  frame(frame_of({chat("opens")}));
  EXPECT_EQ(next_packet(), R"({"avatar":"","id":"c1","kind":"open"})");
  // Unknown messages come far more often than the limit until the pump ends:
  // however slow the machine, they must not keep it open.
  const std::string unknown = frame_of({raw("WebcastNoSuchMessage", "")});
  // Bounds the loop at a minute in case the pump never ends.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  // The try_send result is ignored: the channel may be full, or closed once the pump stops.
  while (done.wait_for(10ms) != std::future_status::ready && std::chrono::steady_clock::now() < give_up) {
    (void)frames.try_send(CapturedFrame{unknown});
  }
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "unknown messages kept the capture open";
  EXPECT_EQ(close(), (LiveClose{4500, "websocket-events-idle"}));
}

TEST_F(Pump, HeldGiftStreakIsReleasedByTheTick) {
  auto o = quick();
  // A 10 ms tick and a 50 ms hold let the held gift go well within the wait of next_packet.
  o.tick = 10ms;
  o.streaks.hold = 50ms;
  start(o);
  frame(frame_of({raw("WebcastGiftMessage", gift_message({.repeat_count = 4}))}));
  // A held gift still opens the capture at once.
  EXPECT_EQ(next_packet(), R"({"avatar":"","id":"c1","kind":"open"})");
  const std::string gift = next_packet();  // no further frame: the tick let it go
  EXPECT_NE(gift.find(R"("event":"gift")"), std::string::npos) << gift;
  EXPECT_NE(gift.find(R"("repeatCount":4)"), std::string::npos) << gift;
  // Dropping the only sender ends the pump with 4500.
  frames.reset();
  EXPECT_EQ(close(), (LiveClose{4500, std::nullopt}));
}

TEST_F(Pump, OwnerGoneIsRendererClosed) {
  start(quick());
  // With the receiving end closed, the pump's first send fails, so it closes with 1011 and
  // "renderer-closed".
  packets.close();
  frame(frame_of({chat("nobody reads")}));
  EXPECT_EQ(close(), (LiveClose{1011, "renderer-closed"}));
}

// A full frame channel: the closing notice waits in its own task for room
// and arrives after the frames ahead of it.
TEST_F(Pump, ForwardedNoticeWaitsForRoom) {
  auto [tx, rx] = make_channel<CaptureMessage>(kCaptureChannelSlots);
  // Fills the frame channel exactly, one chat per slot, before any pump exists.
  for (std::size_t i = 0; i < kCaptureChannelSlots; ++i) {
    ASSERT_EQ(tx.try_send(CapturedFrame{frame_of({chat("n" + std::to_string(i))})}), TrySend::sent);
  }
  // The channel is now full.
  EXPECT_EQ(tx.try_send(CapturedFrame{"lost"}), TrySend::full);
  // The notice cannot fit yet, so it waits in its own task on the runtime until the pump frees a
  // slot.
  forward_one_task(rt.executor(), tx, CaptureClosed{true});
  // The test's sender is dropped; the pump still ends with 4410, not the 4500 of a lost sender, so
  // the notice reached it after the frames.
  tx.reset();
  auto [ptx, prx] = make_channel<LivePacket>(64);
  auto ended = asio::co_spawn(
      rt.executor(),
      [rx = std::move(rx), ptx = std::move(ptx)]() mutable -> asio::awaitable<LiveClose> {
        // quick is static, so the lambda calls it without capturing the fixture.
        auto pump = run_capture_pump("c2", std::move(rx), std::move(ptx), quick());
        co_return co_await std::move(pump);
      },
      asio::use_future);
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(ended.get(), (LiveClose{4410, std::nullopt}));
  // prx is read only here, after the pump ends, so its 64 slots have to take the open packet plus
  // one chat per frame.
  EXPECT_EQ(prx.size(), 1 + kCaptureChannelSlots);  // open, then every frame's chat
}

}  // namespace
}  // namespace velmora::live
