#include "base/async/task.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "base/async/broadcast.hpp"
#include "base/async/runtime.hpp"
#include "base/async/strand_call.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::sleep_for;
using testing::eventually;

TEST(Task, AbortStopsAtTheNextSuspensionAndPublishesNothingAfter) {
  Runtime rt(2);
  Broadcast<int> bus(64);
  auto rx = bus.subscribe();
  std::atomic<int> published{0};
  auto task = TaskHandle::spawn(rt.executor(), [&, bus = Broadcast<int>(bus)](AbortToken token) mutable
                                -> asio::awaitable<void> {
    for (int i = 0;; ++i) {
      co_await sleep_for(1ms);
      if (token.aborted()) co_return;
      bus.send(i);
      ++published;
    }
  });
  ASSERT_TRUE(eventually([&] { return published.load() >= 5; }));
  task.abort();
  const int at_abort = published.load();
  rt.block_on(task.join());
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(task.is_aborted());
  EXPECT_LE(published.load(), at_abort + 1);  // at most the step already past its check
  EXPECT_EQ(task.error(), nullptr);
}

TEST(Task, AbortBeforeFirstRunAndErrorsAreReported) {
  Runtime rt(2);
  std::atomic<bool> ran_past{false};
  // A signal nobody notifies: only the abort can end the wait.
  ChangeSignal never;
  auto t = TaskHandle::spawn(rt.executor(), [&](AbortToken) -> asio::awaitable<void> {
    auto watch = never.watch();
    auto waiting = watch.changed_wait();
    co_await std::move(waiting);
    ran_past = true;
  });
  t.abort();
  rt.block_on(t.join());
  EXPECT_FALSE(ran_past.load());

  auto failing = TaskHandle::spawn(rt.executor(), [](AbortToken) -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  });
  rt.block_on(failing.join());
  EXPECT_NE(failing.error(), nullptr);
}

TEST(Task, WithTimeout) {
  Runtime rt(2);
  auto fast = rt.block_on(with_timeout([]() -> asio::awaitable<int> { co_return 5; }(), 1s));
  EXPECT_EQ(fast, 5);
  auto slow = rt.block_on(with_timeout([]() -> asio::awaitable<int> {
    co_await sleep_for(10s);
    co_return 1;
  }(), 20ms));
  EXPECT_FALSE(slow.has_value());
  EXPECT_FALSE(rt.block_on(with_timeout(sleep_for(10s), 10ms)));
}

TEST(ChangeSignal, EveryChangeWakesEveryWaiter) {
  Runtime rt(4);
  ChangeSignal sig;
  std::atomic<int> woke{0};
  std::vector<std::future<void>> fs;
  for (int i = 0; i < 6; ++i) {
    auto w = sig.watch();
    fs.push_back(asio::co_spawn(rt.executor(), [&woke, w = std::move(w)]() mutable -> asio::awaitable<void> {
      co_await w.changed_wait();
      ++woke;
    }, asio::use_future));
  }
  // A change made before a waiter suspends is still seen (no lost wake-up):
  // every watch above was taken before this notify.
  sig.notify();
  for (auto& f : fs) EXPECT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(woke.load(), 6);
  EXPECT_EQ(sig.version(), 1u);
}

TEST(FairWait, LongRunningSourceIsNeverRestartedAndBothSidesAreServed) {
  Runtime rt(2);
  // The read running ahead may finish after the Persistent is gone, so what
  // it touches is shared, not on a frame that may have ended.
  struct Reads {
    std::atomic<int> started{0};
    int next = 0;
  };
  auto state = std::make_shared<Reads>();
  auto [tx, rx] = make_channel<int>(64);
  const auto counts = rt.block_on([&, rx = std::move(rx)]() mutable -> asio::awaitable<std::pair<int, int>> {
    // A "socket read" that completes every 2 ms; losing one mid-way would skip a number.
    // The executor first: a temporary lambda in a statement with a co_await
    // can be destroyed twice by GCC 12.
    const auto ex = co_await asio::this_coro::executor;
    Persistent<int> reads(ex, [state]() -> asio::awaitable<int> {
      ++state->started;
      co_await sleep_for(2ms);
      co_return state->next++;
    });
    int from_reads = 0, from_channel = 0, expect_read = 0;
    while (from_reads < 20 || from_channel < 20) {
      // The other side is always ready, yet reads must still be taken.
      while (tx.try_send(1) == TrySend::sent) {}
      const auto which = co_await select_ready(reads, rx);
      if (which == 0) {
        const int v = *reads.try_take();
        EXPECT_EQ(v, expect_read++);
        ++from_reads;
      } else {
        rx.try_receive();
        ++from_channel;
      }
    }
    co_return std::pair{from_reads, from_channel};
  }());
  EXPECT_GE(counts.first, 20);
  EXPECT_GE(counts.second, 20);
  // One read is started per result taken, plus at most one running ahead.
  EXPECT_LE(state->started.load(), counts.first + 2);
}

TEST(FairWait, WaitOnSeveralSourcesCancelsWithoutLoss) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<int>(4);
  ChangeSignal sig;
  auto w = sig.watch();
  const bool timed_out = rt.block_on([&]() -> asio::awaitable<bool> {
    co_return !(co_await with_timeout(wait_any_ready(rx, w), 10ms));
  }());
  EXPECT_TRUE(timed_out);
  ASSERT_EQ(tx.try_send(3), TrySend::sent);
  const auto which = rt.block_on(select_ready(w, rx));
  EXPECT_EQ(which, 1u);
  EXPECT_EQ(rx.try_receive(), 3);
}

// The kept deadline ends every wait on it, however the waits before it
// ended, and follows it when it moves either way.
TEST(FairWait, KeptDeadlineEndsEveryWaitAndFollowsItsMoves) {
  using Clock = std::chrono::steady_clock;
  Runtime rt(2);
  auto [tx, rx] = make_channel<int>(4);
  rt.block_on([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    const auto strand = strand_of(ex);
    EXPECT_TRUE(strand.has_value());
    if (!strand) co_return;
    DeadlineWait wait(ex);
    // Sends once the waiter is suspended: a post to its strand runs only then.
    auto send_while_waiting = [&] { asio::post(*strand, [&tx] { tx.try_send(1); }); };
    struct Case {
      const char* name;
      Clock::duration deadline;  // from now
      bool woken_by_source;
    };
    const Case cases[] = {
        {"a source ends the wait before the deadline", 150ms, true},
        {"the same deadline ends the next wait", 0ms, false},
        {"a later deadline", 40ms, false},
        {"armed far ahead, then woken", 1h, true},
        {"an earlier deadline than the armed one", 30ms, false},
    };
    Clock::time_point deadline = Clock::now();
    for (const auto& c : cases) {
      if (c.deadline != 0ms) deadline = Clock::now() + c.deadline;
      if (c.woken_by_source) send_while_waiting();
      auto op = wait.until(deadline, rx);
      auto timed = with_timeout(std::move(op), 20s);
      const bool ended = co_await std::move(timed);
      // (No SCOPED_TRACE: the coroutine may resume on another thread.)
      EXPECT_TRUE(ended) << c.name;
      if (c.woken_by_source) {
        EXPECT_EQ(rx.try_receive(), 1) << c.name;
      } else {
        EXPECT_GE(Clock::now(), deadline) << c.name;
      }
    }
  }());
}

}  // namespace
}  // namespace velmora
