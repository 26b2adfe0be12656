// Merging the LIVE activity that the web client posts into a user's state.
//
// Pure computation: the caller passes the time, and a wheel spin draws
// through the given generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/json.hpp"
#include "native/overlay/engine/actions.hpp"
#include "native/overlay/engine/state.hpp"

namespace velmora::overlay {

inline constexpr std::size_t kRememberedIds = 2000;
inline constexpr std::size_t kEventListLimit = 100;
inline constexpr std::size_t kRankRowLimit = 2000;
inline constexpr std::uint64_t kOwnerSilenceMs = 15000;
inline constexpr std::uint64_t kStaleStateMs = 3600000;

// Merges one posted snapshot; false (state untouched) when another sender
// owns the state.
bool ingest_live_snapshot(State& state, const Json& body, const Json& config, std::uint64_t now,
                          const WheelDraw& draw = system_wheel_draw());

enum class RankField { likes, coins };

// Adds the event's likes or coins to its viewer's row (new rows refused at the bound).
void update_rank(std::vector<Rank>& rows, const Event& event, RankField which);

// Whether a configured rule (trigger, giftId, threshold, command) fires for the event.
bool action_matches_event(const Json& rule, const Event& event);

std::optional<Json> normalize_poll_option(std::uint64_t position, const Json& option);
std::optional<Json> normalize_goal(const Json& phase);

}  // namespace velmora::overlay
