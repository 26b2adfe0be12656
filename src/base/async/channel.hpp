// Bounded multi-producer, single-consumer channel.
//
//   auto [tx, rx] = make_channel<T>(48);
//
// Senders wait for room (`send`) or give up at once (`try_send`); waiting
// senders are served in arrival order. The channel closes for the receiver
// once the last Sender is gone, but items already queued are still delivered
// first. Dropping the Receiver closes it for the senders and discards what is
// queued. The receiver can wait as a coroutine or block a plain thread.
#pragma once

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/watchable.hpp"

namespace velmora {

enum class TrySend { sent, full, closed };

namespace channel_detail {

template <class T>
struct SendWaiter {
  WatcherPtr watcher = std::make_shared<Watcher>();
  std::optional<T> item;
  bool accepted = false;  // set under the channel mutex when the item was queued
};

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap) {}

  mutable std::mutex mutex;
  std::condition_variable cv;  // for a blocking receiver
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  WatcherList recv_watchers;
  std::deque<std::shared_ptr<SendWaiter<T>>> send_waiters;

  bool closed_for_receiver() const { return senders == 0; }

  // Moves waiting senders' items into freed room, oldest first. Returns the
  // watchers to fire once the mutex is released.
  void admit_waiting_senders(std::vector<WatcherPtr>& wake) {
    while (queue.size() < capacity && !send_waiters.empty()) {
      auto w = std::move(send_waiters.front());
      send_waiters.pop_front();
      if (w->watcher->fired()) continue;  // cancelled
      queue.push_back(std::move(*w->item));
      w->accepted = true;
      wake.push_back(w->watcher);
    }
  }
};

}  // namespace channel_detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::State<T>> s) : s_(std::move(s)) {
    std::lock_guard lk(s_->mutex);
    ++s_->senders;
  }
  Sender(const Sender& o) : Sender(o.s_) {}
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this sending end; the last one closes the channel for the receiver.
  void reset() {
    if (!s_) return;
    std::vector<WatcherPtr> wake;
    {
      std::lock_guard lk(s_->mutex);
      if (--s_->senders == 0) wake = s_->recv_watchers.take();
    }
    s_->cv.notify_all();
    WatcherList::fire_all(wake);
    s_.reset();
  }

  explicit operator bool() const { return s_ != nullptr; }

  // Queues the item without waiting. The item is moved from only when sent.
  TrySend try_send(T&& item) {
    std::vector<WatcherPtr> wake;
    {
      std::lock_guard lk(s_->mutex);
      if (!s_->receiver_alive) return TrySend::closed;
      if (s_->queue.size() >= s_->capacity || !s_->send_waiters.empty()) return TrySend::full;
      s_->queue.push_back(std::move(item));
      wake = s_->recv_watchers.take();
    }
    s_->cv.notify_one();
    WatcherList::fire_all(wake);
    return TrySend::sent;
  }
  TrySend try_send(const T& item) {
    T copy(item);
    return try_send(std::move(copy));
  }

  // Waits for room. False when the receiver is gone (the item is dropped).
  // Cancelled while waiting, the item is not queued and the wait throws.
  // A waiting receiver is handed the item on this sender's worker: it runs
  // once the sender suspends (at the latest when the channel is full).
  asio::awaitable<bool> send(T item) {
    {
      std::vector<WatcherPtr> wake;
      bool queued = false;
      {
        std::lock_guard lk(s_->mutex);
        if (!s_->receiver_alive) co_return false;
        if (s_->queue.size() < s_->capacity && s_->send_waiters.empty()) {
          s_->queue.push_back(std::move(item));
          wake = s_->recv_watchers.take();
          queued = true;
        }
      }
      if (queued) {
        s_->cv.notify_one();
        WatcherList::fire_all(wake, {}, Watcher::Wake::hand_over);
        co_return true;
      }
    }
    // Full: only a waiting send pays for a waiter.
    auto waiter = std::make_shared<channel_detail::SendWaiter<T>>();
    waiter->item.emplace(std::move(item));
    auto state = s_;
    auto ec = co_await Watcher::wait(waiter->watcher, [&](const WatcherPtr& w) {
      std::lock_guard lk(state->mutex);
      if (!state->receiver_alive) {
        w->fire();
        return;
      }
      state->send_waiters.push_back(waiter);
      // Room may have appeared between the check above and now.
      std::vector<WatcherPtr> wake;
      state->admit_waiting_senders(wake);
      if (!wake.empty()) {
        for (auto& r : state->recv_watchers.take()) wake.push_back(r);
        state->cv.notify_one();
      }
      WatcherList::fire_all(wake);  // posts only; safe under the mutex
    });
    {
      std::lock_guard lk(state->mutex);
      if (waiter->accepted) co_return true;
    }
    if (ec) throw boost::system::system_error(ec);
    co_return false;  // receiver dropped
  }

  bool is_closed() const {
    std::lock_guard lk(s_->mutex);
    return !s_->receiver_alive;
  }

 private:
  std::shared_ptr<channel_detail::State<T>> s_;
};

template <class T>
class Receiver final : public Watchable {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() override { close(); }

  explicit operator bool() const { return s_ != nullptr; }

  // Closes the channel for the senders and discards what is queued.
  void close() {
    if (!s_) return;
    std::vector<WatcherPtr> wake;
    std::deque<T> dropped;
    {
      std::lock_guard lk(s_->mutex);
      s_->receiver_alive = false;
      dropped.swap(s_->queue);
      for (auto& w : s_->send_waiters) wake.push_back(w->watcher);
      s_->send_waiters.clear();
    }
    WatcherList::fire_all(wake);
    s_.reset();
  }

  std::optional<T> try_receive() {
    std::vector<WatcherPtr> wake;
    std::optional<T> out;
    {
      std::lock_guard lk(s_->mutex);
      if (s_->queue.empty()) return std::nullopt;
      out.emplace(std::move(s_->queue.front()));
      s_->queue.pop_front();
      s_->admit_waiting_senders(wake);
    }
    WatcherList::fire_all(wake);
    return out;
  }

  // The next item; nothing once the senders are gone and the queue is drained.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto item = try_receive()) co_return item;
      {
        std::lock_guard lk(s_->mutex);
        if (s_->queue.empty() && s_->closed_for_receiver()) co_return std::nullopt;
      }
      co_await wait_any_ready(*this);
    }
  }

  // Blocks the calling (non-runtime) thread.
  std::optional<T> receive_blocking() {
    std::unique_lock lk(s_->mutex);
    s_->cv.wait(lk, [&] { return !s_->queue.empty() || s_->closed_for_receiver(); });
    return pop_locked(lk);
  }
  // Nothing on time-out or when closed and drained.
  std::optional<T> receive_blocking_for(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lk(s_->mutex);
    s_->cv.wait_for(lk, timeout, [&] { return !s_->queue.empty() || s_->closed_for_receiver(); });
    return pop_locked(lk);
  }

  // True when drained and every sender is gone.
  bool is_finished() const {
    std::lock_guard lk(s_->mutex);
    return s_->queue.empty() && s_->closed_for_receiver();
  }
  std::size_t size() const {
    std::lock_guard lk(s_->mutex);
    return s_->queue.size();
  }
  // Senders waiting for room; cancelled ones are not counted.
  std::size_t waiting_senders() const {
    std::lock_guard lk(s_->mutex);
    return static_cast<std::size_t>(std::count_if(s_->send_waiters.begin(), s_->send_waiters.end(),
                                                  [](const auto& w) { return !w->watcher->fired(); }));
  }

  bool is_ready() const override {
    std::lock_guard lk(s_->mutex);
    return !s_->queue.empty() || s_->closed_for_receiver();
  }
  void watch(const WatcherPtr& w) override {
    std::lock_guard lk(s_->mutex);
    if (!s_->queue.empty() || s_->closed_for_receiver()) {
      w->fire();
      return;
    }
    s_->recv_watchers.add(w);
  }

 private:
  std::optional<T> pop_locked(std::unique_lock<std::mutex>& lk) {
    if (s_->queue.empty()) return std::nullopt;
    std::optional<T> out(std::move(s_->queue.front()));
    s_->queue.pop_front();
    std::vector<WatcherPtr> wake;
    s_->admit_waiting_senders(wake);
    lk.unlock();
    WatcherList::fire_all(wake);
    return out;
  }

  std::shared_ptr<channel_detail::State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  assert(capacity > 0);
  auto s = std::make_shared<channel_detail::State<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace velmora
