#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"

namespace velmora {
namespace {

TEST(BlockingPool, AwaitedJobGivesItsResultOrException) {
  Runtime rt(1);
  const auto caller = std::this_thread::get_id();
  auto job = []() -> asio::awaitable<std::thread::id> {
    auto op = on_blocking_pool([] { return std::this_thread::get_id(); });
    auto id = co_await std::move(op);
    co_return id;
  };
  EXPECT_NE(rt.block_on(job()), caller);
  auto failing = []() -> asio::awaitable<int> {
    auto op = on_blocking_pool([]() -> int { throw std::runtime_error("disk"); });
    co_return co_await std::move(op);
  };
  EXPECT_THROW(rt.block_on(failing()), std::runtime_error);
}

// A throwing job takes no pool thread with it: every job posted after it,
// more than the pool has threads, still runs. A fault fails here in a
// minute, not at CTest's time-out.
TEST(BlockingPool, PostedJobsRunAndAThrowingOneIsDropped) {
  constexpr auto kLimit = std::chrono::minutes(1);
  constexpr int kThrowing = 16, kAfter = 16;
  // Shared with the jobs: a failed wait leaves them nothing dangling.
  auto thrown = std::make_shared<std::vector<std::promise<void>>>(kThrowing);
  auto ran = std::make_shared<std::vector<std::promise<void>>>(kAfter);
  std::vector<std::future<void>> done;
  for (int i = 0; i < kThrowing; ++i) {
    done.push_back((*thrown)[i].get_future());
    post_to_blocking_pool([thrown, i] {
      (*thrown)[i].set_value();
      throw std::runtime_error("dropped");
    });
  }
  for (int i = 0; i < kAfter; ++i) {
    done.push_back((*ran)[i].get_future());
    post_to_blocking_pool([ran, i] { (*ran)[i].set_value(); });
  }
  for (auto& f : done) ASSERT_EQ(f.wait_for(kLimit), std::future_status::ready);
}

// A part handed to the pool ends with its result or exception, and join()
// never waits on a pool whose every thread is busy: the caller runs it.
TEST(BlockingPool, ParallelPartEndsEvenWhenThePoolIsTaken) {
  const std::string text = "abc";
  ParallelPart<std::size_t> size([&text] { return text.size(); });
  EXPECT_EQ(size.join(), 3u);
  ParallelPart<int> failing([]() -> int { throw std::runtime_error("digest"); });
  EXPECT_THROW(failing.join(), std::runtime_error);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  constexpr int kMoreThanThePool = 16;
  for (int i = 0; i < kMoreThanThePool; ++i) {
    post_to_blocking_pool([released] { released.wait(); });
  }
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  {
    ParallelPart<int> part([&ran_on] {
      ran_on = std::this_thread::get_id();
      return 7;
    });
    EXPECT_EQ(part.join(), 7);
  }
  EXPECT_EQ(ran_on, caller);
  release.set_value();
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// Posts from other threads, posts from its own handlers, a timer and a
// blocking-pool round trip all come back on the one thread; shutdown joins
// it, and a post after that runs nowhere.
TEST(Runtime, SingleThreadExecutorKeepsItsWorkOnOneThread) {
  Runtime rt(4);
  auto ex = rt.single_thread_executor();
  EXPECT_TRUE(ex == rt.single_thread_executor());

  std::mutex m;
  std::vector<std::thread::id> seen;
  auto note = [&] {
    std::lock_guard lk(m);
    seen.push_back(std::this_thread::get_id());
  };
  constexpr int kPosters = 4, kPerPoster = 50;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&] {
      for (int i = 0; i < kPerPoster; ++i) asio::post(ex, [&, ex] { note(); asio::post(ex, note); });
    });
  }
  for (auto& t : posters) t.join();
  auto chain = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    note();
    auto op = on_blocking_pool([] {});
    co_await std::move(op);
    note();
  };
  // Queued behind every post; its timer fires behind every follow-up.
  asio::co_spawn(ex, chain(), asio::use_future).get();

  {
    std::lock_guard lk(m);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kPosters * kPerPoster * 2 + 2));
    for (const auto& id : seen) EXPECT_EQ(id, seen.front());
    EXPECT_NE(seen.front(), std::this_thread::get_id());
  }

  rt.shutdown();
  bool ran = false;
  asio::post(rt.single_thread_executor(), [&] { ran = true; });
  EXPECT_FALSE(ran);
}

// A coroutine that shutdown's last round resumes may start another blocking
// job (a command that only then took its lock and began its file work):
// shutdown waits for that one too and runs the coroutine to its end, instead
// of leaving it to be destroyed with the context.
TEST(Runtime, ShutdownRunsWhatJobsHandBackToTheEnd) {
  Runtime rt(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> begun;
  std::atomic<int> steps{0};
  auto chain = [&steps, &begun, released]() -> asio::awaitable<void> {
    auto first = on_blocking_pool([&begun, released] {
      begun.set_value();
      released.wait();
    });
    co_await std::move(first);
    ++steps;
    auto second = on_blocking_pool([] {});
    co_await std::move(second);
    ++steps;
  };
  asio::co_spawn(asio::make_strand(rt.executor()), chain(), asio::detached);
  begun.get_future().wait();
  // The first job ends only once the workers are stopping: what it hands
  // back is left to shutdown.
  std::thread releaser([&] {
    while (!rt.context().stopped()) std::this_thread::yield();
    release.set_value();
  });
  rt.shutdown();
  releaser.join();
  EXPECT_EQ(steps.load(), 2);
}

}  // namespace
}  // namespace velmora
