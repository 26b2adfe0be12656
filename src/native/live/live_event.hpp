// LIVE events decoded from a Batch: the fixed method table, decoding against
// the carried Webcast schema, the refinements of the raw message types and
// the hand-off of streakable gifts to the streak tracker.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "base/time.hpp"
#include "native/live/push_frame.hpp"

namespace velmora::live {

class StreakTracker;

struct LiveEvent {
  std::string kind;  // "chat", "gift", "like", ...
  Json data;         // the message's JSON with any added members
};

// The room ended: pumps stop forwarding here and close the session.
struct RoomEnded {
  friend bool operator==(const RoomEnded&, const RoomEnded&) = default;
};

using LiveItem = std::variant<LiveEvent, RoomEnded>;

// A signed 64-bit reading of a JSON value: an integer as it is (an unsigned
// value above the signed range gives 0), a string holding only a decimal
// integer with an optional sign (overflow gives 0), anything else 0.
std::int64_t json_i64(const Json& value);
// A number's decimal text, a string as it stands, anything else "".
std::string value_text(const Json& value);

// The event kind a method of the table gives; empty for a method outside
// the table and for the three whose kind only refinement decides (social,
// barrage and control messages). Exact, case-sensitive, without allocating.
std::string_view method_kind(std::string_view method);

// True when a message that is not history, whose method names a Webcast
// type, decodes against that type.
bool batch_has_known_message(const Batch& batch);

// Releases due gift streaks first (at the head of the list), then the
// items of the batch's messages in order. The messages' JSON draws on the
// batch's decoding budget: when it runs out, the messages from there on are
// not decoded and `over_budget` (when given) is set.
std::vector<LiveItem> decode_live_events(StreakTracker& tracker, const Batch& batch,
                                         std::chrono::steady_clock::time_point now, bool* over_budget = nullptr);
std::vector<LiveItem> decode_live_events(StreakTracker& tracker, const Batch& batch,
                                         const SteadyClock& clock = SteadyClock::system());

}  // namespace velmora::live
