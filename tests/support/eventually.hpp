#pragma once

#include <chrono>
#include <thread>

#include "support/time_scale.hpp"

namespace velmora::testing {

// Polls `condition` until it holds or `limit` (stretched under sanitizers)
// passes; whether it held. For
// state another thread or process changes with nothing to wait on.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace velmora::testing
