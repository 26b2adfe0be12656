#include "native/app/command_table.hpp"

#include <array>
#include <tuple>
#include <type_traits>
#include <vector>

#include "native/app/desktop_commands.hpp"
#include "native/app/native_context.hpp"
#include "native/audio/audio_ducker.hpp"
#include "native/live/live_status.hpp"
#include "native/obs/obs_commands.hpp"
#include "native/relay/live_tools.hpp"
#include "native/store/avatars.hpp"
#include "native/store/sounds.hpp"
#include "native/store/store.hpp"
#include "native/store/user_data.hpp"
#include "native/updater/updater.hpp"

namespace velmora::app {

namespace {

namespace asio = boost::asio;
using Gate = CommandGate;
using Reply = asio::awaitable<std::optional<Json>>;

// Argument readers of `call`.
template <std::size_t I>
std::string text(NativeArgs args) {
  return args.text(I);
}
template <std::size_t I>
const Json& value(NativeArgs args) {
  return args.value(I);
}
std::vector<Json> all(NativeArgs args) {
  std::vector<Json> list;
  for (std::size_t i = 0; i < args.size(); ++i) list.push_back(args.value(i));
  return list;
}
NativeArgs as_given(NativeArgs args) { return args; }
template <auto V>
auto constant(NativeArgs) {
  return V;
}

template <typename T>
struct IsAwaitable : std::false_type {};
template <typename T>
struct IsAwaitable<asio::awaitable<T>> : std::true_type {};

// A command that one service of the context answers: no reply when that
// service is not part of the context; else `Fn(service, Reads(args)...)`,
// awaited when it is an awaitable, as JSON. The read arguments stay in this
// frame until the service is done with them, whatever its parameters.
template <auto Service, auto Fn, auto... Reads>
Reply call(NativeContext& ctx, NativeArgs args) {
  auto& service = ctx.*Service;
  if (!service) co_return std::nullopt;
  std::tuple<decltype(Reads(args))...> inputs{Reads(args)...};
  auto run = std::apply([&](auto&&... in) { return Fn(*service, std::forward<decltype(in)>(in)...); },
                        std::move(inputs));
  if constexpr (IsAwaitable<decltype(run)>::value) {
    auto result = co_await std::move(run);
    co_return Json(std::move(result));
  } else {
    co_return Json(std::move(run));
  }
}

// Every OBS command runs whole under the OBS lock; a failure is one code.
template <obs::ObsCommand Command>
constexpr CommandHandler obs_command = call<&NativeContext::obs, obs::run_obs_command, constant<Command>, as_given>;

// After the installer has started, asks the window controller to quit.
Reply install_app_update(NativeContext& ctx, NativeArgs) {
  if (!ctx.updater) co_return std::nullopt;
  auto installing = updater::install_app_update(*ctx.updater);
  auto result = co_await std::move(installing);
  // The installer runs on its own; a closed channel (the window controller
  // already gone) changes nothing about that.
  if (result && ctx.desktop_requests) {
    auto sending = ctx.desktop_requests.send(DesktopRequest{desktop_request::Quit{}});
    co_await std::move(sending);
  }
  co_return updater::install_reply(result);
}

constexpr auto kStore = &NativeContext::store;

constexpr server::CommandTraits kLargeBody{.body_limit = kSaveUserDataBodyLimit};
constexpr server::CommandTraits kErrorObjectIsBadRequest{.error_object_is_bad_request = true};

constexpr std::array kRows = {
    // The desktop shell: each queues one request for the window controller.
    CommandRow{"connectLive", connect_live_command},
    CommandRow{"disconnectLive", disconnect_live_command},
    CommandRow{"startupPhase", startup_phase_command},
    CommandRow{"openObsSettings", open_obs_settings_command},
    CommandRow{"setMinimizeToTray", set_minimize_to_tray_command},
    CommandRow{"rendererSmokeStep", renderer_smoke_step_command, Gate::smoke_only},
    CommandRow{"rendererSmokeReady", renderer_smoke_ready_command, Gate::smoke_only},

    // LIVE: the relay's settings (each holds the relay's control lock for
    // the whole command) and a creator's live status.
    CommandRow{"getLiveTools", call<&NativeContext::relay, relay::get_live_tools>},
    CommandRow{"setLiveTools", call<&NativeContext::relay, relay::set_live_tools, all>},
    CommandRow{"getCreatorLiveStatus", call<&NativeContext::live_status, live::get_creator_live_status, text<0>>},

    // System audio ducking.
    CommandRow{"startAudioDucking", call<&NativeContext::audio, audio::request_audio_ducking, constant<true>>},
    CommandRow{"stopAudioDucking", call<&NativeContext::audio, audio::request_audio_ducking, constant<false>>},

    // Updates.
    CommandRow{"checkForAppUpdates", call<&NativeContext::updater, updater::check_for_app_updates>},
    CommandRow{"getAppUpdateState", call<&NativeContext::updater, updater::get_app_update_state>},
    CommandRow{"downloadAppUpdate", call<&NativeContext::updater, updater::download_app_update>},
    CommandRow{"installAppUpdate", install_app_update, Gate::outside_smoke},

    // OBS.
    CommandRow{"obsConnect", obs_command<obs::obs_connect>},
    CommandRow{"obsDisconnect", obs_command<obs::obs_disconnect>},
    CommandRow{"obsGetStatus", obs_command<obs::obs_get_status>},
    CommandRow{"obsConfigure", obs_command<obs::obs_configure>},
    CommandRow{"obsListScenes", obs_command<obs::obs_list_scenes>},
    CommandRow{"obsListInputs", obs_command<obs::obs_list_inputs>},
    CommandRow{"obsListSceneItems", obs_command<obs::obs_list_scene_items>},
    CommandRow{"obsSetScene", obs_command<obs::obs_set_scene>},
    CommandRow{"obsSetSceneItem", obs_command<obs::obs_set_scene_item>},
    CommandRow{"obsGetInputText", obs_command<obs::obs_get_input_text>},
    CommandRow{"obsSetInputText", obs_command<obs::obs_set_input_text>},
    CommandRow{"obsSaveReplay", obs_command<obs::obs_save_replay>},
    CommandRow{"obsDuck", obs_command<obs::obs_duck>},
    CommandRow{"obsRestore", obs_command<obs::obs_restore>},

    // The store: the user document, custom sounds, creator avatars.
    CommandRow{"loadUserData", call<kStore, store::load_user_data>},
    CommandRow{"saveUserData", call<kStore, store::save_user_data, value<0>>, Gate::always, kLargeBody},
    CommandRow{"getCustomSound", call<kStore, store::get_custom_sound, text<0>>},
    CommandRow{"saveCustomSound", call<kStore, store::save_custom_sound, value<0>>, Gate::always,
               kErrorObjectIsBadRequest},
    CommandRow{"listCustomSounds", call<kStore, store::list_custom_sounds>},
    CommandRow{"deleteCustomSound", call<kStore, store::delete_custom_sound, text<0>>},
    CommandRow{"clearCustomSounds", call<kStore, store::clear_custom_sounds>},
    CommandRow{"getCreatorAvatar", call<kStore, store::get_creator_avatar, text<0>>},
    CommandRow{"saveCreatorAvatar", call<kStore, store::save_creator_avatar, text<0>, text<1>>},
    CommandRow{"deleteCreatorAvatar", call<kStore, store::delete_creator_avatar, text<0>>},
    CommandRow{"clearCreatorAvatars", call<kStore, store::clear_creator_avatars>},
};

// Every other name that begins with "obs" is answered by the OBS service too
// ("unknown-native-command" under its lock), not as an unknown name.
constexpr CommandRow kObsPrefixRow{"", obs_command<obs::obs_unknown_command>};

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

const CommandRow* find_native_command(std::string_view name, bool smoke) {
  for (const CommandRow& row : kRows) {
    if (row.name != name) continue;
    if (gate_open(row.gate, smoke)) return &row;
    break;  // a gated name in the other mode is matched no further
  }
  if (name.starts_with("obs")) return &kObsPrefixRow;
  return nullptr;
}

std::span<const CommandRow> native_command_rows() { return kRows; }

}  // namespace velmora::app
