// publish_app_event hands each packet to the relay and to the event streams:
// the relay gets its own message for a LIVE event and a "connection"
// message for an open or a close, the streams one line, in that order.
#include "native/app/app_events.hpp"

#include <gtest/gtest.h>

#include "native/app/native_context.hpp"
#include "native/relay/live_tools.hpp"
#include "support/temp_dir.hpp"

namespace velmora::app {
namespace {

// Takes one pending message: "(nothing)" when try_receive yields none, "(not a value)" when the
// received variant holds anything but a shared string, so each expectation compares plain text.
std::string next_text(BroadcastReceiver<std::string>& rx) {
  auto got = rx.try_receive();
  if (!got) return "(nothing)";
  auto* text = std::get_if<std::shared_ptr<const std::string>>(&*got);
  return text ? **text : "(not a value)";
}

TEST(PublishAppEvent, EachKindReachesTheRelayAndTheStreams) {
  testing::TempDir dir;
  NativeContext ctx;
  // The state file sits in a fresh temp dir; a failed load throws at value() and stops the test.
  ctx.relay = relay::load_relay_state(dir / "live-tools.json").value();
  // Both receivers subscribe before any publish, since a receiver only sees messages sent after it
  // subscribed.
  auto relay_rx = ctx.relay->shared->relay_events.subscribe();
  auto stream_rx = ctx.app_events.subscribe();

  struct Step {
    live::LivePacket packet;
    std::string creator;
    std::string line;
    std::string relayed;
  };
  // Worked cases: the lone bytes \xFF in the payload and \xC3 in the creator each come out as
  // U+FFFD (EF BF BD); keys come out sorted ("a" before "b"); an open without a room id has no
  // "roomId"; a close relays an empty creator whatever creator was passed.
  const Step steps[] = {
      {live::open_packet("x_1", 42, "https://a"), "nick",
       R"({"avatar":"https://a","id":"x_1","kind":"open","roomId":"42"})",
       R"({"data":{"connected":true,"creator":"nick"},"event":"connection"})"},
      {live::message_packet("x_1", live::LiveEvent{"gift", Json{{"b", 1}, {"a", "ż\xFF"}}}), "ni\xC3",
       "{\"data\":{\"data\":{\"a\":\"ż\xEF\xBF\xBD\",\"b\":1},\"event\":\"gift\"},\"id\":\"x_1\",\"kind\":\"message\"}",
       "{\"creator\":\"ni\xEF\xBF\xBD\",\"data\":{\"a\":\"ż\xEF\xBF\xBD\",\"b\":1},\"event\":\"gift\"}"},
      {live::close_packet("x_1", live::LiveClose{4404, "offline"}), "nick",
       R"({"code":4404,"id":"x_1","kind":"close","reason":"offline"})",
       R"({"data":{"connected":false,"creator":""},"event":"connection"})"},
      {live::open_packet("x_2", std::nullopt, ""), "other", R"({"avatar":"","id":"x_2","kind":"open"})",
       R"({"data":{"connected":true,"creator":"other"},"event":"connection"})"},
      {live::end_packet("x_2", 1000), "", R"({"code":1000,"id":"x_2","kind":"close"})",
       R"({"data":{"connected":false,"creator":""},"event":"connection"})"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.line);
    publish_app_event(ctx, s.packet, s.creator);
    EXPECT_EQ(next_text(relay_rx), s.relayed);
    // Each packet gives exactly one relay message, never a second.
    EXPECT_EQ(next_text(relay_rx), "(nothing)");
    EXPECT_EQ(next_text(stream_rx), s.line + "\n");
  }
}

// With no relay client nothing is written for the relay, yet an open still
// sets the creator that a client connecting later is told.
TEST(PublishAppEvent, RelayMessagesOnlyWhileAClientListens) {
  testing::TempDir dir;
  NativeContext ctx;
  ctx.relay = relay::load_relay_state(dir / "live-tools.json").value();
  auto stream_rx = ctx.app_events.subscribe();
  publish_app_event(ctx, live::message_packet("s", live::LiveEvent{"chat", Json::object()}), "nick");
  publish_app_event(ctx, live::open_packet("s", std::nullopt, ""), "creator1");
  // Subscribing only after both publishes shows that nothing was queued for the relay while no
  // client listened.
  auto relay_rx = ctx.relay->shared->relay_events.subscribe();
  EXPECT_EQ(next_text(relay_rx), "(nothing)");
  EXPECT_EQ(next_text(stream_rx), R"({"data":{"data":{},"event":"chat"},"id":"s","kind":"message"})"
                                  "\n");
  EXPECT_EQ(next_text(stream_rx), "{\"avatar\":\"\",\"id\":\"s\",\"kind\":\"open\"}\n");
  // The connection fields are shared state, so the lock is held while reading them.
  std::lock_guard lk(ctx.relay->shared->connection_mutex);
  EXPECT_TRUE(ctx.relay->shared->connection.connected);
  EXPECT_EQ(ctx.relay->shared->connection.creator, "creator1");
}

// The context has no relay, yet publish_live_end still writes a close line, with no "reason" key.
TEST(PublishAppEvent, EndsOfSessionsThatNoConnectionClosed) {
  NativeContext ctx;
  auto stream_rx = ctx.app_events.subscribe();
  publish_live_end(ctx, "s_1", 1000);
  EXPECT_EQ(next_text(stream_rx), "{\"code\":1000,\"id\":\"s_1\",\"kind\":\"close\"}\n");
}

}  // namespace
}  // namespace velmora::app
