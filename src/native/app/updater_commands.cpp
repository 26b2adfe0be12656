/*
 * Adapts the updater's operations to the command table's coroutine signature. Each command ignores
 * its arguments and yields nullopt when the context has no updater. Otherwise it awaits the
 * matching updater call and returns its JSON. Install also sends a Quit request to the window
 * controller when its result is truthy, then builds the reply from that same result.
 */
#include "native/app/updater_commands.hpp"

#include "native/app/native_context.hpp"
#include "native/updater/updater.hpp"

namespace velmora::app {

boost::asio::awaitable<std::optional<Json>> check_for_app_updates_command(NativeContext& ctx, NativeArgs) {
  // A missing updater gives nullopt, not a JSON failure object.
  if (!ctx.updater) co_return std::nullopt;
  auto checking = updater::check_for_app_updates(*ctx.updater);
  Json status = co_await std::move(checking);
  co_return status;
}

boost::asio::awaitable<std::optional<Json>> get_app_update_state_command(NativeContext& ctx, NativeArgs) {
  if (!ctx.updater) co_return std::nullopt;
  co_return updater::get_app_update_state(*ctx.updater);
}

boost::asio::awaitable<std::optional<Json>> download_app_update_command(NativeContext& ctx, NativeArgs) {
  if (!ctx.updater) co_return std::nullopt;
  auto downloading = updater::download_app_update(*ctx.updater);
  Json status = co_await std::move(downloading);
  co_return status;
}

boost::asio::awaitable<std::optional<Json>> install_app_update_command(NativeContext& ctx, NativeArgs) {
  if (!ctx.updater) co_return std::nullopt;
  auto installing = updater::install_app_update(*ctx.updater);
  auto result = co_await std::move(installing);
  // The installer runs on its own; a closed channel (the window controller
  // already gone) changes nothing about that.
  if (result && ctx.desktop_requests) {
    // Sent only on a truthy install result with an open request channel. The reply below is built
    // either way.
    auto sending = ctx.desktop_requests.send(DesktopRequest{desktop_request::Quit{}});
    co_await std::move(sending);
  }
  co_return updater::install_reply(result);
}

}  // namespace velmora::app
