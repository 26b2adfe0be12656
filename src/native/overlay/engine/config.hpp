// The overlay configuration normaliser and the value rules the engine shares.
//
// Everything here repairs instead of rejecting: any JSON value yields a
// complete, valid configuration, and each rule falls back to its default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/json_fields.hpp"

namespace velmora::overlay {

// One of the LIVE event kinds an overlay knows ("chat", "gift", ...).
bool is_event_kind(std::string_view kind);

// Milliseconds from `then` to `now`; 0 when the clock went back.
inline std::uint64_t elapsed_since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// A JSON number, or a string that parses as decimal text after trimming
// Unicode white space; nothing otherwise.
std::optional<double> json_number_value(const Json& value);

// The number rule: rounded half away from zero, saturated to int64 and clamped
// to [min, max]. Non-numbers, unparsable text, NaN and infinities give
// `fallback` unchanged (not clamped).
std::int64_t clamp_number(const Json& value, std::int64_t fallback, std::int64_t min, std::int64_t max);

// A sound reference ("builtin:<name>" or "upload:<uuid>") after trimming, else "".
std::string normalize_sound_ref(const Json& value);

// 1 to 16 ASCII digits from a string (unchanged) or a non-negative integer, else "".
std::string normalize_gift_id(const Json& value);

// 36 characters: "-" at 8, 13, 18 and 23, hexadecimal digits of either case elsewhere.
bool is_uuid_text(std::string_view text);

// A string of exactly "#" and six hexadecimal digits.
bool is_hex_color(const Json& value);

// Trims Unicode white space and keeps the first `max_chars` scalar values; "" for non-strings.
std::string normalize_text(const Json& value, std::size_t max_chars);


// `config.widgets.<name>`, null when absent.
const Json& widget_settings(const Json& config, std::string_view name);


// The complete configuration for any input value.
Json normalize_overlay_config(const Json& input);

// The 18 widget names in the order they are built.
inline constexpr std::string_view kWidgetNames[] = {
    "chat",           "alerts",           "goal",           "ranking",      "gift-battle",
    "win-goal",       "coin-match",       "coin-jar",       "wheel-of-actions",
    "gift-cannon",    "like-fountain",    "social-media-rotator", "gift-firework",
    "emojify",        "gift-feed",        "my-actions",     "top-liker",    "timer"};

}  // namespace velmora::overlay
