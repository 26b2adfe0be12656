#include "base/async/strand_call.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// A deadline that fires just as the strand's work finishes: cancellation and
// completion race on different threads thousands of times. Under the address
// sanitizer, a spawned coroutine whose cancellation outlives it shows up here.
TEST(StrandCall, CancellationRacingCompletionIsSafe) {
  Runtime rt(4);
  auto strand = asio::make_strand(rt.executor());
  std::atomic<int> finished{0};
  std::atomic<int> timed_out{0};
  auto task = TaskHandle::spawn(rt.executor(), [&](AbortToken) -> asio::awaitable<void> {
    for (int i = 0; i < 20000; ++i) {
      auto work = [](asio::strand<asio::any_io_executor> s) -> asio::awaitable<int> {
        auto hop = asio::post(s, asio::use_awaitable);
        co_await std::move(hop);
        co_return 7;
      };
      auto op = run_on_strand(strand, work(strand));
      asio::steady_timer timer(co_await asio::this_coro::executor, 0ms);
      auto wait = timer.async_wait(asio::use_awaitable);
      auto raced = co_await (std::move(op) || std::move(wait));
      if (raced.index() == 0) {
        EXPECT_EQ(std::get<0>(raced), 7);
        ++finished;
      } else {
        ++timed_out;
      }
    }
  });
  rt.block_on(task.join());
  EXPECT_EQ(task.error(), nullptr);
  EXPECT_EQ(finished + timed_out, 20000);
}

// A cancelled wait on the strand ends with the cancellation, and the strand
// stays usable.
TEST(StrandCall, CancellationReachesTheWorkOnTheStrand) {
  Runtime rt(2);
  auto strand = asio::make_strand(rt.executor());
  auto task = TaskHandle::spawn(rt.executor(), [&](AbortToken) -> asio::awaitable<void> {
    auto endless = [](asio::strand<asio::any_io_executor> s) -> asio::awaitable<bool> {
      asio::steady_timer t(s, 1h);
      auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return ec == asio::error::operation_aborted;
    };
    auto op = run_on_strand(strand, endless(strand));
    auto timed = with_timeout(std::move(op), 20ms);
    auto result = co_await std::move(timed);
    EXPECT_FALSE(result.has_value());
    auto quick = [](asio::strand<asio::any_io_executor>) -> asio::awaitable<int> { co_return 3; };
    auto again = run_on_strand(strand, quick(strand));
    EXPECT_EQ(co_await std::move(again), 3);
  });
  rt.block_on(task.join());
  EXPECT_EQ(task.error(), nullptr);
}

}  // namespace
}  // namespace velmora
