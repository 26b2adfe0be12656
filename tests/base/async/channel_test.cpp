/*
 * Tests for the bounded channel made by make_channel, which returns a sender and a receiver. The
 * receiver reports the end, as an empty optional, only after every sender copy is gone and the
 * queue is drained. The tests cover several cases: many suspended producers lose nothing and keep
 * their own order; queued items outlive closed senders; try_send reports full or closed without
 * taking the item; waiting senders are woken first-come first-served; closing the receiver makes
 * pending sends return false; a cancelled send or receive leaves no trace; and a plain thread can
 * receive with blocking calls.
 */
#include "base/async/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/detached.hpp>

#include "base/async/task.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

TEST(Channel, ManyProducersLoseNothingAndKeepPerSenderOrder) {
  Runtime rt(4);
  constexpr int kProducers = 8, kEach = 5000;
  // Capacity 4 against 8 producers of 5000 items each keeps most sends suspended.
  auto [tx, rx] = make_channel<std::pair<int, int>>(4);
  for (int p = 0; p < kProducers; ++p) {
    // Each coroutine holds its own sender copy.
    asio::co_spawn(rt.executor(), [p, tx = tx]() mutable -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        const bool sent = co_await tx.send(std::pair{p, i});
        EXPECT_TRUE(sent);
      }
    }, asio::detached);
  }
  // The test's own sender is dropped, so the receive loop ends when the last producer coroutine
  // finishes.
  tx.reset();
  auto got = rt.block_on([&rx = rx]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> next(kProducers, 0);
    int total = 0;
    while (auto item = co_await rx.receive()) {
      // next[p] is the index expected next from producer p. For example, after (3, 41) it becomes
      // 42.
      EXPECT_EQ(item->second, next[item->first]) << "producer " << item->first;
      next[item->first] = item->second + 1;
      ++total;
    }
    co_return std::vector<int>{total};
  }());
  EXPECT_EQ(got[0], kProducers * kEach);
}

TEST(Channel, QueuedItemsAreDeliveredAfterTheSendersClose) {
  auto [tx, rx] = make_channel<int>(8);
  EXPECT_EQ(tx.try_send(1), TrySend::sent);
  EXPECT_EQ(tx.try_send(2), TrySend::sent);
  tx.reset();
  EXPECT_EQ(rx.receive_blocking(), 1);
  EXPECT_EQ(rx.receive_blocking(), 2);
  // After the queued 1 and 2 are drained with no senders left, the receive reports the end.
  EXPECT_EQ(rx.receive_blocking(), std::nullopt);
  EXPECT_TRUE(rx.is_finished());
}

TEST(Channel, TrySendReportsFullAndClosedWithoutTakingTheItem) {
  auto [tx, rx] = make_channel<std::string>(1);
  std::string a = "a", b = "b";
  EXPECT_EQ(tx.try_send(std::move(a)), TrySend::sent);
  EXPECT_EQ(tx.try_send(std::move(b)), TrySend::full);
  EXPECT_EQ(b, "b");
  rx.close();
  EXPECT_EQ(tx.try_send(std::move(b)), TrySend::closed);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, WaitingSendersAreServedInOrderAndWokenByEachReceive) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(0), TrySend::sent);
  std::atomic<int> done{0};
  // Queue three waiting senders, one after the other.
  for (int i = 1; i <= 3; ++i) {
    asio::co_spawn(rt.executor(), [i, tx = tx, &done]() mutable -> asio::awaitable<void> {
      const bool sent = co_await tx.send(i);
      EXPECT_TRUE(sent);
      ++done;
    }, asio::detached);
    // Waiting until i senders are queued before spawning the next one fixes their arrival order.
    ASSERT_TRUE(eventually([&rx = rx, i] { return rx.waiting_senders() == static_cast<std::size_t>(i); }));
  }
  tx.reset();
  // The 0 comes from the queue; each later receive frees the slot and wakes the next sender, in
  // order 1, 2, 3.
  for (int want = 0; want <= 3; ++want) EXPECT_EQ(rx.receive_blocking(), want);
  EXPECT_EQ(rx.receive_blocking(), std::nullopt);
  EXPECT_EQ(done.load(), 3);
}

TEST(Channel, DroppingTheReceiverReleasesWaitingSenders) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(0), TrySend::sent);
  auto fut = asio::co_spawn(rt.executor(), [tx = tx]() mutable -> asio::awaitable<bool> {
    co_return co_await tx.send(1);
  }, asio::use_future);
  ASSERT_TRUE(eventually([&rx = rx] { return rx.waiting_senders() == 1; }));
  rx.close();
  // Closing the receiver makes the suspended send complete with false.
  EXPECT_FALSE(fut.get());
}

TEST(Channel, CancelledSendIsNotQueued) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(0), TrySend::sent);
  const bool sent = rt.block_on([tx = tx]() mutable -> asio::awaitable<bool> {
    // with_timeout yields an empty optional when the 30 ms pass first.
    co_return (co_await with_timeout(tx.send(1), 30ms)).has_value();
  }());
  EXPECT_FALSE(sent);
  tx.reset();
  // Only the 0 is in the channel; the cancelled 1 was never queued.
  EXPECT_EQ(rx.receive_blocking(), 0);
  EXPECT_EQ(rx.receive_blocking(), std::nullopt);
}

TEST(Channel, BlockingReceiverOnAPlainThread) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<int>(2);
  std::thread consumer([&rx = rx] {
    int sum = 0;
    while (auto v = rx.receive_blocking()) sum += *v;
    // 1 + ... + 1000 = 500500.
    EXPECT_EQ(sum, 1000 * 1001 / 2);
  });
  // The sender is moved into the coroutine, so when the coroutine ends the channel closes and the
  // consumer's loop stops.
  rt.block_on([tx = std::move(tx)]() mutable -> asio::awaitable<void> {
    for (int i = 1; i <= 1000; ++i) co_await tx.send(i);
  }());
  consumer.join();
  // On a finished, empty channel the timed receive returns nullopt.
  EXPECT_EQ(rx.receive_blocking_for(1ms), std::nullopt);
}

TEST(Channel, CancelledReceiveLeavesTheItemForTheNextReceive) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<int>(4);
  rt.block_on([&rx = rx]() -> asio::awaitable<void> {
    auto r = co_await with_timeout(rx.receive(), 10ms);
    EXPECT_FALSE(r.has_value());
  }());
  ASSERT_EQ(tx.try_send(7), TrySend::sent);
  // The timed-out receive did not consume anything, so 7 goes to the next receive.
  EXPECT_EQ(rx.receive_blocking(), 7);
}

}  // namespace
}  // namespace velmora
