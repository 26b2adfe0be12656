// A work queue on the blocking pool for pieces of bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/runtime.hpp"
#include "base/async/watcher.hpp"

namespace velmora {

// Pieces of bytes handled in order on the blocking pool while more keep
// arriving (a download's body, say). A piece that comes while a job of the
// lane runs is queued, and the running job takes the whole queue along, so
// the producer hops to the pool only when the lane was idle and batches grow
// with the backlog.
class Lane {
 public:
  using Piece = std::shared_ptr<const std::string>;
  // False stops the lane: later pieces are refused.
  using Work = std::function<bool(const std::string&)>;

  // Past `queue_limit` queued bytes full() answers true and wait_for_room waits.
  Lane(std::size_t queue_limit, Work work) {
    s_->queue_limit = queue_limit;
    s_->work = std::move(work);
  }

  // False once the work has failed.
  bool push(Piece piece) {
    std::lock_guard lock(s_->mutex);
    if (s_->failed) return false;
    if (s_->running) {
      s_->queued_bytes += piece->size();
      s_->queued.push_back(std::move(piece));
      return true;
    }
    s_->running = true;
    std::vector<Piece> batch{std::move(piece)};
    post_to_blocking_pool([s = s_, batch = std::move(batch)]() mutable { run(*s, std::move(batch)); });
    return true;
  }

  bool full() const {
    std::lock_guard lock(s_->mutex);
    return s_->queued_bytes >= s_->queue_limit;
  }

  // Waits while the queue is full; false when the work failed.
  boost::asio::awaitable<bool> wait_for_room() { return wait(false); }
  // Waits until no job runs; false when the work failed.
  boost::asio::awaitable<bool> drain() { return wait(true); }

 private:
  struct State {
    Work work;
    std::size_t queue_limit = 0;
    std::mutex mutex;
    std::vector<Piece> queued;
    std::size_t queued_bytes = 0;
    bool running = false;
    bool failed = false;
    WatcherPtr waiter;
    bool waiter_wants_idle = false;

    void wake_waiter() {
      const bool done = failed || !running || (!waiter_wants_idle && queued_bytes < queue_limit);
      if (waiter && done) std::exchange(waiter, nullptr)->fire();
    }
  };

  boost::asio::awaitable<bool> wait(bool until_idle) {
    auto s = s_;
    auto waiter = std::make_shared<Watcher>();
    auto ec = co_await Watcher::wait(waiter, [&s, until_idle](const WatcherPtr& w) {
      std::lock_guard lock(s->mutex);
      s->waiter = w;
      s->waiter_wants_idle = until_idle;
      s->wake_waiter();
    });
    if (ec) throw boost::system::system_error(ec);
    std::lock_guard lock(s->mutex);
    co_return !s->failed;
  }

  static void run(State& s, std::vector<Piece> batch) {
    for (;;) {
      bool ok = true;
      try {
        for (const Piece& piece : batch) {
          ok = s.work(*piece);
          if (!ok) break;
        }
      } catch (...) {
        ok = false;  // the waiter must still be woken
      }
      std::lock_guard lock(s.mutex);
      if (!ok || s.queued.empty()) {
        s.failed = s.failed || !ok;
        s.running = false;
        s.wake_waiter();
        return;
      }
      batch.clear();
      std::swap(batch, s.queued);
      s.queued_bytes = 0;
      s.wake_waiter();
    }
  }

  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace velmora
