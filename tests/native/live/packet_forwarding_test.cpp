#include "native/live/packet_forwarding.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"

namespace velmora::live {
namespace {

LiveEvent event(std::string kind, int n) { return LiveEvent{std::move(kind), Json{{"n", n}}}; }

using Result = std::expected<bool, LiveClose>;

// Runs forward_live_events on the runtime; the future holds its result.
std::future<Result> start_forward(Runtime& rt, std::vector<LiveItem> items, PacketSender& tx) {
  return asio::co_spawn(
      rt.executor(),
      [items = std::move(items), &tx]() mutable -> asio::awaitable<Result> {
        std::string id = "conn-1";
        auto op = forward_live_events(std::move(items), std::move(id), tx);
        co_return co_await std::move(op);
      },
      asio::use_future);
}

TEST(ForwardLiveEvents, StopsAtRoomEnded) {
  Runtime rt(1);
  auto [tx, rx] = make_channel<Json>(8);
  auto done = start_forward(rt, {event("chat", 1), RoomEnded{}, event("like", 3)}, tx);
  Result r = done.get();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(rx.size(), 1u);
  auto packet = rx.try_receive();
  ASSERT_TRUE(packet);
  EXPECT_EQ(dump_json(*packet), R"({"data":{"data":{"n":1},"event":"chat"},"id":"conn-1","kind":"message"})");
}

TEST(ForwardLiveEvents, EmptyListSendsNothing) {
  Runtime rt(1);
  auto [tx, rx] = make_channel<Json>(8);
  Result r = start_forward(rt, {}, tx).get();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(rx.size(), 0u);
}

TEST(ForwardLiveEvents, DroppedReceiverGivesRendererClosed) {
  Runtime rt(1);
  auto [tx, rx] = make_channel<Json>(8);
  rx.close();
  Result r = start_forward(rt, {event("chat", 1), event("like", 2)}, tx).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (LiveClose{1011, "renderer-closed"}));
  EXPECT_EQ(dump_json(close_packet("conn-1", r.error())),
            R"({"code":1011,"id":"conn-1","kind":"close","reason":"renderer-closed"})");
}

TEST(ForwardLiveEvents, FullChannelWaitsAndLosesNothing) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<Json>(1);
  std::vector<LiveItem> items;
  for (int i = 0; i < 20; ++i) items.emplace_back(event("chat", i));
  auto done = start_forward(rt, std::move(items), tx);
  for (int i = 0; i < 20; ++i) {
    auto packet = rx.receive_blocking();
    ASSERT_TRUE(packet);
    EXPECT_EQ((*packet)["data"]["data"]["n"], i);
  }
  Result r = done.get();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(SendToRenderer, FailsOnlyWhenTheReceiverIsGone) {
  Runtime rt(1);
  auto [tx, rx] = make_channel<Json>(2);
  auto first = asio::co_spawn(
                   rt.executor(),
                   [&tx = tx]() -> asio::awaitable<std::expected<void, LiveClose>> {
                     Json packet = {{"a", 1}};
                     auto op = send_to_renderer(tx, std::move(packet));
                     co_return co_await std::move(op);
                   },
                   asio::use_future)
                   .get();
  EXPECT_TRUE(first);
  EXPECT_EQ(rx.receive_blocking(), (Json{{"a", 1}}));
  rx.close();
  auto second = asio::co_spawn(
                    rt.executor(),
                    [&tx = tx]() -> asio::awaitable<std::expected<void, LiveClose>> {
                      Json packet = {{"a", 2}};
                      auto op = send_to_renderer(tx, std::move(packet));
                      co_return co_await std::move(op);
                    },
                    asio::use_future)
                    .get();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), renderer_closed());
}

TEST(ClosePacket, AbsentReasonIsNull) {
  EXPECT_EQ(dump_json(close_packet("x", room_ended())), R"({"code":4005,"id":"x","kind":"close","reason":null})");
}

TEST(Packets, EveryKindHasItsForm) {
  EXPECT_EQ(dump_json(open_packet("s", 7300000000000000042, "https://a")),
            R"({"avatar":"https://a","id":"s","kind":"open","roomId":"7300000000000000042"})");
  EXPECT_EQ(dump_json(open_packet("c", std::nullopt, "")), R"({"avatar":"","id":"c","kind":"open"})");
  EXPECT_EQ(dump_json(end_packet("s", 1000)), R"({"code":1000,"id":"s","kind":"close"})");
  EXPECT_EQ(dump_json(message_packet("s", event("chat", 2))),
            R"({"data":{"data":{"n":2},"event":"chat"},"id":"s","kind":"message"})");
}

}  // namespace
}  // namespace velmora::live
