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

void ConnectionLimit::Place::release() {
  if (released_) return;
  released_ = true;
  std::lock_guard lk(state_->mutex);
  state_->entries.erase(entry_);
}

// Only the connection's own task moves its state; the admitting thread reads it.
void ConnectionLimit::Place::waiting() {
  if (released_) return;
  if (entry_->waiting_since.load(std::memory_order_relaxed) == 0) {
    entry_->waiting_since.store(wait_order(), std::memory_order_relaxed);
  }
}

// Under the mutex, so that admit() either saw it working or closed it
// before: never both.
bool ConnectionLimit::Place::working() {
  if (released_) return false;
  std::lock_guard lk(state_->mutex);
  entry_->waiting_since.store(0, std::memory_order_relaxed);
  entry_->served.store(true, std::memory_order_relaxed);
  return !entry_->closing;
}

void ConnectionLimit::Place::proven() {
  if (!released_) entry_->proof.store(kToken, std::memory_order_relaxed);
}

void ConnectionLimit::Place::linked() {
  if (!released_ && entry_->proof.load(std::memory_order_relaxed) == kNone) {
    entry_->proof.store(kLink, std::memory_order_relaxed);
  }
}

void ConnectionLimit::Place::on_service(bool waits) {
  if (released_) return;
  entry_->on_service.store(waits, std::memory_order_relaxed);
  if (waits) {
    waiting();
  } else {
    working();
  }
}

std::size_t ConnectionLimit::open() const {
  std::lock_guard lk(state_->mutex);
  return state_->entries.size();
}

std::unique_ptr<ConnectionLimit::Place> ConnectionLimit::admit(std::function<void()> close) {
  // What a connection counts as now: a link proves nothing while its
  // connection waits on another service for whoever holds it.
  auto proof_of = [](const Entry& e) {
    const int proof = e.proof.load(std::memory_order_relaxed);
    return proof == kLink && e.on_service.load(std::memory_order_relaxed) ? kNone : proof;
  };
  std::function<void()> close_oldest;
  std::unique_ptr<Place> place;
  {
    std::lock_guard lk(state_->mutex);
    auto& entries = state_->entries;
    std::size_t closing = 0, proven = 0, others = 0;
    for (const Entry& e : entries) {
      if (e.closing) {
        ++closing;
      } else if (proof_of(e) != kNone) {
        ++proven;
      } else {
        ++others;
      }
    }
    // Not a limit on newcomers: closed places come back as their closes
    // run. Only if those stopped running would this keep the descriptors
    // bounded, at twice the places.
    if (closing >= places_) return nullptr;
    const bool full = proven + others >= places_;
    if (full || others >= places_ - reserved_) {
      // The one that has waited longest for its peer, those still waiting
      // for their first request first; proven ones only past the reserve.
      auto longest_waiting = [&](int proof) {
        auto oldest = entries.end();
        std::int64_t oldest_since = 0;
        bool oldest_served = true;
        for (auto it = entries.begin(); it != entries.end(); ++it) {
          if (it->closing || proof_of(*it) != proof) continue;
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
      auto oldest = longest_waiting(kNone);
      if (oldest == entries.end() && others < places_ - reserved_) {
        oldest = longest_waiting(kLink);
        if (oldest == entries.end()) oldest = longest_waiting(kToken);
      }
      // Nobody waits: the newcomer is refused.
      if (oldest == entries.end()) return nullptr;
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
