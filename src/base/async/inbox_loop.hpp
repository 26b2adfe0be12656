// The loop of every LIVE run (the desktop's session, the native smoke, the
// lab's probe): the work (a connection or a capture pump) runs on a task of
// its own, sends what it reads into an inbox and ends with one value; the
// loop hands on each item as it comes and returns with the work's end.
// Leaving the loop, however it is left, aborts the work (AbortOnExit, the
// one scoped abort guard, lives here too).
//
//   auto [tx, inbox] = make_channel<Json>(64);
//   auto work = [tx = std::move(tx)]() mutable { return run_connection(std::move(tx)); };
//   InboxHooks<Json> hooks{.on_item = [&](Json& packet) { publish(packet); return false; }};
//   auto loop = run_inbox_loop<LiveClose>(executor, std::move(work), inbox, std::move(hooks));
//   InboxExit<LiveClose> exit = co_await std::move(loop);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/channel.hpp"
#include "base/async/task.hpp"

namespace velmora {

// Aborts a task when the scope is left, however it is left (an early
// return, an exception, the abort of the task that holds the guard).
class AbortOnExit {
 public:
  explicit AbortOnExit(TaskHandle& task) : task_(task) {}
  ~AbortOnExit() { task_.abort(); }
  AbortOnExit(const AbortOnExit&) = delete;
  AbortOnExit& operator=(const AbortOnExit&) = delete;

 private:
  TaskHandle& task_;
};

template <class Item>
struct InboxHooks {
  // Each item, in arrival order; true stops the loop.
  std::function<bool(Item&)> on_item;
  // Optional: the next moment `on_time` wants to be asked (max: none), and
  // its answer then (true stops the loop). Asked again after every wake.
  std::function<std::chrono::steady_clock::time_point()> next_time;
  std::function<bool()> on_time;
};

template <class End>
struct InboxExit {
  // The work's end value; nothing when a hook stopped the loop or when the
  // work went without one (aborted, or it threw).
  std::optional<End> end;
  bool stopped = false;  // a hook asked to stop
};

// Items handed on per turn of the loop before the other sources are looked at.
inline constexpr std::size_t kInboxItemsPerTurn = 64;

// `work()` returns the awaitable of the work, which runs on the loop's own
// strand (on a strand of `executor` when the loop runs on none); the work
// holds the inbox's senders, so the inbox finishes once it ends (items queued
// before then stay in `inbox` for the caller). Ready sources are taken in
// random order: a busy inbox does not hide the end, nor the clock.

template <class End, class Item, class Work>
boost::asio::awaitable<InboxExit<End>> run_inbox_loop(boost::asio::any_io_executor executor, Work work,
                                                      Receiver<Item>& inbox, InboxHooks<Item> hooks) {
  using Clock = std::chrono::steady_clock;
  auto end_channel = make_channel<End>(1);
  Receiver<End> end_rx = std::move(end_channel.second);
  auto body = [work = std::move(work), end_tx = std::move(end_channel.first)](
                  AbortToken) mutable -> boost::asio::awaitable<void> {
    auto run = work();
    End end = co_await std::move(run);
    end_tx.try_send(std::move(end));
  };
  // The work shares the loop's strand: what it sends is taken on the thread
  // that made it, without waking a second thread per item (and without
  // freeing each item on another thread than the one that built it).
  const auto own = co_await boost::asio::this_coro::executor;
  auto shared = strand_of(own);
  TaskHandle runner = shared ? TaskHandle::spawn_on(std::move(*shared), std::move(body))
                             : TaskHandle::spawn(executor, std::move(body));
  AbortOnExit abort_runner(runner);

  bool watching_inbox = true;  // a finished inbox is not watched again
  enum Source { kEnd, kTime, kItem, kSources };
  for (;;) {
    const Clock::time_point next = hooks.next_time ? hooks.next_time() : Clock::time_point::max();
    const bool ready[kSources] = {end_rx.is_ready(), next != Clock::time_point::max() && Clock::now() >= next,
                                  watching_inbox && inbox.is_ready()};
    const auto source = pick_ready(ready);
    if (!source) {
      if (next == Clock::time_point::max()) {
        if (watching_inbox) {
          auto wait = wait_any_ready(end_rx, inbox);
          co_await std::move(wait);
        } else {
          auto wait = wait_any_ready(end_rx);
          co_await std::move(wait);
        }
      } else if (watching_inbox) {
        auto wait = wait_any_ready_until(next, end_rx, inbox);
        co_await std::move(wait);
      } else {
        auto wait = wait_any_ready_until(next, end_rx);
        co_await std::move(wait);
      }
      continue;
    }
    switch (*source) {
      case kEnd:
        // What the work sent before it ended is handed on first.
        while (watching_inbox) {
          auto item = inbox.try_receive();
          if (!item) break;
          if (hooks.on_item(*item)) co_return InboxExit<End>{std::nullopt, true};
        }
        co_return InboxExit<End>{end_rx.try_receive(), false};
      case kTime:
        if (hooks.on_time()) co_return InboxExit<End>{std::nullopt, true};
        break;
      default: {
        // Everything queued goes on at one wake, up to a bound that keeps
        // the end and the clock in view.
        auto item = inbox.try_receive();
        if (!item) {
          watching_inbox = false;  // every sender is gone
          break;
        }
        for (std::size_t taken = 1;; ++taken) {
          if (hooks.on_item(*item)) co_return InboxExit<End>{std::nullopt, true};
          if (taken == kInboxItemsPerTurn) break;
          item = inbox.try_receive();
          if (!item) break;
        }
        break;
      }
    }
  }
}

}  // namespace velmora
