// The fourteen OBS commands of the web client (every native command name that
// begins with "obs").
//
// Arguments are positional (a missing one is JSON null) and are checked before
// anything is sent to OBS. A success is a JSON object with "ok": true added
// (obsGetStatus answers the bare status); a failure is one error code, which
// the dispatcher answers as {"error": code, "ok": false}. Runs with the OBS
// lock held for the whole command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/native_args.hpp"
#include "native/obs/obs_controller.hpp"

namespace velmora::obs {

inline constexpr std::string_view kObsInputInvalid = "obs-input-invalid";
inline constexpr std::string_view kObsSceneInvalid = "obs-scene-invalid";
inline constexpr std::string_view kObsSceneItemInvalid = "obs-scene-item-invalid";
inline constexpr std::string_view kObsInputNotText = "obs-input-not-text";
inline constexpr std::string_view kObsInputTextInvalid = "obs-input-text-invalid";
inline constexpr std::string_view kObsReplayInactive = "obs-replay-inactive";
inline constexpr std::string_view kObsDuckLevelInvalid = "obs-duck-level-invalid";
inline constexpr std::string_view kUnknownNativeCommand = "unknown-native-command";

// A JSON string, trimmed of Unicode white space, non-empty and at most 256
// UTF-16 code units; else `error`.
ObsResult<std::string> obs_text_argument(const Json& value, ObsErrorCode error);
bool utf16_at_most_256(std::string_view text);
bool utf16_at_most_2000(std::string_view text);
// A non-negative JSON integer, or a decimal string (optional leading "+")
// that fits 64 bits.
std::optional<std::uint64_t> json_u64(const Json& value);
// Text input kinds: the base kinds and their versioned names ("_v2", "_v3"...),
// which OBS 28 and later report.
bool is_text_input_kind(std::string_view kind);

boost::asio::awaitable<ObsResult<Json>> handle_obs_command(ObsController& controller, std::string_view name,
                                                           NativeArgs args);

// {"error": code, "ok": false}: how the dispatcher answers a failed command.
Json obs_failure_reply(ObsErrorCode code);

}  // namespace velmora::obs
