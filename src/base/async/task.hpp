// Tasks that can be aborted, a deadline around one awaitable, and a fair wait
// on a long-running source and a second one.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <type_traits>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/change_signal.hpp"
#include "base/async/channel.hpp"
#include "base/async/strand_call.hpp"

namespace velmora {

// What a running task sees of its own abort: check it before publishing
// anything, so an aborted task has no effect after the abort returned.
class AbortToken {
 public:
  AbortToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  bool aborted() const { return flag_->load(std::memory_order_acquire); }

 private:
  friend class TaskHandle;
  explicit AbortToken(std::shared_ptr<std::atomic<bool>> f) : flag_(std::move(f)) {}
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Handle of a task started with spawn_task. Dropping the handle detaches the
// task (it keeps running); abort() stops it at its next suspension point.
class TaskHandle {
  struct Shared {
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    std::shared_ptr<std::atomic<bool>> aborted = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> finished{false};
    ChangeSignal done;
    std::exception_ptr error;  // an exception other than the abort
    explicit Shared(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  };

 public:
  TaskHandle() = default;

  // Requests the abort. Safe from any thread; does not wait.
  void abort() {
    if (!s_) return;
    s_->aborted->store(true, std::memory_order_release);
    asio::post(s_->strand, [s = s_] { s->signal.emit(asio::cancellation_type::all); });
  }
  bool is_aborted() const { return s_ && s_->aborted->load(std::memory_order_acquire); }
  bool is_finished() const { return !s_ || s_->finished.load(std::memory_order_acquire); }
  explicit operator bool() const { return s_ != nullptr; }

  // Waits until the task has ended (normally, by abort, or by an exception).
  asio::awaitable<void> join() {
    if (!s_) co_return;
    auto watch = s_->done.watch();
    while (!s_->finished.load(std::memory_order_acquire)) co_await watch.changed_wait();
  }
  // The exception that ended the task, if it was not the abort.
  std::exception_ptr error() const { return s_ ? s_->error : nullptr; }

  // Runs `body(token)` on a strand of `ex`.
  template <class Body>
  static TaskHandle spawn(asio::any_io_executor ex, Body body) {
    return spawn_on(make_own_strand(ex), std::move(body));
  }

  // Runs `body(token)` on `strand` itself, beside whatever else runs there:
  // they take turns at their suspension points. For a producer and its
  // consumer, whose hand-offs then stay on one thread.
  template <class Body>
  static TaskHandle spawn_on(asio::strand<asio::any_io_executor> strand, Body body) {
    TaskHandle h;
    h.s_ = std::make_shared<Shared>(std::move(strand));
    AbortToken token(h.s_->aborted);
    auto s = h.s_;
    // The callable form keeps `body` (and so its captures) alive for the
    // whole run of the coroutine it returns.
    asio::co_spawn(s->strand, [body = std::move(body), token]() mutable { return body(token); },
                   asio::bind_cancellation_slot(s->signal.slot(), [s](std::exception_ptr e) {
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const boost::system::system_error& se) {
                         if (se.code() != asio::error::operation_aborted) s->error = e;
                       } catch (...) {
                         s->error = e;
                       }
                     }
                     s->finished.store(true, std::memory_order_release);
                     s->done.notify();
                   }));
    return h;
  }

 private:
  std::shared_ptr<Shared> s_;
};

// Runs `op` with a deadline: its value, or nothing when `timeout` passed first
// (the operation is then cancelled). Use only with operations whose
// cancellation loses nothing (timers, socket connects, waits on primitives).
//
// The race's two branches complete on the caller's executor; on the runtime's
// bare executor they could complete on two threads at once, which Asio's
// parallel group does not allow, so the race then runs on a strand of its own.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  const auto ex = co_await asio::this_coro::executor;
  if (!runs_on_strand(ex)) {
    auto serialised = run_on_strand(asio::make_strand(ex), with_timeout(std::move(op), timeout));
    co_return co_await std::move(serialised);
  }
  asio::steady_timer timer(ex, timeout);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// void operations: true when finished in time.
inline asio::awaitable<bool> with_timeout(asio::awaitable<void> op, std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  const auto ex = co_await asio::this_coro::executor;
  if (!runs_on_strand(ex)) {
    auto serialised = run_on_strand(asio::make_strand(ex), with_timeout(std::move(op), timeout));
    co_return co_await std::move(serialised);
  }
  asio::steady_timer timer(ex, timeout);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  co_return r.index() == 0;
}

// Keeps one long-running operation (such as a socket read, which must not be
// cancelled half-way) going across waits: `next()` is called again only after
// its previous result was taken. Results queue in a one-slot channel that is
// watchable alongside other sources. The producer coroutine ends when the
// Persistent is destroyed or the operation throws; its exception is then
// delivered by take(). Destruction does not wait for a running operation, so
// `next` holds what it uses by value or shared pointer, never by reference.
template <class T>
class Persistent final : public Watchable {
  struct Item {
    std::optional<T> value;
    std::exception_ptr error;
  };

 public:
  template <class Next>
  Persistent(asio::any_io_executor ex, Next next) {
    auto [tx, rx] = make_channel<Item>(1);
    rx_ = std::move(rx);
    task_ = TaskHandle::spawn(ex, [next = std::move(next), tx = std::move(tx)](AbortToken) mutable
                              -> asio::awaitable<void> {
      for (;;) {
        Item item;
        try {
          item.value.emplace(co_await next());
        } catch (const boost::system::system_error& e) {
          if (e.code() == asio::error::operation_aborted) throw;
          item.error = std::current_exception();
        } catch (...) {
          item.error = std::current_exception();
        }
        const bool failed = item.error != nullptr;
        if (!co_await tx.send(std::move(item)) || failed) co_return;
      }
    });
  }
  ~Persistent() override {
    task_.abort();
  }
  Persistent(const Persistent&) = delete;
  Persistent& operator=(const Persistent&) = delete;

  // The next result if one is ready; rethrows the operation's exception.
  std::optional<T> try_take() {
    auto item = rx_.try_receive();
    if (!item) return std::nullopt;
    if (item->error) std::rethrow_exception(item->error);
    return std::move(item->value);
  }
  asio::awaitable<T> take() {
    for (;;) {
      if (auto v = try_take()) co_return std::move(*v);
      co_await wait_any_ready(*this);
    }
  }

  bool is_ready() const override { return rx_.is_ready(); }
  void watch(const WatcherPtr& w) override { rx_.watch(w); }

 private:
  Receiver<Item> rx_;
  TaskHandle task_;
};

// Suspends until one of the sources is ready or `deadline` has passed,
// whichever comes first. Takes nothing from any source, so cancelling it
// loses nothing.
template <class... Sources>
asio::awaitable<void> wait_any_ready_until(std::chrono::steady_clock::time_point deadline, Sources&... sources) {
  if ((sources.is_ready() || ...) || std::chrono::steady_clock::now() >= deadline) co_return;
  auto w = std::make_shared<Watcher>();
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto ec = co_await Watcher::wait(w, [&](const WatcherPtr& p) {
    (sources.watch(p), ...);
    timer.async_wait([p](const error_code& e) {
      if (!e) p->fire();
    });
  });
  timer.cancel();
  if (ec) throw boost::system::system_error(ec);
}

// wait_any_ready_until for a loop that waits again and again, mostly on the
// same deadline: the timer stays armed across waits and is set again only
// when the deadline moves, instead of being set and cancelled (a completion
// queued on the runtime, which wakes a worker) at every wait. Use it from one
// strand, the one it was made on.
class DeadlineWait {
 public:
  explicit DeadlineWait(asio::any_io_executor strand) : timer_(std::move(strand)) {}
  ~DeadlineWait() { timer_.cancel(); }
  DeadlineWait(const DeadlineWait&) = delete;
  DeadlineWait& operator=(const DeadlineWait&) = delete;

  template <class... Sources>
  asio::awaitable<void> until(std::chrono::steady_clock::time_point deadline, Sources&... sources) {
    if ((sources.is_ready() || ...) || std::chrono::steady_clock::now() >= deadline) co_return;
    auto w = std::make_shared<Watcher>();
    auto ec = co_await Watcher::wait(w, [&](const WatcherPtr& p) {
      (sources.watch(p), ...);
      *current_ = p;
      if (deadline != armed_) {
        armed_ = deadline;
        timer_.expires_at(deadline);
        // A wake after the deadline moved is at worst early; the caller looks again.
        timer_.async_wait([current = current_](const error_code& e) {
          if (!e && *current) (*current)->fire();
        });
      }
    });
    if (ec) throw boost::system::system_error(ec);
  }

 private:
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point armed_ = std::chrono::steady_clock::time_point::min();
  std::shared_ptr<WatcherPtr> current_ = std::make_shared<WatcherPtr>();  // the wait the timer ends
};

// Index of one of the true entries of `ready`, chosen at random; nothing
// when none is true. A plain function on purpose: a thread_local inside a
// coroutine body is unsafe, the coroutine may resume on another thread.
inline std::optional<std::size_t> pick_ready(std::span<const bool> ready) {
  std::size_t count = 0;
  for (bool r : ready) count += r ? 1 : 0;
  if (count == 0) return std::nullopt;
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::size_t pick = std::uniform_int_distribution<std::size_t>(0, count - 1)(rng);
  for (std::size_t i = 0; i < ready.size(); ++i) {
    if (ready[i] && pick-- == 0) return i;
  }
  return std::nullopt;
}

// Index of a ready source, picked at random among the ready ones so that no
// source starves the others; waits when none is ready.
template <class... Sources>
asio::awaitable<std::size_t> select_ready(Sources&... sources) {
  for (;;) {
    const bool ready[] = {sources.is_ready()...};
    if (auto pick = pick_ready(ready)) co_return *pick;
    co_await wait_any_ready(sources...);
  }
}

}  // namespace velmora
