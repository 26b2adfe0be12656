#include "native/app/command_table.hpp"

#include <array>
#include <vector>

#include "native/app/desktop_commands.hpp"
#include "native/app/native_context.hpp"
#include "native/audio/audio_ducker.hpp"
#include "native/obs/obs_commands.hpp"
#include "native/app/updater_commands.hpp"
#include "native/relay/live_tools.hpp"
#include "native/store/store.hpp"
#include "native/store/store_commands.hpp"

namespace velmora::app {

namespace {

using Gate = CommandGate;

// Each handler hands its command to the state of the service that owns it.

boost::asio::awaitable<std::optional<Json>> store_command(NativeContext& ctx, std::string_view name,
                                                          NativeArgs args) {
  if (!ctx.store) co_return std::nullopt;
  Json reply = co_await store::handle_store_command(*ctx.store, name, args);
  co_return reply;
}

// getLiveTools and setLiveTools hold the relay's control lock for the whole command.
boost::asio::awaitable<std::optional<Json>> get_live_tools(NativeContext& ctx, std::string_view, NativeArgs) {
  if (!ctx.relay) co_return std::nullopt;
  Json status = co_await relay::get_live_tools(*ctx.relay);
  co_return status;
}

boost::asio::awaitable<std::optional<Json>> set_live_tools(NativeContext& ctx, std::string_view, NativeArgs args) {
  if (!ctx.relay) co_return std::nullopt;
  std::vector<Json> list;
  for (std::size_t i = 0; i < args.size(); ++i) list.push_back(args.value(i));
  Json status = co_await relay::set_live_tools(*ctx.relay, list);
  co_return status;
}

// Every "obs…" name runs whole under the OBS lock; a failure is one code.
boost::asio::awaitable<std::optional<Json>> obs_command(NativeContext& ctx, std::string_view name, NativeArgs args) {
  if (!ctx.obs) co_return std::nullopt;
  auto wait = ctx.obs->lock.lock();
  auto guard = co_await std::move(wait);
  auto run = obs::handle_obs_command(ctx.obs->controller, name, args);
  auto result = co_await std::move(run);
  co_return result ? std::move(*result) : obs::obs_failure_reply(result.error());
}

boost::asio::awaitable<std::optional<Json>> start_audio_ducking(NativeContext& ctx, std::string_view, NativeArgs) {
  if (!ctx.audio) co_return std::nullopt;
  auto request = audio::request_audio_ducking(*ctx.audio, true);
  Json reply = co_await std::move(request);
  co_return reply;
}

boost::asio::awaitable<std::optional<Json>> stop_audio_ducking(NativeContext& ctx, std::string_view, NativeArgs) {
  if (!ctx.audio) co_return std::nullopt;
  auto request = audio::request_audio_ducking(*ctx.audio, false);
  Json reply = co_await std::move(request);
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

// Every other name that begins with "obs".
constexpr CommandRow kObsRow{"", Gate::always, obs_command};

constexpr std::array kStoreRows = {
    CommandRow{"loadUserData", Gate::always, store_command},
    CommandRow{"saveUserData", Gate::always, store_command, kLargeBody},
    CommandRow{"getCustomSound", Gate::always, store_command},
    CommandRow{"saveCustomSound", Gate::always, store_command, kErrorObjectIsBadRequest},
    CommandRow{"listCustomSounds", Gate::always, store_command},
    CommandRow{"deleteCustomSound", Gate::always, store_command},
    CommandRow{"clearCustomSounds", Gate::always, store_command},
    CommandRow{"getCreatorAvatar", Gate::always, store_command},
    CommandRow{"saveCreatorAvatar", Gate::always, store_command},
    CommandRow{"deleteCreatorAvatar", Gate::always, store_command},
    CommandRow{"clearCreatorAvatars", Gate::always, store_command},
    CommandRow{"getCreatorLiveStatus", Gate::always, store_command},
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

}  // namespace

CommandMatch match_native_command(std::string_view name, bool smoke) {
  for (const CommandRow& row : kFixedRows) {
    // A gated name in the other mode falls through, and in the end is unknown.
    if (row.name == name && gate_open(row.gate, smoke)) return {CommandRoute::fixed, &row};
  }
  if (name.starts_with("obs")) return {CommandRoute::obs, &kObsRow};
  for (const CommandRow& row : kStoreRows) {
    if (row.name == name) return {CommandRoute::store, &row};
  }
  return {};
}

server::CommandTraits command_traits(std::string_view name) {
  for (const auto rows : {std::span<const CommandRow>(kFixedRows), std::span<const CommandRow>(kStoreRows)}) {
    for (const CommandRow& row : rows) {
      if (row.name == name) return row.traits;
    }
  }
  if (name.starts_with("obs")) return kObsRow.traits;
  return {};
}

std::span<const CommandRow> fixed_command_rows() { return kFixedRows; }
std::span<const CommandRow> store_command_rows() { return kStoreRows; }
const CommandRow& obs_command_row() { return kObsRow; }

}  // namespace velmora::app
