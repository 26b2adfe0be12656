/*
 * Both bodies finish at once, without touching the context or the process id.
 */
#include "native/app/desktop_hooks.hpp"

namespace velmora::app {

boost::asio::awaitable<void> maintenance_tick(std::shared_ptr<NativeContext>) { co_return; }

boost::asio::awaitable<void> record_webview_pid(std::shared_ptr<NativeContext>, std::uint32_t) { co_return; }

}  // namespace velmora::app
