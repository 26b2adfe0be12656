// A counter that waiters watch: each change wakes every waiter.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/async/watchable.hpp"

namespace velmora {

class ChangeSignal {
  struct State {
    mutable std::mutex mutex;
    std::uint64_t version = 0;
    WatcherList watchers;
  };

 public:
  ChangeSignal() : s_(std::make_shared<State>()) {}

  std::uint64_t version() const {
    std::lock_guard lk(s_->mutex);
    return s_->version;
  }

  // Bumps the counter and wakes every waiter.
  void notify() {
    std::vector<WatcherPtr> wake;
    {
      std::lock_guard lk(s_->mutex);
      ++s_->version;
      wake = s_->watchers.take();
    }
    WatcherList::fire_all(wake);
  }

  // A view that remembers the version it has seen; watchable alongside other sources.
  class Watch final : public Watchable {
   public:
    explicit Watch(std::shared_ptr<State> s) : s_(std::move(s)), seen_(current()) {}
    bool changed() const { return current() != seen_; }
    // Marks the current version as seen.
    void mark_seen() { seen_ = current(); }
    // Waits until the version differs from the one last seen, then marks it seen.
    asio::awaitable<void> changed_wait() {
      co_await wait_any_ready(*this);
      mark_seen();
    }
    bool is_ready() const override { return changed(); }
    void watch(const WatcherPtr& w) override {
      std::lock_guard lk(s_->mutex);
      if (s_->version != seen_) {
        w->fire();
        return;
      }
      s_->watchers.add(w);
    }

   private:
    std::uint64_t current() const {
      std::lock_guard lk(s_->mutex);
      return s_->version;
    }
    std::shared_ptr<State> s_;
    std::uint64_t seen_;
  };

  // Starts watching from the current version.
  Watch watch() const { return Watch(s_); }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace velmora
