/*
 * Implements the native OBS commands: each one checks its arguments, sends requests through
 * obs_request, updates cached fields on the shared ObsController, and returns a JSON reply marked
 * "ok": true or an ObsErrorCode. run_obs_command is the entry point. It runs one command at a time
 * under the control's lock and turns any error into an {"error", "ok": false} reply. Fields such
 * as scene_name, last_error and replay_buffer_active are updated only after OBS accepts the
 * request or replies.
 */
#include "native/obs/obs_commands.hpp"

#include <limits>

#include "base/text.hpp"
#include "base/json_fields.hpp"
#include "native/obs/obs_ducks.hpp"
#include "native/obs/obs_settings.hpp"

namespace velmora::obs {

namespace asio = boost::asio;

namespace {

// Sets "ok" on a success reply, replacing any "ok" key already present.
Json with_ok(Json reply) {
  reply["ok"] = true;
  return reply;
}

// Returns a copy of the member only when it is an array, so a missing or malformed list in an OBS
// answer becomes [] instead of an error.
Json array_or_empty(const Json& response, std::string_view key) {
  const Json* value = json_member(response, key);
  return value != nullptr && value->is_array() ? *value : Json::array();
}

}  // namespace

// Clears no_auto_connect before connecting. A failure is both stored in last_error and returned,
// so later status replies still show it.
asio::awaitable<ObsResult<Json>> obs_connect(ObsController& controller, NativeArgs) {
  controller.no_auto_connect = false;
  auto connect = connect_obs(controller);
  auto connected = co_await std::move(connect);
  if (!connected) {
    controller.last_error = connected.error();
    co_return std::unexpected(connected.error());
  }
  co_return with_ok(obs_status_json(controller));
}

// Never fails; the outcome of disconnect_obs is not inspected, and the reply is the resulting
// status.
asio::awaitable<ObsResult<Json>> obs_disconnect(ObsController& controller, NativeArgs) {
  auto disconnect = disconnect_obs(controller);
  co_await std::move(disconnect);
  co_return with_ok(obs_status_json(controller));
}

// Asks OBS for fresh status only while a socket exists; otherwise it reports the cached state.
// Unlike the other commands, this reply gets no "ok" key.
asio::awaitable<ObsResult<Json>> obs_get_status(ObsController& controller, NativeArgs) {
  if (controller.socket) {
    auto refresh = refresh_obs_status(controller);
    co_await std::move(refresh);
  }
  co_return obs_status_json(controller);
}

// Starts from a copy of the current config, so absent keys keep their values. Any invalid key
// rejects the whole change before anything is saved or disconnected.
asio::awaitable<ObsResult<Json>> obs_configure(ObsController& controller, NativeArgs args) {
  const Json& settings = args.value(0);
  if (!settings.is_object()) co_return std::unexpected(kObsSettingsInvalid);
  ObsConfig next = controller.config;
  // A number or a digit string is accepted, e.g. 4455 or "4455"; 0 and 65536 are rejected.
  if (const Json* port = json_member(settings, "port")) {
    const auto value = json_unsigned_or_digits(*port);
    if (!value || *value < 1 || *value > 65535) co_return std::unexpected(kObsSettingsInvalid);
    next.port = static_cast<std::uint16_t>(*value);
  }
  if (const Json* auto_connect = json_member(settings, "autoConnect")) {
    if (!auto_connect->is_boolean()) co_return std::unexpected(kObsSettingsInvalid);
    next.auto_connect = auto_connect->get<bool>();
  }
  if (const Json* password = json_member(settings, "password")) {
    const std::string* text = json_string(password);
    if (text == nullptr || !utf16_at_most_256(*text)) co_return std::unexpected(kObsSettingsInvalid);
    next.password = *text;  // as given: spaces are part of a password
  }

  // Settings are saved before anything else changes. If the save fails, the controller and its
  // connection stay as they were.
  auto save = save_obs_settings(controller, next);
  auto saved = co_await std::move(save);
  if (!saved) co_return std::unexpected(saved.error());

  // Disconnects before swapping in the new config, so the old connection never runs under the new
  // settings.
  auto disconnect = disconnect_obs(controller);
  co_await std::move(disconnect);
  controller.config = std::move(next);
  controller.configured = true;
  controller.no_auto_connect = false;
  controller.last_error.reset();
  // A failed reconnect does not fail the command: the error lands in last_error and the reply is
  // still "ok".
  if (controller.config.auto_connect) {
    auto connect = connect_obs(controller);
    auto connected = co_await std::move(connect);
    if (!connected) controller.last_error = connected.error();
  }
  co_return with_ok(obs_status_json(controller));
}

// Refreshes the cached scene_name from the answer. An answer without currentProgramSceneName
// clears the cache to an empty string.
asio::awaitable<ObsResult<Json>> obs_list_scenes(ObsController& controller, NativeArgs) {
  auto request = obs_request(controller, "GetSceneList", Json::object());
  auto answer = co_await std::move(request);
  if (!answer) co_return std::unexpected(answer.error());
  const std::string* current = json_string(json_member(*answer, "currentProgramSceneName"));
  controller.scene_name = current != nullptr ? *current : std::string();
  co_return with_ok(
      Json{{"currentProgramSceneName", controller.scene_name}, {"scenes", array_or_empty(*answer, "scenes")}});
}

asio::awaitable<ObsResult<Json>> obs_list_inputs(ObsController& controller, NativeArgs) {
  auto request = obs_request(controller, "GetInputList", Json::object());
  auto answer = co_await std::move(request);
  if (!answer) co_return std::unexpected(answer.error());
  co_return with_ok(Json{{"inputs", array_or_empty(*answer, "inputs")}});
}

asio::awaitable<ObsResult<Json>> obs_list_scene_items(ObsController& controller, NativeArgs args) {
  auto scene = obs_text_argument(args.value(0), kObsSceneInvalid);
  if (!scene) co_return std::unexpected(scene.error());
  auto request = obs_request(controller, "GetSceneItemList", Json{{"sceneName", *scene}});
  auto answer = co_await std::move(request);
  if (!answer) co_return std::unexpected(answer.error());
  co_return with_ok(Json{{"sceneName", *scene}, {"sceneItems", array_or_empty(*answer, "sceneItems")}});
}

// The cached scene_name changes only after OBS has accepted the switch.
asio::awaitable<ObsResult<Json>> obs_set_scene(ObsController& controller, NativeArgs args) {
  auto scene = obs_text_argument(args.value(0), kObsSceneInvalid);
  if (!scene) co_return std::unexpected(scene.error());
  auto request = obs_request(controller, "SetCurrentProgramScene", Json{{"sceneName", *scene}});
  auto answer = co_await std::move(request);
  if (!answer) co_return std::unexpected(answer.error());
  controller.scene_name = *scene;
  co_return with_ok(Json{{"sceneName", *scene}});
}

asio::awaitable<ObsResult<Json>> obs_set_scene_item(ObsController& controller, NativeArgs args) {
  auto scene = obs_text_argument(args.value(0), kObsSceneInvalid);
  if (!scene) co_return std::unexpected(scene.error());
  // The id must be a non-negative integer and the flag a boolean. Both failures report
  // kObsSceneItemInvalid, not distinct codes.
  const auto item_id = json_non_negative_integer(&args.value(1));
  if (!item_id) co_return std::unexpected(kObsSceneItemInvalid);
  const auto enabled = json_boolean(&args.value(2));
  if (!enabled) co_return std::unexpected(kObsSceneItemInvalid);
  auto request = obs_request(controller, "SetSceneItemEnabled",
                             Json{{"sceneName", *scene}, {"sceneItemId", *item_id}, {"sceneItemEnabled", *enabled}});
  auto answer = co_await std::move(request);
  if (!answer) co_return std::unexpected(answer.error());
  co_return with_ok(Json{{"sceneName", *scene}, {"sceneItemId", *item_id}, {"enabled", *enabled}});
}

namespace {

// The shared first steps of obsGetInputText and obsSetInputText: the input's
// current text, once it is known to be a text input.
struct TextInput {
  std::string name;
  std::string text;
};

// Validates and trims the name, then rejects inputs whose inputKind is missing or not a text kind
// with kObsInputNotText before any text is read.
asio::awaitable<ObsResult<TextInput>> read_text_input(ObsController& controller, const Json& argument) {
  auto name = obs_text_argument(argument, kObsInputInvalid);
  if (!name) co_return std::unexpected(name.error());
  auto request = obs_request(controller, "GetInputSettings", Json{{"inputName", *name}});
  auto answer = co_await std::move(request);
  if (!answer) co_return std::unexpected(answer.error());
  const std::string* kind = json_string(json_member(*answer, "inputKind"));
  if (kind == nullptr || !is_text_input_kind(*kind)) co_return std::unexpected(kObsInputNotText);
  const Json* settings = json_member(*answer, "inputSettings");
  // OBS leaves settings at their defaults out: no "text" is the empty text.
  const std::string* text = settings != nullptr ? json_string(json_member(*settings, "text")) : nullptr;
  co_return TextInput{std::move(*name), text != nullptr ? *text : std::string()};
}

}  // namespace

asio::awaitable<ObsResult<Json>> obs_get_input_text(ObsController& controller, NativeArgs args) {
  auto read = read_text_input(controller, args.value(0));
  auto input = co_await std::move(read);
  if (!input) co_return std::unexpected(input.error());
  co_return with_ok(Json{{"inputName", input->name}, {"text", input->text}});
}

// Reads the current text first. This checks the input's kind and supplies previousText in the
// reply.
asio::awaitable<ObsResult<Json>> obs_set_input_text(ObsController& controller, NativeArgs args) {
  auto read = read_text_input(controller, args.value(0));
  auto input = co_await std::move(read);
  if (!input) co_return std::unexpected(input.error());
  // The new text is checked only after the read. So a bad text aimed at a non-text input reports
  // kObsInputNotText. The text is not trimmed and may be empty, up to 2000 UTF-16 units.
  const std::string* text = json_string(&args.value(1));
  if (text == nullptr || !utf16_at_most_2000(*text)) co_return std::unexpected(kObsInputTextInvalid);
  // With "overlay" true, OBS applies only "text" on top of the input's existing settings instead
  // of resetting the others.
  auto request = obs_request(controller, "SetInputSettings",
                             Json{{"inputName", input->name}, {"inputSettings", {{"text", *text}}}, {"overlay", true}});
  auto answer = co_await std::move(request);
  if (!answer) co_return std::unexpected(answer.error());
  co_return with_ok(Json{{"inputName", input->name}, {"text", *text}, {"previousText", input->text}});
}

// Checks the buffer's state before saving. A missing outputActive leaves replay_buffer_active
// empty, which counts as inactive like false.
asio::awaitable<ObsResult<Json>> obs_save_replay(ObsController& controller, NativeArgs) {
  auto status = obs_request(controller, "GetReplayBufferStatus", Json::object());
  auto answer = co_await std::move(status);
  if (!answer) co_return std::unexpected(answer.error());
  controller.replay_buffer_active = json_boolean(json_member(*answer, "outputActive"));
  if (controller.replay_buffer_active != true) co_return std::unexpected(kObsReplayInactive);
  auto save = obs_request(controller, "SaveReplayBuffer", Json::object());
  auto saved = co_await std::move(save);
  if (!saved) co_return std::unexpected(saved.error());
  co_return with_ok(Json{{"saved", true}});
}

// With a single argument the level is kDefaultDuckLevel. A given level must be a number in [0, 1],
// e.g. 0.3 passes and 1.5 fails; NaN fails the comparison and is rejected too.
asio::awaitable<ObsResult<Json>> obs_duck(ObsController& controller, NativeArgs args) {
  auto name = obs_text_argument(args.value(0), kObsInputInvalid);
  if (!name) co_return std::unexpected(name.error());
  double level = kDefaultDuckLevel;
  if (args.size() >= 2) {
    const auto given = json_number(&args.value(1));
    if (!given || !(*given >= 0.0 && *given <= 1.0)) co_return std::unexpected(kObsDuckLevelInvalid);
    level = *given;
  }
  auto duck = duck_input(controller, std::move(*name), level);
  auto ducked = co_await std::move(duck);
  if (!ducked) co_return std::unexpected(ducked.error());
  co_return with_ok(std::move(*ducked));
}

// Null or an exact empty string restores every duck, and this path cannot fail. A string of only
// spaces goes through obs_text_argument and is rejected.
asio::awaitable<ObsResult<Json>> obs_restore(ObsController& controller, NativeArgs args) {
  const Json& argument = args.value(0);
  if (argument.is_null() || (argument.is_string() && argument.get_ref<const std::string&>().empty())) {
    auto restore = restore_all_ducks(controller);
    Json results = co_await std::move(restore);
    co_return with_ok(Json{{"results", std::move(results)}});
  }
  auto name = obs_text_argument(argument, kObsInputInvalid);
  if (!name) co_return std::unexpected(name.error());
  auto restore = restore_duck(controller, std::move(*name), false);
  auto restored = co_await std::move(restore);
  if (!restored) co_return std::unexpected(restored.error());
  co_return with_ok(std::move(*restored));
}

// Limits are measured by utf16_length, not by bytes of the UTF-8 text.
bool utf16_at_most_256(std::string_view text) { return utf16_length(text) <= 256; }
bool utf16_at_most_2000(std::string_view text) { return utf16_length(text) <= 2000; }

// Rejects non-strings, trims white space, and rejects what is left when it is empty or over 256
// units. For example "  Scene 1 " yields "Scene 1", while "   " yields the given error.
ObsResult<std::string> obs_text_argument(const Json& value, ObsErrorCode error) {
  const std::string* text = json_string(&value);
  if (text == nullptr) return std::unexpected(error);
  const std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty() || !utf16_at_most_256(trimmed)) return std::unexpected(error);
  return std::string(trimmed);
}

// Accepts a base kind alone or followed by "_v" and at least one digit. "text_gdiplus" and
// "text_ft2_source_v2" pass, while "text_gdiplus_v", "text_gdiplus_v2a" and "text_gdiplus2" fail.
// The first base that matches as a prefix decides the result.
bool is_text_input_kind(std::string_view kind) {
  for (std::string_view base : {std::string_view("text_gdiplus"), std::string_view("text_ft2_source")}) {
    if (!kind.starts_with(base)) continue;
    std::string_view rest = kind.substr(base.size());
    if (rest.empty()) return true;
    if (!rest.starts_with("_v") || rest.size() == 2) return false;
    rest.remove_prefix(2);
    return rest.find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
}

// The failure reply carries only the code; the message text is not included.
Json obs_failure_reply(ObsErrorCode code) { return Json{{"error", code}, {"ok", false}}; }

asio::awaitable<ObsResult<Json>> obs_unknown_command(ObsController&, NativeArgs) {
  co_return std::unexpected(kUnknownNativeCommand);
}

// The guard is held across the whole command, including every awaited OBS request. Commands on one
// control therefore never interleave their requests or controller updates.
asio::awaitable<Json> run_obs_command(ObsControl& obs, ObsCommand command, NativeArgs args) {
  auto wait = obs.lock.lock();
  auto guard = co_await std::move(wait);
  auto run = command(obs.controller, args);
  auto result = co_await std::move(run);
  co_return result ? std::move(*result) : obs_failure_reply(result.error());
}

}  // namespace velmora::obs
