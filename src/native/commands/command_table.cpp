/*
 * Maps native command names to a route and a row through three constant tables.
 * match_native_command checks the fixed rows first, where each row's gate decides whether the name
 * exists in smoke mode. Any other name beginning with 'obs' then goes to one shared row, and after
 * that come the store rows; anything else gives an empty match. A row with a null handler is a
 * known name with nothing in this build to answer it. The shown handlers return no reply when the
 * context lacks the service they need.
 */
#include "native/commands/command_table.hpp"

#include <array>
#include <vector>

#include "native/relay/live_tools.hpp"
#include "native/server/native_context.hpp"
#include "native/store/store.hpp"
#include "native/store/store_commands.hpp"

namespace velmora::commands {

namespace {

using Gate = CommandGate;

boost::asio::awaitable<std::optional<Json>> store_command(server::NativeContext& ctx, std::string_view name,
                                                          NativeArgs args) {
  // Without a store in the context there is no reply, the same as for an unknown name.
  if (!ctx.store) co_return std::nullopt;
  Json reply = co_await store::handle_store_command(*ctx.store, name, args);
  co_return reply;
}

// getLiveTools and setLiveTools, each with the relay's control lock held for
// the whole command.
boost::asio::awaitable<std::optional<Json>> live_tools_command(server::NativeContext& ctx, std::string_view name,
                                                               NativeArgs args) {
  // Without a relay in the context there is no reply, as for an unknown name.
  if (!ctx.relay) co_return std::nullopt;
  if (name == "getLiveTools") {
    Json status = co_await relay::get_live_tools(ctx);
    co_return status;
  }
  std::vector<Json> list;
  // Any name routed here other than getLiveTools is treated as setLiveTools, whose arguments
  // become the new list in order.
  for (std::size_t i = 0; i < args.size(); ++i) list.push_back(args.value(i));
  Json status = co_await relay::set_live_tools(ctx, list);
  co_return status;
}

// Services not in this build: desktop requests, the updater, system audio ducking, OBS control and the creator
// live status.
constexpr CommandHandler kNotWired = nullptr;

// Each name appears once. Because these rows are searched before the obs prefix, a fixed name
// beginning with 'obs' would win over the shared obs row.
constexpr std::array kFixedRows = {
    CommandRow{"connectLive", Gate::always, kNotWired},
    CommandRow{"startupPhase", Gate::always, kNotWired},
    CommandRow{"getLiveTools", Gate::always, live_tools_command},
    CommandRow{"setLiveTools", Gate::always, live_tools_command},
    CommandRow{"disconnectLive", Gate::always, kNotWired},
    CommandRow{"openObsSettings", Gate::always, kNotWired},
    CommandRow{"installAppUpdate", Gate::outside_smoke, kNotWired},
    CommandRow{"stopAudioDucking", Gate::always, kNotWired},
    CommandRow{"getAppUpdateState", Gate::always, kNotWired},
    CommandRow{"downloadAppUpdate", Gate::always, kNotWired},
    CommandRow{"setMinimizeToTray", Gate::always, kNotWired},
    CommandRow{"startAudioDucking", Gate::always, kNotWired},
    CommandRow{"rendererSmokeStep", Gate::smoke_only, kNotWired},
    CommandRow{"checkForAppUpdates", Gate::always, kNotWired},
    CommandRow{"rendererSmokeReady", Gate::smoke_only, kNotWired},
};

// Every other name that begins with "obs".
constexpr CommandRow kObsRow{"", Gate::always, kNotWired};

// These rows are reached only by names that matched no open fixed row and do not begin with 'obs'.
// None has a gate, so every one exists in both modes.
constexpr std::array kStoreRows = {
    CommandRow{"loadUserData", Gate::always, store_command},
    CommandRow{"saveUserData", Gate::always, store_command},
    CommandRow{"getCustomSound", Gate::always, store_command},
    CommandRow{"saveCustomSound", Gate::always, store_command},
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
  // Reached only for a value outside the three enumerators, which closes the gate.
  return false;
}

}  // namespace

CommandMatch match_native_command(std::string_view name, bool smoke) {
  for (const CommandRow& row : kFixedRows) {
    // A gated name in the other mode falls through, and in the end is unknown.
    if (row.name == name && gate_open(row.gate, smoke)) return {CommandRoute::fixed, &row};
  }
  // The prefix test is case-sensitive, so 'openObsSettings' is not caught here; it is a fixed row
  // in any case.
  if (name.starts_with("obs")) return {CommandRoute::obs, &kObsRow};
  for (const CommandRow& row : kStoreRows) {
    if (row.name == name) return {CommandRoute::store, &row};
  }
  // The name is not a command in this mode.
  return {};
}

// The spans view static arrays, so they stay valid for the program's life.
std::span<const CommandRow> fixed_command_rows() { return kFixedRows; }
std::span<const CommandRow> store_command_rows() { return kStoreRows; }
const CommandRow& obs_command_row() { return kObsRow; }

}  // namespace velmora::commands
