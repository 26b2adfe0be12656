// publish_app_event writes a LIVE message's data once and builds the relay's
// message and the stream's line around it: both must read exactly as the
// whole objects written one by one.
#include "native/app/app_events.hpp"

#include <gtest/gtest.h>

#include "native/app/native_context.hpp"
#include "native/relay/live_tools.hpp"
#include "support/temp_dir.hpp"

namespace velmora::app {
namespace {

std::string next_text(BroadcastReceiver<std::string>& rx) {
  auto got = rx.try_receive();
  if (!got) return "(nothing)";
  auto* text = std::get_if<std::shared_ptr<const std::string>>(&*got);
  return text ? **text : "(not a value)";
}

TEST(PublishAppEvent, LinesAndRelayMessagesReadAsTheWholeObjects) {
  testing::TempDir dir;
  NativeContext ctx;
  ctx.relay = relay::load_relay_state(dir / "live-tools.json").value();
  auto relay_rx = ctx.relay->shared->relay_events.subscribe();
  auto stream_rx = ctx.app_events.subscribe();

  const Json data = {{"event", "gift"}, {"data", {{"b", 1}, {"a", "ż\xFF"}}}};
  const Json events[] = {
      {{"id", "x_1"}, {"kind", "message"}, {"data", data}},
      {{"kind", "message"}, {"data", data}},
      {{"kind", "message"}, {"data", Json::object()}},
      // A member before "data", or one before "creator" in the data.
      {{"id", "x_1"}, {"kind", "message"}, {"data", data}, {"avatar", "a"}},
      {{"id", "x_1"}, {"kind", "message"}, {"data", {{"creator", "old"}, {"event", "x"}}}},
      {{"id", "x_1"}, {"kind", "message"}, {"data", {{"a", 1}, {"event", "x"}}}},
  };
  for (const Json& event : events) {
    SCOPED_TRACE(dump_json(event));
    publish_app_event(ctx, event, "ni\xC3");
    EXPECT_EQ(next_text(stream_rx), dump_json(event) + "\n");
    Json relayed = event["data"];
    relayed["creator"] = "ni\xC3";
    EXPECT_EQ(next_text(relay_rx), dump_json(relayed));
  }
}

TEST(PublishAppEvent, EndsOfSessionsThatNoConnectionClosed) {
  NativeContext ctx;
  auto stream_rx = ctx.app_events.subscribe();
  publish_live_end(ctx, "s_1", 1000);
  EXPECT_EQ(next_text(stream_rx), "{\"code\":1000,\"id\":\"s_1\",\"kind\":\"close\"}\n");
}

}  // namespace
}  // namespace velmora::app
