/*
 * Tracks repeats of streakable gifts under a key of group, gift and user. gift_streak_step keeps
 * the latest repeat in `held` with a deadline. The end marker, or flush_due_streaks once that
 * deadline passes, emits the streak through finish. finish stamps the key in `finished`, so later
 * repeats are ignored until prune_finished_streaks forgets the key.
 */
#include "native/live/gift_streaks.hpp"

#include <functional>
#include <iterator>

namespace velmora::live {
namespace {

std::string text_or(const Json& data, std::initializer_list<std::string_view> primary,
                    std::initializer_list<std::string_view> fallback) {
  std::string t = value_text(json_path(data, primary));
  // A numeric 0 reads as "0", so a zero groupId falls back to common.msgId just as a missing one
  // does.
  if (t.empty() || t == "0") t = value_text(json_path(data, fallback));
  return t;
}

void finish(StreakTracker& tracker, const StreakKey& key, Json data, StreakTracker::time_point now,
            std::vector<LiveItem>& out) {
  tracker.finished.insert_or_assign(key, now);
  if (data.is_object()) data["repeatEnd"] = 1;
  out.emplace_back(LiveEvent{"gift", std::move(data)});
}

}  // namespace

std::size_t StreakKeyHash::operator()(const StreakKey& k) const noexcept {
  std::hash<std::string> h;
  std::size_t seed = h(k.group);
  // Each field's hash is mixed into the running seed, so the result depends on field order and
  // swapping two values changes it.
  seed ^= h(k.gift) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
  seed ^= h(k.user) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
  return seed;
}

StreakKey streak_key(const Json& data) {
  return StreakKey{
      text_or(data, {"groupId"}, {"common", "msgId"}),
      text_or(data, {"giftId"}, {"gift", "id"}),
      text_or(data, {"user", "displayId"}, {"user", "id"}),
  };
}

void gift_streak_step(StreakTracker& tracker, Json data, StreakTracker::time_point now, std::vector<LiveItem>& out) {
  StreakKey key = streak_key(data);
  if (tracker.finished.contains(key)) return;  // a late repeat of an emitted streak
  const Json& end = json_path(data, {"repeatEnd"});
  // The end marker is the number 1 or boolean true. The event emitted is this final message, not
  // the held copy.
  if (json_i64(end) == 1 || (end.is_boolean() && end.get<bool>())) {
    tracker.held.erase(key);
    finish(tracker, key, std::move(data), now, out);
    return;
  }
  // Each repeat replaces the held data and moves the deadline to now plus hold. A steady streak is
  // therefore emitted only after a gap of hold or on its end marker.
  tracker.held.insert_or_assign(std::move(key), StreakTracker::Held{now + tracker.timings().hold, std::move(data)});
}

void prune_finished_streaks(StreakTracker& tracker, StreakTracker::time_point now) {
  std::erase_if(tracker.finished, [&](const auto& entry) {
    auto age = now - entry.second;
    // A stamp later than `now` counts as age zero.
    if (age < StreakTracker::time_point::duration::zero()) age = {};
    return age >= tracker.timings().remember;
  });
}

void flush_due_streaks(StreakTracker& tracker, StreakTracker::time_point now, std::vector<LiveItem>& out) {
  for (auto it = tracker.held.begin(); it != tracker.held.end();) {
    if (it->second.deadline <= now) {
      // Extracting through a post-incremented iterator keeps the loop's iterator valid.
      auto node = tracker.held.extract(it++);
      finish(tracker, node.key(), std::move(node.mapped().data), now, out);
    } else {
      ++it;
    }
  }
}

void release_streaks(StreakTracker& tracker, StreakTracker::time_point now, std::vector<LiveItem>& out) {
  prune_finished_streaks(tracker, now);
  flush_due_streaks(tracker, now, out);
}

}  // namespace velmora::live
