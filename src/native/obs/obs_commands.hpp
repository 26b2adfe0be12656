// The fourteen OBS commands of the web client, one function each; the
// command table names each one in its own row and runs it through
// run_obs_command.
//
// Arguments are positional (a missing one is JSON null) and are checked before
// anything is sent to OBS. A success is a JSON object with "ok": true added
// (obsGetStatus answers the bare status); a failure is one error code, which
// run_obs_command answers as {"error": code, "ok": false}. Each runs with the
// OBS lock held for the whole command.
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
// Text input kinds: the base kinds and their versioned names ("_v2", "_v3"...),
// which OBS 28 and later report.
bool is_text_input_kind(std::string_view kind);

// One command: what it reads of the arguments and what it asks of OBS.
using ObsCommand = boost::asio::awaitable<ObsResult<Json>> (*)(ObsController& controller, NativeArgs args);

boost::asio::awaitable<ObsResult<Json>> obs_connect(ObsController& controller, NativeArgs args);
boost::asio::awaitable<ObsResult<Json>> obs_disconnect(ObsController& controller, NativeArgs args);
boost::asio::awaitable<ObsResult<Json>> obs_get_status(ObsController& controller, NativeArgs args);
boost::asio::awaitable<ObsResult<Json>> obs_configure(ObsController& controller, NativeArgs args);
boost::asio::awaitable<ObsResult<Json>> obs_list_scenes(ObsController& controller, NativeArgs args);
boost::asio::awaitable<ObsResult<Json>> obs_list_inputs(ObsController& controller, NativeArgs args);
boost::asio::awaitable<ObsResult<Json>> obs_list_scene_items(ObsController& controller, NativeArgs args);
boost::asio::awaitable<ObsResult<Json>> obs_set_scene(ObsController& controller, NativeArgs args);
boost::asio::awaitable<ObsResult<Json>> obs_set_scene_item(ObsController& controller, NativeArgs args);
boost::asio::awaitable<ObsResult<Json>> obs_get_input_text(ObsController& controller, NativeArgs args);
boost::asio::awaitable<ObsResult<Json>> obs_set_input_text(ObsController& controller, NativeArgs args);
boost::asio::awaitable<ObsResult<Json>> obs_save_replay(ObsController& controller, NativeArgs args);
boost::asio::awaitable<ObsResult<Json>> obs_duck(ObsController& controller, NativeArgs args);
boost::asio::awaitable<ObsResult<Json>> obs_restore(ObsController& controller, NativeArgs args);
// Any other name that begins with "obs": "unknown-native-command", after the
// lock was taken like any OBS command.
boost::asio::awaitable<ObsResult<Json>> obs_unknown_command(ObsController& controller, NativeArgs args);

// Runs one command whole under the OBS lock; a failure is answered
// {"error": code, "ok": false}. `args` must outlive the operation.
boost::asio::awaitable<Json> run_obs_command(ObsControl& obs, ObsCommand command, NativeArgs args);

// {"error": code, "ok": false}: the reply of a failed command.
Json obs_failure_reply(ObsErrorCode code);

}  // namespace velmora::obs
