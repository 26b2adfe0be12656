/*
 * Keeps the state the watcher thread shares with its owner: an atomic claim of the orderly end,
 * and a mutex-guarded stop flag that the watcher waits on.
 */
#include "platform/signals.hpp"

namespace velmora::platform {

bool EndWatch::claim_ending(int code) {
  // exchange lets only the first caller through; a later call keeps the first code.
  if (ending_.exchange(true)) return false;
  ending_code_.store(code);
  return true;
}

bool EndWatch::stopped_within(std::chrono::milliseconds limit) {
  std::unique_lock lk(mutex_);
  return cv_.wait_for(lk, limit, [this] { return stopping_; });
}

bool EndWatch::stopping() {
  std::lock_guard lk(mutex_);
  return stopping_;
}

void EndWatch::stop(const std::function<void()>& wake) {
  // No watcher thread was started, so there is nothing to wake or join.
  if (!watcher.joinable()) return;
  {
    std::lock_guard lk(mutex_);
    // The flag is set under the mutex before notify_all, so wait_for's predicate cannot miss it.
    stopping_ = true;
  }
  cv_.notify_all();
  wake();
  watcher.join();
}

}  // namespace velmora::platform
