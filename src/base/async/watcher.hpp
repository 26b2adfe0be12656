// The one suspension mechanism behind every async primitive of this folder.
//
// A Watcher is a suspended coroutine's completion handler plus an atomic
// "fired" flag. Whoever fires it first wins: an owner handing over a slot or
// an item, a state change, or cancellation. Owners keep watchers in plain
// lists under their own mutex and skip the ones that already fired, so a
// cancelled wait never needs the owner's lock and nothing is lost when a wait
// is cancelled.
#pragma once

#include <atomic>
#include <tuple>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora {

namespace asio = boost::asio;
using boost::system::error_code;

class Watcher {
 public:
  // How the woken coroutine is queued. `post` lets any worker take it at
  // once. `hand_over` queues it behind the firing handler on the same worker
  // (a plain post when fired off the runtime's threads): for a consumer woken
  // by a value just made, which then takes and frees it on the thread that
  // allocated it, without waking a second thread. Only for wakes whose firer
  // suspends soon (a bounded channel's sender does once it is full).
  enum class Wake { post, hand_over };

  // Completes the suspended wait with `ec`; false when it had already completed.
  bool fire(error_code ec = {}, Wake how = Wake::post) {
    if (fired_.exchange(true, std::memory_order_acq_rel)) return false;
    std::unique_ptr<Completion> c = std::move(completion_);
    c->complete(ec, how);
    return true;
  }
  bool fired() const { return fired_.load(std::memory_order_acquire); }

  // Suspends the calling coroutine until the watcher fires. `publish` runs
  // once the handler is stored; it hands the watcher to its owner(s), which
  // may fire it at once. Cancellation of the awaiting coroutine fires it with
  // operation_aborted. Returns the code it was fired with.
  template <class Publish>
  static asio::awaitable<error_code> wait(std::shared_ptr<Watcher> w, Publish publish) {
    // Named: GCC 12 destroys a lambda with by-value captures twice when it
    // is written inside a co_await operand.
    auto initiate = [w, &publish](auto handler) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      w->completion_ = std::make_unique<CompletionOf<decltype(handler)>>(std::move(handler));
      if (slot.is_connected()) {
        slot.assign([w](asio::cancellation_type) { w->fire(asio::error::operation_aborted); });
      }
      publish(w);
    };
    auto token = asio::as_tuple(asio::use_awaitable);
    std::tuple<error_code> result =
        co_await asio::async_initiate<decltype(token), void(error_code)>(std::move(initiate), token);
    co_return std::get<0>(result);
  }

 private:
  // The stored handler, type-erased; completing posts it to its own executor.
  struct Completion {
    virtual ~Completion() = default;
    virtual void complete(error_code ec, Wake how) = 0;
  };
  template <class Handler>
  struct CompletionOf final : Completion {
    explicit CompletionOf(Handler h) : handler(std::move(h)) {}
    void complete(error_code ec, Wake how) override {
      auto ex = asio::get_associated_executor(handler);
      auto run = [h = std::move(handler), ec]() mutable { std::move(h)(ec); };
      if (how == Wake::hand_over) {
        asio::defer(ex, std::move(run));
      } else {
        asio::post(ex, std::move(run));
      }
    }
    Handler handler;
  };

  std::atomic<bool> fired_{false};
  std::unique_ptr<Completion> completion_;
};

using WatcherPtr = std::shared_ptr<Watcher>;

}  // namespace velmora
