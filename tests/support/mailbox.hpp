// Hands values from callbacks on other threads to the test thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace velmora::testing {

template <class T>
class Mailbox {
 public:
  void push(T value) {
    {
      std::lock_guard lk(mutex_);
      items_.push_back(std::move(value));
    }
    cv_.notify_all();
  }
  // The next value; nothing if none came within the (generous) limit.
  std::optional<T> pop(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lk(mutex_);
    if (!cv_.wait_for(lk, limit, [&] { return !items_.empty(); })) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  std::size_t size() const {
    std::lock_guard lk(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

}  // namespace velmora::testing
