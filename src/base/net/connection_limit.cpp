#include "base/net/connection_limit.hpp"

#include <atomic>

namespace velmora::net {

namespace {

// The order in which waits began, never 0 (which means working). A count,
// not a clock: Windows' clock can give two waits begun one after the other
// the same time, and then the later one could be closed first.
std::int64_t wait_order() {
  static std::atomic<std::int64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::size_t connection_places(std::optional<std::size_t> descriptor_limit, std::size_t share, std::size_t most) {
  if (!descriptor_limit) return most;
  return std::clamp<std::size_t>(*descriptor_limit / std::max<std::size_t>(share, 1), 8, std::max<std::size_t>(most, 8));
}

ConnectionLimit::Place::~Place() {
  std::lock_guard lk(state_->mutex);
  state_->entries.erase(entry_);
}

// Only the connection's own task moves its state; the admitting thread reads it.
void ConnectionLimit::Place::waiting() {
  if (entry_->waiting_since.load(std::memory_order_relaxed) == 0) {
    entry_->waiting_since.store(wait_order(), std::memory_order_relaxed);
  }
}

void ConnectionLimit::Place::working() {
  entry_->waiting_since.store(0, std::memory_order_relaxed);
  entry_->served.store(true, std::memory_order_relaxed);
}

void ConnectionLimit::Place::proven() { entry_->proven.store(true, std::memory_order_relaxed); }

std::size_t ConnectionLimit::open() const {
  std::lock_guard lk(state_->mutex);
  return state_->entries.size();
}

std::unique_ptr<ConnectionLimit::Place> ConnectionLimit::admit(std::function<void()> close) {
  std::function<void()> close_oldest;
  std::unique_ptr<Place> place;
  {
    std::lock_guard lk(state_->mutex);
    auto& entries = state_->entries;
    std::size_t closing = 0, proven = 0, others = 0;
    for (const Entry& e : entries) {
      if (e.closing) {
        ++closing;
      } else if (e.proven.load(std::memory_order_relaxed)) {
        ++proven;
      } else {
        ++others;
      }
    }
    const bool full = proven + others >= places_;
    if (full || others >= places_ - reserved_) {
      // The one that has waited longest for its peer, those still waiting
      // for their first request first; proven ones only past the reserve.
      auto longest_waiting = [&](bool among_proven) {
        auto oldest = entries.end();
        std::int64_t oldest_since = 0;
        bool oldest_served = true;
        for (auto it = entries.begin(); it != entries.end(); ++it) {
          if (it->closing || it->proven.load(std::memory_order_relaxed) != among_proven) continue;
          const std::int64_t since = it->waiting_since.load(std::memory_order_relaxed);
          if (since == 0) continue;
          const bool served = it->served.load(std::memory_order_relaxed);
          const bool before = oldest == entries.end() || (!served && oldest_served) ||
                              (served == oldest_served && since < oldest_since);
          if (before) {
            oldest = it;
            oldest_since = since;
            oldest_served = served;
          }
        }
        return oldest;
      };
      auto oldest = longest_waiting(false);
      if (oldest == entries.end() && others < places_ - reserved_) oldest = longest_waiting(true);
      // Nobody waits, or too many are still closing: the newcomer is refused.
      if (oldest == entries.end() || closing >= std::max<std::size_t>(places_ / 8, 1)) return nullptr;
      oldest->closing = true;
      close_oldest = std::move(oldest->close);
    }
    entries.emplace_back(std::move(close));
    place = std::make_unique<Place>(state_, std::prev(entries.end()));
  }
  if (close_oldest) close_oldest();
  return place;
}

}  // namespace velmora::net
