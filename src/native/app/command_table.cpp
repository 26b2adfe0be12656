#include "native/app/command_table.hpp"

#include <array>
#include <vector>

#include "native/app/desktop_commands.hpp"
#include "native/app/native_context.hpp"
#include "native/app/updater_commands.hpp"
#include "native/audio/audio_ducker.hpp"
#include "native/live/live_status.hpp"
#include "native/obs/obs_commands.hpp"
#include "native/relay/live_tools.hpp"
#include "native/store/avatars.hpp"
#include "native/store/sounds.hpp"
#include "native/store/store.hpp"
#include "native/store/user_data.hpp"

namespace velmora::app {

namespace {

namespace asio = boost::asio;
using Gate = CommandGate;
using Reply = asio::awaitable<std::optional<Json>>;

// Each handler reads its command's arguments and calls the service that owns
// the command on its own state.

// getLiveTools and setLiveTools hold the relay's control lock for the whole command.
Reply get_live_tools(NativeContext& ctx, NativeArgs) {
  if (!ctx.relay) co_return std::nullopt;
  auto run = relay::get_live_tools(*ctx.relay);
  Json status = co_await std::move(run);
  co_return status;
}

Reply set_live_tools(NativeContext& ctx, NativeArgs args) {
  if (!ctx.relay) co_return std::nullopt;
  std::vector<Json> list;
  for (std::size_t i = 0; i < args.size(); ++i) list.push_back(args.value(i));
  auto run = relay::set_live_tools(*ctx.relay, list);
  Json status = co_await std::move(run);
  co_return status;
}

Reply start_audio_ducking(NativeContext& ctx, NativeArgs) {
  if (!ctx.audio) co_return std::nullopt;
  auto request = audio::request_audio_ducking(*ctx.audio, true);
  Json reply = co_await std::move(request);
  co_return reply;
}

Reply stop_audio_ducking(NativeContext& ctx, NativeArgs) {
  if (!ctx.audio) co_return std::nullopt;
  auto request = audio::request_audio_ducking(*ctx.audio, false);
  Json reply = co_await std::move(request);
  co_return reply;
}

// Every OBS command runs whole under the OBS lock; a failure is one code.
template <obs::ObsCommand Command>
Reply obs_command(NativeContext& ctx, NativeArgs args) {
  if (!ctx.obs) co_return std::nullopt;
  auto run = obs::run_obs_command(*ctx.obs, Command, args);
  Json reply = co_await std::move(run);
  co_return reply;
}

Reply load_user_data(NativeContext& ctx, NativeArgs) {
  if (!ctx.store) co_return std::nullopt;
  auto run = store::load_user_data(*ctx.store);
  Json reply = co_await std::move(run);
  co_return reply;
}

Reply save_user_data(NativeContext& ctx, NativeArgs args) {
  if (!ctx.store) co_return std::nullopt;
  auto run = store::save_user_data(*ctx.store, args.value(0));
  const bool saved = co_await std::move(run);
  co_return Json(saved);
}

Reply get_custom_sound(NativeContext& ctx, NativeArgs args) {
  if (!ctx.store) co_return std::nullopt;
  auto run = store::get_custom_sound(*ctx.store, args.text(0));
  Json reply = co_await std::move(run);
  co_return reply;
}

Reply save_custom_sound(NativeContext& ctx, NativeArgs args) {
  if (!ctx.store) co_return std::nullopt;
  auto run = store::save_custom_sound(*ctx.store, args.value(0));
  Json reply = co_await std::move(run);
  co_return reply;
}

Reply list_custom_sounds(NativeContext& ctx, NativeArgs) {
  if (!ctx.store) co_return std::nullopt;
  auto run = store::list_custom_sounds(*ctx.store);
  Json reply = co_await std::move(run);
  co_return reply;
}

Reply delete_custom_sound(NativeContext& ctx, NativeArgs args) {
  if (!ctx.store) co_return std::nullopt;
  auto run = store::delete_custom_sound(*ctx.store, args.text(0));
  const bool removed = co_await std::move(run);
  co_return Json(removed);
}

Reply clear_custom_sounds(NativeContext& ctx, NativeArgs) {
  if (!ctx.store) co_return std::nullopt;
  auto run = store::clear_custom_sounds(*ctx.store);
  const std::size_t removed = co_await std::move(run);
  co_return Json(removed);
}

Reply get_creator_avatar(NativeContext& ctx, NativeArgs args) {
  if (!ctx.store) co_return std::nullopt;
  auto run = store::get_creator_avatar(*ctx.store, args.text(0));
  std::string reply = co_await std::move(run);
  co_return Json(std::move(reply));
}

Reply save_creator_avatar(NativeContext& ctx, NativeArgs args) {
  if (!ctx.store) co_return std::nullopt;
  auto run = store::save_creator_avatar(*ctx.store, args.text(0), args.text(1));
  std::string reply = co_await std::move(run);
  co_return Json(std::move(reply));
}

Reply delete_creator_avatar(NativeContext& ctx, NativeArgs args) {
  if (!ctx.store) co_return std::nullopt;
  auto run = store::delete_creator_avatar(*ctx.store, args.text(0));
  const bool removed = co_await std::move(run);
  co_return Json(removed);
}

Reply clear_creator_avatars(NativeContext& ctx, NativeArgs) {
  if (!ctx.store) co_return std::nullopt;
  auto run = store::clear_creator_avatars(*ctx.store);
  const bool cleared = co_await std::move(run);
  co_return Json(cleared);
}

Reply get_creator_live_status(NativeContext& ctx, NativeArgs args) {
  if (!ctx.live_status) co_return std::nullopt;
  auto lookup = live::get_creator_live_status(*ctx.live_status, args.text(0));
  Json reply = co_await std::move(lookup);
  co_return reply;
}

constexpr server::CommandTraits kLargeBody{.body_limit = kSaveUserDataBodyLimit};
constexpr server::CommandTraits kErrorObjectIsBadRequest{.error_object_is_bad_request = true};

constexpr std::array kFixedRows = {
    CommandRow{"connectLive", Gate::always, connect_live_command},
    CommandRow{"startupPhase", Gate::always, startup_phase_command},
    CommandRow{"getLiveTools", Gate::always, get_live_tools},
    CommandRow{"setLiveTools", Gate::always, set_live_tools},
    CommandRow{"disconnectLive", Gate::always, disconnect_live_command},
    CommandRow{"openObsSettings", Gate::always, open_obs_settings_command},
    CommandRow{"installAppUpdate", Gate::outside_smoke, install_app_update_command},
    CommandRow{"stopAudioDucking", Gate::always, stop_audio_ducking},
    CommandRow{"getAppUpdateState", Gate::always, get_app_update_state_command},
    CommandRow{"downloadAppUpdate", Gate::always, download_app_update_command},
    CommandRow{"setMinimizeToTray", Gate::always, set_minimize_to_tray_command},
    CommandRow{"startAudioDucking", Gate::always, start_audio_ducking},
    CommandRow{"rendererSmokeStep", Gate::smoke_only, renderer_smoke_step_command},
    CommandRow{"checkForAppUpdates", Gate::always, check_for_app_updates_command},
    CommandRow{"rendererSmokeReady", Gate::smoke_only, renderer_smoke_ready_command},
};

constexpr std::array kObsRows = {
    CommandRow{"obsConnect", Gate::always, obs_command<obs::obs_connect>},
    CommandRow{"obsDisconnect", Gate::always, obs_command<obs::obs_disconnect>},
    CommandRow{"obsGetStatus", Gate::always, obs_command<obs::obs_get_status>},
    CommandRow{"obsConfigure", Gate::always, obs_command<obs::obs_configure>},
    CommandRow{"obsListScenes", Gate::always, obs_command<obs::obs_list_scenes>},
    CommandRow{"obsListInputs", Gate::always, obs_command<obs::obs_list_inputs>},
    CommandRow{"obsListSceneItems", Gate::always, obs_command<obs::obs_list_scene_items>},
    CommandRow{"obsSetScene", Gate::always, obs_command<obs::obs_set_scene>},
    CommandRow{"obsSetSceneItem", Gate::always, obs_command<obs::obs_set_scene_item>},
    CommandRow{"obsGetInputText", Gate::always, obs_command<obs::obs_get_input_text>},
    CommandRow{"obsSetInputText", Gate::always, obs_command<obs::obs_set_input_text>},
    CommandRow{"obsSaveReplay", Gate::always, obs_command<obs::obs_save_replay>},
    CommandRow{"obsDuck", Gate::always, obs_command<obs::obs_duck>},
    CommandRow{"obsRestore", Gate::always, obs_command<obs::obs_restore>},
};

// Every other name that begins with "obs" is answered by the OBS service too
// ("unknown-native-command" under its lock), not as an unknown name.
constexpr CommandRow kObsPrefixRow{"", Gate::always, obs_command<obs::obs_unknown_command>};

constexpr std::array kStoreRows = {
    CommandRow{"loadUserData", Gate::always, load_user_data},
    CommandRow{"saveUserData", Gate::always, save_user_data, kLargeBody},
    CommandRow{"getCustomSound", Gate::always, get_custom_sound},
    CommandRow{"saveCustomSound", Gate::always, save_custom_sound, kErrorObjectIsBadRequest},
    CommandRow{"listCustomSounds", Gate::always, list_custom_sounds},
    CommandRow{"deleteCustomSound", Gate::always, delete_custom_sound},
    CommandRow{"clearCustomSounds", Gate::always, clear_custom_sounds},
    CommandRow{"getCreatorAvatar", Gate::always, get_creator_avatar},
    CommandRow{"saveCreatorAvatar", Gate::always, save_creator_avatar},
    CommandRow{"deleteCreatorAvatar", Gate::always, delete_creator_avatar},
    CommandRow{"clearCreatorAvatars", Gate::always, clear_creator_avatars},
    CommandRow{"getCreatorLiveStatus", Gate::always, get_creator_live_status},
};

bool gate_open(Gate gate, bool smoke) {
  switch (gate) {
    case Gate::always:
      return true;
    case Gate::smoke_only:
      return smoke;
    case Gate::outside_smoke:
      return !smoke;
  }
  return false;
}

const CommandRow* find_row(std::span<const CommandRow> rows, std::string_view name) {
  for (const CommandRow& row : rows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace

CommandMatch match_native_command(std::string_view name, bool smoke) {
  // A gated name in the other mode falls through, and in the end is unknown.
  if (const CommandRow* row = find_row(kFixedRows, name); row && gate_open(row->gate, smoke)) {
    return {CommandRoute::fixed, row};
  }
  if (name.starts_with("obs")) {
    const CommandRow* row = find_row(kObsRows, name);
    return {CommandRoute::obs, row ? row : &kObsPrefixRow};
  }
  if (const CommandRow* row = find_row(kStoreRows, name)) return {CommandRoute::store, row};
  return {};
}

server::CommandTraits command_traits(std::string_view name) {
  for (const auto rows : {std::span<const CommandRow>(kFixedRows), std::span<const CommandRow>(kObsRows),
                          std::span<const CommandRow>(kStoreRows)}) {
    if (const CommandRow* row = find_row(rows, name)) return row->traits;
  }
  if (name.starts_with("obs")) return kObsPrefixRow.traits;
  return {};
}

std::span<const CommandRow> fixed_command_rows() { return kFixedRows; }
std::span<const CommandRow> obs_command_rows() { return kObsRows; }
std::span<const CommandRow> store_command_rows() { return kStoreRows; }
const CommandRow& obs_command_row() { return kObsPrefixRow; }

}  // namespace velmora::app
