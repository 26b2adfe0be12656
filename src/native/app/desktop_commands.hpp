// The desktop commands: each checks its arguments and queues one
// DesktopRequest for the window controller thread; none acts by itself, and
// no reply waits for the controller.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/native_args.hpp"

namespace velmora::app {

struct NativeContext;

inline constexpr std::size_t kSmokeStepMaxChars = 200;

// The language tag of openObsSettings: 2 to 10 bytes of ASCII letters and
// "-", else "pl".
std::string obs_settings_lang(std::string_view text);

boost::asio::awaitable<std::optional<Json>> connect_live_command(NativeContext& ctx, NativeArgs args);
boost::asio::awaitable<std::optional<Json>> disconnect_live_command(NativeContext& ctx, NativeArgs args);
boost::asio::awaitable<std::optional<Json>> startup_phase_command(NativeContext& ctx, NativeArgs args);
boost::asio::awaitable<std::optional<Json>> open_obs_settings_command(NativeContext& ctx, NativeArgs args);
boost::asio::awaitable<std::optional<Json>> set_minimize_to_tray_command(NativeContext& ctx, NativeArgs args);
boost::asio::awaitable<std::optional<Json>> renderer_smoke_step_command(NativeContext& ctx, NativeArgs args);
boost::asio::awaitable<std::optional<Json>> renderer_smoke_ready_command(NativeContext& ctx, NativeArgs args);

}  // namespace velmora::app
