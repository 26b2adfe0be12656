#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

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

}  // namespace
}  // namespace velmora
