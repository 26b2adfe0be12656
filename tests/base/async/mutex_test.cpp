/*
 * Tests for AsyncMutex, whose lock and try_lock yield a guard that releases the mutex when it is
 * destroyed. They check mutual exclusion among coroutines on four threads, including while the
 * holder is suspended. They also check that waiters get the lock in arrival order with no try_lock
 * barging in, that a timed-out waiter leaves the queue without blocking later ones, and that
 * aborting the holding task releases the lock.
 */
#include "base/async/mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/async/task.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::sleep_for;
using testing::eventually;

TEST(AsyncMutex, ExcludesAcrossThreadsAndSuspensions) {
  Runtime rt(4);
  AsyncMutex m;
  // These plain ints are touched only while the lock is held; max_inside above 1 would show
  // overlap.
  int inside = 0, max_inside = 0;
  long counter = 0;
  std::vector<std::future<void>> fs;
  for (int t = 0; t < 16; ++t) {
    fs.push_back(asio::co_spawn(rt.executor(), [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        auto g = co_await m.lock();
        max_inside = std::max(max_inside, ++inside);
        // The read-modify-write is split around a suspension, so any overlap would lose increments
        // and leave counter below 3200.
        long c = counter;
        if (i % 50 == 0) co_await sleep_for(100us);  // held across a suspension
        counter = c + 1;
        --inside;
      }
    }, asio::use_future));
  }
  for (auto& f : fs) f.get();
  EXPECT_EQ(counter, 16 * 200);
  EXPECT_EQ(max_inside, 1);
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  // A single thread makes the waiters' arrival order follow their spawn order.
  Runtime rt(1);
  AsyncMutex m;
  auto first = m.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(m.try_lock());
  std::vector<int> order;
  std::mutex om;
  std::vector<std::future<void>> fs;
  for (int i = 0; i < 5; ++i) {
    fs.push_back(asio::co_spawn(rt.executor(), [&, i]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      std::lock_guard lk(om);
      order.push_back(i);
    }, asio::use_future));
    // Arrive one after the other.
    ASSERT_TRUE(eventually([&] { return m.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  // A try_lock cannot barge in while waiters queue.
  EXPECT_FALSE(m.try_lock());
  // Releasing the first guard hands the lock to waiter 0, and each release then passes it to the
  // next.
  first.reset();
  for (auto& f : fs) f.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, CancelledWaiterNeitherDeadlocksNorStarvesOthers) {
  Runtime rt(2);
  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  // This waiter gives up; the next one must still get the lock.
  auto gave_up = asio::co_spawn(rt.executor(), [&]() -> asio::awaitable<bool> {
    auto g = co_await with_timeout(m.lock(), 20ms);
    // True when the 20 ms timeout won and no guard was obtained.
    co_return !g.has_value();
  }, asio::use_future);
  EXPECT_TRUE(gave_up.get());
  // The next waiter queues behind the one that gave up.
  auto later = asio::co_spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    auto g = co_await m.lock();
  }, asio::use_future);
  // Only the new waiter is counted, so the cancelled one was removed from the queue.
  ASSERT_TRUE(eventually([&] { return m.waiting() == 1; }));
  held.reset();
  EXPECT_EQ(later.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, GuardReleasedWhenTaskIsAborted) {
  Runtime rt(2);
  AsyncMutex m;
  std::promise<void> locked;
  auto task = TaskHandle::spawn(rt.executor(), [&](AbortToken) -> asio::awaitable<void> {
    auto g = co_await m.lock();
    locked.set_value();
    // The long sleep keeps the guard alive until the abort.
    co_await sleep_for(10s);
  });
  ASSERT_EQ(locked.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(m.is_locked());
  task.abort();
  rt.block_on(task.join());
  // Aborting destroys the frame, and with it the guard.
  EXPECT_FALSE(m.is_locked());
}

}  // namespace
}  // namespace velmora
