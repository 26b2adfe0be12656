// Runs an awaitable on a strand and awaits it from another executor, with
// the caller's cancellation passed through safely.
//
// A plain `co_await co_spawn(strand, op, use_awaitable)` is not safe to
// cancel in Boost 1.81: co_spawn's cancellation handler posts a pointer to a
// signal it owns onto the strand, and when the spawned coroutine finishes
// first that signal is gone by the time the post runs (a use after free seen
// when a deadline fired just as a socket write completed). Here the signal
// lives in shared state, is emitted only on the strand, and only while the
// spawned coroutine has not finished.
//
// The awaiting coroutine must itself run on a serialised executor (a strand
// or a one-thread context), as every coroutine of the program does.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora {

namespace asio = boost::asio;

// Whether `ex` runs one handler at a time (a strand); the runtime's own
// executor runs them on several threads at once.
inline bool runs_on_strand(const asio::any_io_executor& ex) {
  return ex.target<asio::strand<asio::any_io_executor>>() != nullptr ||
         ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
}

// A new strand beside the one `ex` may be: a strand made on a strand runs
// only when that one is free, so a task started from a coroutine on a strand
// would wait for its parent to suspend.
inline asio::strand<asio::any_io_executor> make_own_strand(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    return asio::make_strand(s->get_inner_executor());
  }
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return asio::make_strand(asio::any_io_executor(s->get_inner_executor()));
  }
  return asio::make_strand(ex);
}

// The strand `ex` is, or nothing when it is not one.
inline std::optional<asio::strand<asio::any_io_executor>> strand_of(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return *s;
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return asio::strand<asio::any_io_executor>(*s);
  }
  return std::nullopt;
}

template <class T>
asio::awaitable<T> run_on_strand(asio::strand<asio::any_io_executor> strand, asio::awaitable<T> op) {
  struct Bridge {
    asio::cancellation_signal signal;  // emitted on the strand only
    bool finished = false;             // set on the strand by the spawned coroutine
  };
  auto bridge = std::make_shared<Bridge>();

  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot outer = state.slot();
  if (outer.is_connected()) {
    outer.assign([bridge, strand](asio::cancellation_type type) {
      asio::dispatch(strand, [bridge, type] {
        if (!bridge->finished) bridge->signal.emit(type);
      });
    });
  }
  struct Clear {
    asio::cancellation_slot slot;
    ~Clear() {
      if (slot.is_connected()) slot.clear();
    }
  } clear{outer};

  auto body = [](std::shared_ptr<Bridge> b, asio::awaitable<T> inner) -> asio::awaitable<T> {
    struct MarkFinished {
      Bridge* b;
      ~MarkFinished() { b->finished = true; }
    } mark{b.get()};
    co_return co_await std::move(inner);
  };
  auto spawned = asio::co_spawn(strand, body(bridge, std::move(op)),
                                asio::bind_cancellation_slot(bridge->signal.slot(), asio::use_awaitable));
  co_return co_await std::move(spawned);
}

}  // namespace velmora
