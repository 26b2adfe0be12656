// A fresh state, the control actions, the two routines that fire configured
// actions (wheel and action queue) and the public snapshot.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "native/overlay/engine/state.hpp"

namespace velmora::overlay {

// Picks a wheel segment in [0, segments); nothing when the random source fails.
// The default draws from the operating system; tests pass a fixed sequence.
using WheelDraw = std::function<std::optional<std::uint64_t>(std::uint64_t segments)>;
const WheelDraw& system_wheel_draw();

inline constexpr std::uint64_t kWheelSpinMs = 6000;
inline constexpr std::size_t kActionQueueLimit = 25;
inline constexpr std::uint64_t kConnectedWindowMs = 15000;
inline constexpr std::size_t kSnapshotRows = 20;

// `widgets.timer.seconds` × 1000 when it is an unsigned integer, else 300,000.
std::uint64_t widget_timer_ms(const Json& config);

State new_overlay_state(const Json& config, std::uint64_t now);

// Applies one control action; nothing when the action is unavailable (unknown,
// not a string, a refused wheel spin, an invalid test index).
std::optional<Json> apply_overlay_action(State& state, const Json& body, const Json& config, std::uint64_t now,
                                         const WheelDraw& draw = system_wheel_draw());

// Spins the wheel of actions; false (and nothing changed) when it has no
// segments, is still turning, or the random source failed.
bool spin_wheel(Runtime& runtime, const Json& wheel, const Event* event, std::uint64_t now,
                const WheelDraw& draw = system_wheel_draw());

// Fires one configured action into the queue and returns the action object.
Json run_overlay_action(Runtime& runtime, const Json& rule, const Event* event, std::uint64_t timestamp,
                        std::string_view origin);

// What overlay pages read: the configuration, the lists and the sorted, cut rankings.
Json public_snapshot(const State& state, const Json& config, std::uint64_t now);

// Saturating arithmetic shared by the engine.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

}  // namespace velmora::overlay
