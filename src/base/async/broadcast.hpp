// Fan-out ring: every receiver sees every value sent after it subscribed, in
// one total order, unless it falls more than `capacity` values behind; then
// it learns how many it lost and goes on with the oldest value still held.
// Sending never waits, from any thread. Each value is stored once and shared
// by all receivers.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "base/async/watchable.hpp"

namespace velmora {

struct Lagged {
  std::uint64_t missed;
};
struct BroadcastClosed {};

namespace broadcast_detail {

template <class T>
struct State {
  explicit State(std::size_t cap) : slots(cap) {}
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<const T>> slots;
  std::uint64_t next_seq = 0;  // sequence number of the next value sent
  std::size_t senders = 0;
  std::atomic<std::size_t> receivers{0};
  WatcherList watchers;
};

}  // namespace broadcast_detail

template <class T>
class BroadcastReceiver final : public Watchable {
 public:
  using Value = std::shared_ptr<const T>;
  using Result = std::variant<Value, Lagged, BroadcastClosed>;

  BroadcastReceiver() = default;
  BroadcastReceiver(std::shared_ptr<broadcast_detail::State<T>> s, std::uint64_t next)
      : s_(std::move(s)), next_(next) {
    s_->receivers.fetch_add(1, std::memory_order_relaxed);
  }
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
      next_ = o.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() override { reset(); }

  // Unsubscribes now; receiver_count no longer includes this one.
  void reset() {
    if (s_) s_->receivers.fetch_sub(1, std::memory_order_relaxed);
    s_.reset();
  }
  explicit operator bool() const { return s_ != nullptr; }

  // A value, a lag report, or nothing yet.
  std::optional<Result> try_receive() {
    std::lock_guard lk(s_->mutex);
    return take(lk);
  }

  // Waits for the next value (or lag report, or the end once every sender is gone).
  asio::awaitable<Result> receive() {
    for (;;) {
      if (auto r = try_receive()) co_return std::move(*r);
      co_await wait_any_ready(*this);
    }
  }

  bool is_ready() const override {
    std::lock_guard lk(s_->mutex);
    return next_ < s_->next_seq || s_->senders == 0;
  }
  void watch(const WatcherPtr& w) override {
    std::lock_guard lk(s_->mutex);
    if (next_ < s_->next_seq || s_->senders == 0) {
      w->fire();
      return;
    }
    s_->watchers.add(w);
  }

 private:
  // `held` is the state's lock.
  std::optional<Result> take(const std::lock_guard<std::mutex>& /*held*/) {
    const std::uint64_t head = s_->next_seq;
    const std::uint64_t cap = s_->slots.size();
    if (next_ < head) {
      const std::uint64_t oldest = head > cap ? head - cap : 0;
      if (next_ < oldest) {
        const std::uint64_t missed = oldest - next_;
        next_ = oldest;
        return Result(Lagged{missed});
      }
      Value v = s_->slots[next_ % cap];
      ++next_;
      return Result(std::move(v));
    }
    if (s_->senders == 0) return Result(BroadcastClosed{});
    return std::nullopt;
  }

  std::shared_ptr<broadcast_detail::State<T>> s_;
  std::uint64_t next_ = 0;
};

// The sending handle; copies share one ring. The ring closes for receivers
// when the last handle is gone.
template <class T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity) : s_(std::make_shared<broadcast_detail::State<T>>(capacity)) {
    assert(capacity > 0);
    s_->senders = 1;
  }
  Broadcast(const Broadcast& o) : s_(o.s_) {
    std::lock_guard lk(s_->mutex);
    ++s_->senders;
  }
  Broadcast& operator=(const Broadcast&) = delete;
  ~Broadcast() {
    std::vector<WatcherPtr> wake;
    {
      std::lock_guard lk(s_->mutex);
      if (--s_->senders == 0) wake = s_->watchers.take();
    }
    WatcherList::fire_all(wake);
  }

  // Stores the value and wakes waiting receivers. Returns how many receivers
  // were subscribed.
  std::size_t send(T value) { return send_shared(std::make_shared<const T>(std::move(value))); }
  std::size_t send_shared(std::shared_ptr<const T> value) {
    std::vector<WatcherPtr> wake;
    {
      std::lock_guard lk(s_->mutex);
      s_->slots[s_->next_seq % s_->slots.size()] = std::move(value);
      ++s_->next_seq;
      wake = s_->watchers.take();
    }
    WatcherList::fire_all(wake);
    return s_->receivers.load(std::memory_order_relaxed);
  }

  // A receiver that sees values sent from now on.
  BroadcastReceiver<T> subscribe() {
    std::lock_guard lk(s_->mutex);
    return BroadcastReceiver<T>(s_, s_->next_seq);
  }
  // Subscribes only while fewer than `limit` receivers exist; the check and
  // the subscription are one step.
  std::optional<BroadcastReceiver<T>> subscribe_if_fewer_than(std::size_t limit) {
    std::lock_guard lk(s_->mutex);
    if (s_->receivers.load(std::memory_order_relaxed) >= limit) return std::nullopt;
    return BroadcastReceiver<T>(s_, s_->next_seq);
  }

  std::size_t receiver_count() const { return s_->receivers.load(std::memory_order_relaxed); }
  std::size_t capacity() const { return s_->slots.size(); }

 private:
  std::shared_ptr<broadcast_detail::State<T>> s_;
};

}  // namespace velmora
