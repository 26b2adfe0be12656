#include "base/net/connection_limit.hpp"

#include <algorithm>

namespace velmora::net {

std::size_t connection_places(std::optional<std::size_t> descriptor_limit, std::size_t share, std::size_t most) {
  if (!descriptor_limit) return most;
  return std::clamp<std::size_t>(*descriptor_limit / std::max<std::size_t>(share, 1), 8, std::max<std::size_t>(most, 8));
}

ConnectionLimit::Place::~Place() {
  std::lock_guard lk(state_->mutex);
  state_->entries.erase(entry_);
}

void ConnectionLimit::Place::idle() {
  std::lock_guard lk(state_->mutex);
  entry_->idle_since = ++state_->clock;
}

void ConnectionLimit::Place::busy() {
  std::lock_guard lk(state_->mutex);
  entry_->idle_since = 0;
  entry_->served = true;
}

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
    // Connections already told to close are on their way out.
    const std::size_t closing = static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.closing; }));
    if (entries.size() - closing >= places_) {
      auto oldest = entries.end();
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->closing || it->idle_since == 0) continue;
        const bool before = oldest == entries.end() || (!it->served && oldest->served) ||
                            (it->served == oldest->served && it->idle_since < oldest->idle_since);
        if (before) oldest = it;
      }
      // Nobody waits, or too many are still closing: the newcomer is refused.
      if (oldest == entries.end() || closing >= std::max<std::size_t>(places_ / 8, 1)) return nullptr;
      oldest->closing = true;
      close_oldest = std::move(oldest->close);
    }
    entries.push_back(Entry{std::move(close), 0, false});
    place = std::make_unique<Place>(state_, std::prev(entries.end()));
  }
  if (close_oldest) close_oldest();
  return place;
}

}  // namespace velmora::net
