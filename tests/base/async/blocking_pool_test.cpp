#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

TEST(BlockingPool, PostedJobsRunAndAThrowingOneIsDropped) {
  std::promise<void> first, second;
  post_to_blocking_pool([&] {
    first.set_value();
    throw std::runtime_error("dropped");
  });
  post_to_blocking_pool([&] { second.set_value(); });
  first.get_future().get();
  second.get_future().get();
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
