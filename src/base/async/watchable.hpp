// Sources a coroutine can wait on without consuming anything: a channel's
// receiving end, a broadcast receiver, a change signal. Waiting is separate
// from taking, so waiting on several at once (and cancelling that wait) can
// never lose an item.
#pragma once

#include <mutex>
#include <vector>

#include "base/async/watcher.hpp"

namespace velmora {

class Watchable {
 public:
  virtual ~Watchable() = default;
  // True when a take would not wait (an item, a change, or the end).
  virtual bool is_ready() const = 0;
  // Fires `w` when the source becomes ready (at once if it is ready now).
  virtual void watch(const WatcherPtr& w) = 0;
};

// The watcher list that sources keep under their own mutex.
class WatcherList {
 public:
  void add(WatcherPtr w) {
    // Drop watchers that fired elsewhere so an idle source does not collect them.
    if (list_.size() >= 8) std::erase_if(list_, [](const WatcherPtr& p) { return p->fired(); });
    list_.push_back(std::move(w));
  }
  // Takes every watcher out; fire them after releasing the owner's mutex.
  std::vector<WatcherPtr> take() { return std::exchange(list_, {}); }
  bool empty() const { return list_.empty(); }

  static void fire_all(std::vector<WatcherPtr>& ws, error_code ec = {}, Watcher::Wake how = Watcher::Wake::post) {
    for (auto& w : ws) w->fire(ec, how);
  }

 private:
  std::vector<WatcherPtr> list_;
};

// Suspends until one of the sources is ready. Returns at once when one
// already is. Cancellable without loss: nothing is taken from any source.
template <class... Sources>
asio::awaitable<void> wait_any_ready(Sources&... sources) {
  if ((sources.is_ready() || ...)) co_return;
  auto w = std::make_shared<Watcher>();
  auto ec = co_await Watcher::wait(w, [&](const WatcherPtr& p) { (sources.watch(p), ...); });
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace velmora
