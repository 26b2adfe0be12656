// Waits, up to a bound, until a condition holds, for state that offers no
// event to wait on (a waiter queued, a counter reached). True when it held.
#pragma once

#include <chrono>
#include <thread>

namespace velmora::testing {

template <class Condition>
bool wait_until(Condition done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace velmora::testing
