// The updater's rows of the command table: each hands its command to the
// context's Updater.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/native_args.hpp"

namespace velmora::app {

struct NativeContext;

boost::asio::awaitable<std::optional<Json>> check_for_app_updates_command(NativeContext& ctx, NativeArgs args);
boost::asio::awaitable<std::optional<Json>> get_app_update_state_command(NativeContext& ctx, NativeArgs args);
boost::asio::awaitable<std::optional<Json>> download_app_update_command(NativeContext& ctx, NativeArgs args);
// After the installer has started, asks the window controller to quit.
boost::asio::awaitable<std::optional<Json>> install_app_update_command(NativeContext& ctx, NativeArgs args);

}  // namespace velmora::app
