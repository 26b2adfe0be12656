#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "base/async/runtime.hpp"
#include "support/eventually.hpp"

namespace velmora::testing {

// A suspension of the calling coroutine for `d`, for code that must hold
// something across a real wait; never used to order events.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace velmora::testing
