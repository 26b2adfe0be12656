// Gift streaks: the repeats of one streakable gift are held back and
// collapsed into one "gift" event, emitted on the end marker or 1.5 s after
// the latest repeat; a streak just emitted blocks late repeats for 10 s.
// A tracker belongs to one LIVE pump and is used only on its task.
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "native/live/live_event.hpp"

namespace velmora::live {

struct StreakKey {
  std::string group;  // groupId, else common.msgId
  std::string gift;   // giftId, else gift.id
  std::string user;   // user.displayId, else user.id
  friend bool operator==(const StreakKey&, const StreakKey&) = default;
};

struct StreakKeyHash {
  std::size_t operator()(const StreakKey& k) const noexcept;
};

StreakKey streak_key(const Json& data);

struct StreakTimings {
  std::chrono::steady_clock::duration hold = std::chrono::milliseconds(1500);
  std::chrono::steady_clock::duration remember = std::chrono::seconds(10);
};

class StreakTracker {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  struct Held {
    time_point deadline;
    Json data;
  };

  explicit StreakTracker(StreakTimings timings = {}) : timings_(timings) {}

  const StreakTimings& timings() const { return timings_; }
  std::unordered_map<StreakKey, Held, StreakKeyHash> held;
  std::unordered_map<StreakKey, time_point, StreakKeyHash> finished;

 private:
  StreakTimings timings_;
};

// One streakable gift message: emits zero or one "gift" event into `out`.
void gift_streak_step(StreakTracker& tracker, Json data, StreakTracker::time_point now, std::vector<LiveItem>& out);
// Forgets finished streaks that are at least the remember time old.
void prune_finished_streaks(StreakTracker& tracker, StreakTracker::time_point now);
// Emits every held streak whose deadline is at or before now.
void flush_due_streaks(StreakTracker& tracker, StreakTracker::time_point now, std::vector<LiveItem>& out);
// The pumps' tick: prune, then flush, with one reading of the clock.
void release_streaks(StreakTracker& tracker, StreakTracker::time_point now, std::vector<LiveItem>& out);

}  // namespace velmora::live
