// The async runtime: worker threads running one io_context, and the blocking
// pool for file work and other calls that must not hold a worker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/watcher.hpp"

namespace velmora {

class Runtime {
 public:
  explicit Runtime(std::size_t workers = default_workers());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // An executor whose handlers all run on one thread of their own (started
  // on first use, joined by `shutdown`). For one busy chain of work, such as
  // a LIVE session: on the workers each of its completions could wake another
  // thread and carry its memory to another core.
  asio::any_io_executor single_thread_executor();

  // Runs `aw` on the runtime and blocks the calling (non-worker) thread for
  // its result; rethrows its exception. Like every coroutine, it runs on a
  // strand: the workers would otherwise run its handlers side by side.
  template <class T>
  T block_on(asio::awaitable<T> aw) {
    return asio::co_spawn(asio::make_strand(io_), std::move(aw), asio::use_future).get();
  }

  // Stops the workers and joins them, waits for the blocking pool's jobs
  // and runs, on the calling thread, what they handed back, and again for
  // the jobs that this starts, until a round runs nothing (call it while
  // everything those coroutines use is still alive); other pending work is
  // dropped. The destructor does the same without running anything.
  void shutdown();

  static std::size_t default_workers();

 private:
  void stop(bool finish_handed_back);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  asio::io_context solo_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> solo_guard_;
  std::thread solo_thread_;
  std::mutex solo_mutex_;
};

// The process-wide pool for blocking calls.
asio::thread_pool& blocking_pool();

namespace detail {
// Blocking jobs still on their way back to an executor. A Runtime waits for
// them before its io_context goes, so no job posts into a destroyed context.
void blocking_job_started();
void blocking_job_finished();
void wait_for_blocking_jobs();

// A job for the blocking pool that counts as finished only once its captures
// are gone: a captured executor or handler released after the count dropped
// could reach a runtime that has meanwhile been destroyed. Members go in
// reverse order, so `fn` is destroyed before `done` reports the end.
template <class F>
struct BlockingJob {
  struct Done {
    bool armed = true;
    Done() = default;
    Done(Done&& o) noexcept : armed(std::exchange(o.armed, false)) {}
    Done& operator=(Done&&) = delete;
    ~Done() {
      if (armed) blocking_job_finished();
    }
  };
  Done done;
  F fn;
  void operator()() { fn(); }
};

template <class F>
void post_blocking_job(F fn) {
  blocking_job_started();
  asio::post(blocking_pool(), BlockingJob<F>{{}, std::move(fn)});
}
}  // namespace detail

// Runs `fn` on the blocking pool and resumes the caller on its own executor
// with the result (or the exception). Not cancellable: once started, the
// blocking call runs to its end.
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_blocking_pool(F fn) {
  using R = std::invoke_result_t<F>;
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  struct Slot {
    std::optional<Stored> value;
    std::exception_ptr error;
  };
  auto slot = std::make_shared<Slot>();
  // The blocking work itself ignores cancellation; the slot outlives it.
  auto initiate = [&fn, slot](auto handler) {
    // No cancellation handler is installed: the result must still arrive.
    auto ex = asio::get_associated_executor(handler);
    detail::post_blocking_job([fn = std::move(fn), slot, h = std::move(handler), ex]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          slot->value.emplace();
        } else {
          slot->value.emplace(fn());
        }
      } catch (...) {
        slot->error = std::current_exception();
      }
      asio::post(ex, [h = std::move(h)]() mutable { std::move(h)(error_code{}); });
    });
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  std::tuple<error_code> done =
      co_await asio::async_initiate<decltype(token), void(error_code)>(std::move(initiate), token);
  (void)done;
  if (slot->error) std::rethrow_exception(slot->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*slot->value);
}

// Like on_blocking_pool, but the caller may stop waiting: cancelling the
// awaiting coroutine (a deadline around it) resumes it at once with
// operation_aborted, and the blocking call's result is dropped when it
// arrives. For calls whose late result harms nothing, such as a name lookup.
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_blocking_pool_abandonable(F fn) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>);
  struct Slot {
    std::optional<R> value;
    std::exception_ptr error;
  };
  auto slot = std::make_shared<Slot>();
  auto watcher = std::make_shared<Watcher>();
  auto publish = [&fn, slot](const WatcherPtr& w) {
    detail::post_blocking_job([fn = std::move(fn), slot, w]() mutable {
      try {
        slot->value.emplace(fn());
      } catch (...) {
        slot->error = std::current_exception();
      }
      // Loses to a cancellation that fired first; the slot then just goes away.
      w->fire();
    });
  };
  const error_code ec = co_await Watcher::wait(watcher, publish);
  if (ec) throw boost::system::system_error(ec);
  if (slot->error) std::rethrow_exception(slot->error);
  co_return std::move(*slot->value);
}

// Runs `fn` on the blocking pool without waiting for it; `fn` reports back by
// itself (a watcher, a flag). Runtimes wait for it like for on_blocking_pool
// before their io_context goes. An exception out of `fn` is dropped.
template <class F>
void post_to_blocking_pool(F fn) {
  detail::post_blocking_job([fn = std::move(fn)]() mutable {
    try {
      fn();
    } catch (...) {
    }
  });
}

// A part of blocking work that a free blocking-pool thread runs while the
// caller goes on with the rest. join() answers its result; when no pool
// thread has taken it yet the caller runs it itself, so a busy pool never
// waits on itself. For blocking code only; `fn` may use the caller's locals
// (it has always ended once join() or the destructor returns).
template <class R>
class ParallelPart {
 public:
  template <class F>
  explicit ParallelPart(F fn) : state_(std::make_shared<State>()) {
    state_->fn = std::move(fn);
    post_to_blocking_pool([state = state_] { state->run_once(); });
  }
  ParallelPart(const ParallelPart&) = delete;
  ParallelPart& operator=(const ParallelPart&) = delete;
  ~ParallelPart() {
    state_->run_once();
    state_->wait();
  }

  R join() {
    state_->run_once();
    state_->wait();
    if (state_->error) std::rethrow_exception(state_->error);
    return std::move(*state_->value);
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ended;
    bool taken = false;
    bool done = false;
    std::function<R()> fn;
    std::optional<R> value;
    std::exception_ptr error;

    void run_once() {
      {
        std::lock_guard lock(mutex);
        if (taken) return;
        taken = true;
      }
      try {
        value.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
      fn = nullptr;
      {
        std::lock_guard lock(mutex);
        done = true;
      }
      ended.notify_all();
    }
    void wait() {
      std::unique_lock lock(mutex);
      ended.wait(lock, [this] { return done; });
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace velmora
