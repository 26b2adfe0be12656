/*
 * Checks how LIVE items reach the renderer and how each packet is written out. forward_live_events
 * runs on a Runtime through start_forward, which turns its coroutine result into a future; every
 * packet it sends carries the connection id "conn-1" and lands in a bounded channel read from the
 * test thread. Its result is true when a RoomEnded item stopped forwarding, false when the list
 * ran out, and a renderer-closed LiveClose when the receiving side was gone. send_to_renderer is
 * checked on its own, and write_packet against the exact text of the event-stream line and, for
 * messages given a creator, the relay message.
 */
#include "native/live/packet_forwarding.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "native/live/support/packet_json.hpp"

namespace velmora::live {
namespace {

// Each event carries its index as data {"n": n}, so a test can tell which events arrived and in
// what order.
LiveEvent event(std::string kind, int n) { return LiveEvent{std::move(kind), Json{{"n", n}}}; }

using Result = std::expected<bool, LiveClose>;
using testing::packet_text;

// Runs forward_live_events on the runtime; the future holds its result.
std::future<Result> start_forward(Runtime& rt, std::vector<LiveItem> items, PacketSender& tx) {
  // The items are moved into the coroutine, but tx is held by reference, so the sender must
  // outlive the wait on the returned future.
  return asio::co_spawn(
      rt.executor(),
      [items = std::move(items), &tx]() mutable -> asio::awaitable<Result> {
        std::string id = "conn-1";
        auto op = forward_live_events(std::move(items), std::move(id), tx);
        co_return co_await std::move(op);
      },
      asio::use_future);
}

// Forwarding stops at RoomEnded without sending it: only the chat before it arrives, the like
// after it is dropped, and the result is true.
TEST(ForwardLiveEvents, StopsAtRoomEnded) {
  Runtime rt(1);
  auto [tx, rx] = make_channel<LivePacket>(8);
  auto done = start_forward(rt, {event("chat", 1), RoomEnded{}, event("like", 3)}, tx);
  Result r = done.get();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(rx.size(), 1u);
  auto packet = rx.try_receive();
  ASSERT_TRUE(packet);
  // Keys are written in sorted order, and the event's own data sits nested under data.data.
  EXPECT_EQ(packet_text(*packet), R"({"data":{"data":{"n":1},"event":"chat"},"id":"conn-1","kind":"message"})");
}

// With nothing to forward the result is false, the same as a list that ran out, and no packet is
// sent.
TEST(ForwardLiveEvents, EmptyListSendsNothing) {
  Runtime rt(1);
  auto [tx, rx] = make_channel<LivePacket>(8);
  Result r = start_forward(rt, {}, tx).get();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(rx.size(), 0u);
}

// Closing the receiver first makes the first send fail, which ends forwarding with code 1011 and
// reason renderer-closed; the close packet built from that error carries both.
TEST(ForwardLiveEvents, DroppedReceiverGivesRendererClosed) {
  Runtime rt(1);
  auto [tx, rx] = make_channel<LivePacket>(8);
  rx.close();
  Result r = start_forward(rt, {event("chat", 1), event("like", 2)}, tx).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (LiveClose{1011, "renderer-closed"}));
  EXPECT_EQ(packet_text(close_packet("conn-1", r.error())),
            R"({"code":1011,"id":"conn-1","kind":"close","reason":"renderer-closed"})");
}

// A channel of capacity 1 makes the forwarder wait on every send while this thread takes packets
// one at a time; all 20 must arrive in order with the connection id, and the result is false since
// no RoomEnded came.
TEST(ForwardLiveEvents, FullChannelWaitsAndLosesNothing) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<LivePacket>(1);
  std::vector<LiveItem> items;
  for (int i = 0; i < 20; ++i) items.emplace_back(event("chat", i));
  auto done = start_forward(rt, std::move(items), tx);
  for (int i = 0; i < 20; ++i) {
    auto packet = rx.receive_blocking();
    ASSERT_TRUE(packet);
    const auto* got = std::get_if<LiveEvent>(&packet->body);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->data["n"], i);
    EXPECT_EQ(packet->id, "conn-1");
  }
  Result r = done.get();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(SendToRenderer, FailsOnlyWhenTheReceiverIsGone) {
  Runtime rt(1);
  auto [tx, rx] = make_channel<LivePacket>(2);
  auto first = asio::co_spawn(
                   rt.executor(),
                   [&tx = tx]() -> asio::awaitable<std::expected<void, LiveClose>> {
                     LivePacket packet = end_packet("a", 1);
                     auto op = send_to_renderer(tx, std::move(packet));
                     co_return co_await std::move(op);
                   },
                   asio::use_future)
                   .get();
  // The first send goes through while the receiver is open; after rx.close() the same call fails
  // with renderer_closed().
  EXPECT_TRUE(first);
  auto taken = rx.receive_blocking();
  ASSERT_TRUE(taken);
  // An end packet is written as a close with its code and no reason key.
  EXPECT_EQ(packet_text(*taken), R"({"code":1,"id":"a","kind":"close"})");
  rx.close();
  auto second = asio::co_spawn(
                    rt.executor(),
                    [&tx = tx]() -> asio::awaitable<std::expected<void, LiveClose>> {
                      LivePacket packet = end_packet("a", 2);
                      auto op = send_to_renderer(tx, std::move(packet));
                      co_return co_await std::move(op);
                    },
                    asio::use_future)
                    .get();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), renderer_closed());
}

// Every kind of packet as the event stream's line and, for a message, the
// relay's message: the bytes the program has always published for it.
TEST(WritePacket, EveryKindAsLineAndRelayMessage) {
  // The data mixes escapes, non-ASCII text, the largest 64-bit unsigned value, a float, a negative
  // number and a null, all of which must come through unchanged.
  const Json chat = Json::parse(R"({"content":"cześć \"hi\"\n\t\\","user":{"nickname":"Żaba","userId":"7001"},)"
                                R"("emotes":[],"n":-3,"big":18446744073709551615,"f":1.5,"none":null})");
  struct Case {
    const char* name;
    LivePacket packet;
    std::string creator;
    std::string line;   // without its line feed
    std::string relay;  // "" when the packet gives none
  };
  const Case cases[] = {
      {"native open", open_packet("s_1", 7300000000000000042, "https://p16.example/a.webp?x=1&y=\"2\""), "nick",
       R"({"avatar":"https://p16.example/a.webp?x=1&y=\"2\"","id":"s_1","kind":"open","roomId":"7300000000000000042"})",
       ""},
      {"capture open", open_packet("c", std::nullopt, ""), "nick", R"({"avatar":"","id":"c","kind":"open"})", ""},
      {"negative room", open_packet("c", -5, ""), "", R"({"avatar":"","id":"c","kind":"open","roomId":"-5"})", ""},
      {"chat", message_packet("s_1", LiveEvent{"chat", chat}), "creator.x",
       R"({"data":{"data":{"big":18446744073709551615,"content":"cześć \"hi\"\n\t\\","emotes":[],"f":1.5,"n":-3,)"
       R"("none":null,"user":{"nickname":"Żaba","userId":"7001"}},"event":"chat"},"id":"s_1","kind":"message"})",
       R"({"creator":"creator.x","data":{"big":18446744073709551615,"content":"cześć \"hi\"\n\t\\","emotes":[],)"
       R"("f":1.5,"n":-3,"none":null,"user":{"nickname":"Żaba","userId":"7001"}},"event":"chat"})"},
      {"empty data", message_packet("s_1", LiveEvent{"like", Json::object()}), "n",
       R"({"data":{"data":{},"event":"like"},"id":"s_1","kind":"message"})",
       R"({"creator":"n","data":{},"event":"like"})"},
      {"data with a creator of its own", message_packet("s_1", LiveEvent{"gift", Json{{"creator", "x"}, {"a", 1}}}), "n",
       R"({"data":{"data":{"a":1,"creator":"x"},"event":"gift"},"id":"s_1","kind":"message"})",
       R"({"creator":"n","data":{"a":1,"creator":"x"},"event":"gift"})"},
      {"data not an object", message_packet("s_1", LiveEvent{"x", Json::array({1, "a"})}), "n",
       R"({"data":{"data":[1,"a"],"event":"x"},"id":"s_1","kind":"message"})",
       R"({"creator":"n","data":[1,"a"],"event":"x"})"},
      {"bad UTF-8 everywhere", message_packet("i\xC3", LiveEvent{"k\xFF", Json{{"t", "a\xC3"}}}), "ni\xC3",
       "{\"data\":{\"data\":{\"t\":\"a\xEF\xBF\xBD\"},\"event\":\"k\xEF\xBF\xBD\"},\"id\":\"i\xEF\xBF\xBD\",\"kind\":\"message\"}",
       "{\"creator\":\"ni\xEF\xBF\xBD\",\"data\":{\"t\":\"a\xEF\xBF\xBD\"},\"event\":\"k\xEF\xBF\xBD\"}"},
      {"control characters", message_packet("a\"b\\c", LiveEvent{"x\x01", Json{{"\x1f", "\x7f"}}}), "\n",
       "{\"data\":{\"data\":{\"\\u001f\":\"\x7f\"},\"event\":\"x\\u0001\"},\"id\":\"a\\\"b\\\\c\",\"kind\":\"message\"}",
       "{\"creator\":\"\\n\",\"data\":{\"\\u001f\":\"\x7f\"},\"event\":\"x\\u0001\"}"},
      {"close with a reason", close_packet("s_1", LiveClose{4404, "offline"}), "nick",
       R"({"code":4404,"id":"s_1","kind":"close","reason":"offline"})", ""},
      {"close without a reason", close_packet("x", room_ended()), "nick",
       R"({"code":4005,"id":"x","kind":"close","reason":null})", ""},
      {"end", end_packet("s_1", 1000), "", R"({"code":1000,"id":"s_1","kind":"close"})", ""},
      {"end of a refused start", end_packet("s-2", 1011), "", R"({"code":1011,"id":"s-2","kind":"close"})", ""},
  };
  // Both calls must give the same line ending in one line feed; without a creator no relay is
  // made, and with one only message packets get a relay.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PacketTexts plain = write_packet(c.packet);
    EXPECT_EQ(plain.line, c.line + "\n");
    EXPECT_FALSE(plain.relay.has_value());
    const PacketTexts relayed = write_packet(c.packet, c.creator);
    EXPECT_EQ(relayed.line, c.line + "\n");
    EXPECT_EQ(relayed.relay.value_or(""), c.relay);
  }
}

}  // namespace
}  // namespace velmora::live
