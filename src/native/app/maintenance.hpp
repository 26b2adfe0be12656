// The periodic care of the native services, and the seam through which the
// desktop hands the ducker its webview's process id.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace velmora::app {

struct NativeContext;

inline constexpr std::chrono::milliseconds kUpkeepInterval{5000};

// One pass: the OBS part (automatic connection, expired duck leases) and the
// audio part (expired or failed ducks restored) run concurrently on one task;
// each only tries its service's lock and skips this pass when a command holds
// it. Ends when both parts have ended; never fails, reports nothing.
boost::asio::awaitable<void> maintenance_tick(std::shared_ptr<NativeContext> ctx);

// A pass at once, then one `interval` after each pass has ended, for as long
// as the context lives; the context is held only during a pass.
boost::asio::awaitable<void> native_upkeep_loop(std::weak_ptr<NativeContext> ctx,
                                                std::chrono::milliseconds interval = kUpkeepInterval);

// The main window's browser process id, for the ducker: helpers started from
// now on spare that process tree. A changed id stops the running Serve helper.
boost::asio::awaitable<void> record_webview_pid(std::shared_ptr<NativeContext> ctx, std::uint32_t pid);

}  // namespace velmora::app
