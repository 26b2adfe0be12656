/*
 * Tests for a bounded broadcast bus. The first test checks that receivers on a thread pool see
 * every value from two publishing threads, either received or counted in Lagged reports, and that
 * any two receivers see shared values in one order. The other tests check four things: a receiver
 * that falls behind gets a Lagged count instead of holding up send; receivers share one stored
 * value; a capped subscribe admits exactly the cap under racing threads; and a receiver gets only
 * values sent after it subscribed.
 */
#include "base/async/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/async/runtime.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(Broadcast, EveryReceiverSeesEveryValueInOneOrder) {
  Runtime rt(4);
  auto owner = std::make_unique<Broadcast<int>>(16);
  Broadcast<int>& bus = *owner;
  constexpr int kReceivers = 4, kValues = 20000;
  std::vector<std::future<std::vector<int>>> results;
  std::vector<BroadcastReceiver<int>> rxs;
  // All receivers subscribe before anything is sent, because a receiver gets only values sent
  // after subscribing.
  for (int r = 0; r < kReceivers; ++r) rxs.push_back(bus.subscribe());
  EXPECT_EQ(bus.receiver_count(), 4u);
  for (auto& rx : rxs) {
    results.push_back(asio::co_spawn(rt.executor(), [rx = std::move(rx)]() mutable -> asio::awaitable<std::vector<int>> {
      std::vector<int> seen;
      std::uint64_t lost = 0;
      for (;;) {
        auto r = co_await rx.receive();
        if (auto* v = std::get_if<BroadcastReceiver<int>::Value>(&r)) {
          seen.push_back(**v);
        } else if (auto* l = std::get_if<Lagged>(&r)) {
          lost += l->missed;
        } else {
          break;
        }
      }
      seen.push_back(-static_cast<int>(lost));
      co_return seen;
    }, asio::use_future));
  }
  // Two publishing threads; the broadcast must give all receivers one order.
  {
    Broadcast<int> a(bus), b(bus);
    std::thread t1([&a] { for (int i = 0; i < kValues / 2; ++i) { a.send(2 * i); if (i % 64 == 0) std::this_thread::yield(); } });
    std::thread t2([&b] { for (int i = 0; i < kValues / 2; ++i) { b.send(2 * i + 1); if (i % 64 == 0) std::this_thread::yield(); } });
    t1.join();
    t2.join();
  }
  owner.reset();  // last sender gone: receivers end
  std::vector<std::vector<int>> seen;
  for (auto& f : results) seen.push_back(f.get());
  for (auto& s : seen) {
    const int lost = -s.back();
    s.pop_back();
    // Each value is either seen or counted as lost. For example, 19990 seen plus 10 lost gives
    // 20000.
    EXPECT_EQ(static_cast<int>(s.size()) + lost, kValues);
  }
  // Where two receivers both saw a pair of values, they saw them in the same order.
  std::vector<std::unordered_map<int, std::size_t>> pos(kReceivers);
  for (int r = 0; r < kReceivers; ++r) {
    // Values are unique, since t1 sends evens and t2 sends odds, so each key records the one
    // position of that value.
    for (std::size_t i = 0; i < seen[r].size(); ++i) pos[r][seen[r][i]] = i;
  }
  for (int r = 1; r < kReceivers; ++r) {
    // Each neighbouring pair in receiver 0's order is checked only when receiver r also saw both
    // values.
    for (std::size_t i = 1; i < seen[0].size(); ++i) {
      auto a = pos[r].find(seen[0][i - 1]), b = pos[r].find(seen[0][i]);
      if (a != pos[r].end() && b != pos[r].end()) {
        ASSERT_LT(a->second, b->second);
      }
    }
  }
}

TEST(Broadcast, SlowReceiverLagsWithoutBlockingThePublisher) {
  Broadcast<std::string> bus(4);
  auto slow = bus.subscribe();
  // Capacity is 4, so 10 sends overwrite the oldest 6 values.
  for (int i = 0; i < 10; ++i) bus.send(std::to_string(i));  // never waits
  auto r = slow.try_receive();
  ASSERT_TRUE(r);
  ASSERT_TRUE(std::holds_alternative<Lagged>(*r));
  // The 6 missed values are 0..5, so values 6..9 remain to be received.
  EXPECT_EQ(std::get<Lagged>(*r).missed, 6u);
  for (int want = 6; want < 10; ++want) {
    auto v = slow.try_receive();
    ASSERT_TRUE(v);
    EXPECT_EQ(*std::get<0>(*v), std::to_string(want));
  }
  // Once caught up, try_receive returns an empty result rather than waiting.
  EXPECT_FALSE(slow.try_receive());
}

TEST(Broadcast, ValuesAreSharedNotCopied) {
  Broadcast<std::string> bus(4);
  auto a = bus.subscribe(), b = bus.subscribe();
  bus.send("line");
  auto va = std::get<0>(*a.try_receive()), vb = std::get<0>(*b.try_receive());
  // Equal addresses mean both receivers hold the same stored string.
  EXPECT_EQ(va.get(), vb.get());
}

TEST(Broadcast, LimitedSubscriptionIsAtomic) {
  Broadcast<int> bus(4);
  std::atomic<int> admitted{0};
  std::vector<std::thread> ts;
  std::mutex m;
  std::vector<BroadcastReceiver<int>> kept;
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&] {
      // Sixteen threads race for a cap of 4; the check and the subscribe must happen as one step,
      // or more than 4 would get in.
      if (auto rx = bus.subscribe_if_fewer_than(4)) {
        ++admitted;
        std::lock_guard lk(m);
        kept.push_back(std::move(*rx));
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(admitted.load(), 4);
  EXPECT_EQ(bus.receiver_count(), 4u);
  kept.pop_back();
  EXPECT_EQ(bus.receiver_count(), 3u);
  EXPECT_TRUE(bus.subscribe_if_fewer_than(4));
}

TEST(Broadcast, ReceiverSeesOnlyValuesSentAfterSubscribing) {
  Broadcast<int> bus(8);
  bus.send(1);
  auto rx = bus.subscribe();
  // The 1 was sent before subscribing, so it is never delivered.
  EXPECT_FALSE(rx.try_receive());
  bus.send(2);
  EXPECT_EQ(*std::get<0>(*rx.try_receive()), 2);
}

}  // namespace
}  // namespace velmora
