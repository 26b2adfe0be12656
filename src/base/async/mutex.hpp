// Asynchronous lock: waiters are suspended, served strictly in arrival order,
// and the guard may be held across co_await. A cancelled waiter leaves the
// queue without disturbing the others. AsyncGuarded<T> puts the value it
// guards inside the lock, so its guard is the only way to reach it.
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/watcher.hpp"

namespace velmora {

class AsyncMutex {
  struct State {
    std::mutex mutex;
    bool locked = false;
    std::deque<WatcherPtr> waiters;
  };

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : s_(std::move(o.s_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    explicit operator bool() const { return s_ != nullptr; }

    void unlock() {
      if (!s_) return;
      auto s = std::move(s_);
      std::unique_lock lk(s->mutex);
      // Hand the lock straight to the oldest waiter that is still waiting.
      while (!s->waiters.empty()) {
        auto w = std::move(s->waiters.front());
        s->waiters.pop_front();
        if (w->fire()) return;  // ownership passes; `locked` stays true
      }
      s->locked = false;
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  AsyncMutex() : s_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  std::optional<Guard> try_lock() {
    std::lock_guard lk(s_->mutex);
    if (s_->locked) return std::nullopt;
    s_->locked = true;
    return Guard(s_);
  }

  asio::awaitable<Guard> lock() {
    auto s = s_;
    auto w = std::make_shared<Watcher>();
    auto ec = co_await Watcher::wait(w, [&](const WatcherPtr& p) {
      std::lock_guard lk(s->mutex);
      if (!s->locked && s->waiters.empty()) {
        s->locked = true;
        p->fire();
      } else {
        s->waiters.push_back(p);
      }
    });
    if (ec) throw boost::system::system_error(ec);
    co_return Guard(std::move(s));
  }

  bool is_locked() const {
    std::lock_guard lk(s_->mutex);
    return s_->locked;
  }

  // Waiters queued for the lock; cancelled ones are not counted.
  std::size_t waiting() const {
    std::lock_guard lk(s_->mutex);
    return static_cast<std::size_t>(
        std::count_if(s_->waiters.begin(), s_->waiters.end(), [](const WatcherPtr& w) { return !w->fired(); }));
  }

 private:
  std::shared_ptr<State> s_;
};

// A value reachable only through its lock.
template <class T>
class AsyncGuarded {
 public:
  // Access to the value for as long as it lives (or until unlock()).
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : lock_(std::move(o.lock_)), value_(std::exchange(o.value_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        lock_ = std::move(o.lock_);
        value_ = std::exchange(o.value_, nullptr);
      }
      return *this;
    }
    explicit operator bool() const { return value_ != nullptr; }
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void unlock() {
      value_ = nullptr;
      lock_.unlock();
    }

   private:
    friend class AsyncGuarded;
    Guard(AsyncMutex::Guard lock, T* value) : lock_(std::move(lock)), value_(value) {}
    AsyncMutex::Guard lock_;
    T* value_ = nullptr;
  };

  template <class... Args>
  explicit AsyncGuarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncGuarded(const AsyncGuarded&) = delete;
  AsyncGuarded& operator=(const AsyncGuarded&) = delete;

  asio::awaitable<Guard> lock() {
    auto locking = mutex_.lock();
    AsyncMutex::Guard held = co_await std::move(locking);
    co_return Guard(std::move(held), &value_);
  }
  std::optional<Guard> try_lock() {
    auto held = mutex_.try_lock();
    if (!held) return std::nullopt;
    return Guard(std::move(*held), &value_);
  }
  bool is_locked() const { return mutex_.is_locked(); }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace velmora
