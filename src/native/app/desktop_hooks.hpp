// What the desktop shell hands to services that are not part of this build.
//
// Each function here is the one place where the shell calls such a service.
// Today each does nothing at all; it claims no effect. The service that lands
// replaces the body with its call and keeps the signature.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace velmora::app {

struct NativeContext;

// One upkeep pass over OBS and system audio ducking, run every 5 s by the
// desktop's upkeep loop. NOT WIRED: does nothing until the maintenance pass
// lands.
boost::asio::awaitable<void> maintenance_tick(std::shared_ptr<NativeContext> ctx);

// The browser process id of the main window, for system audio ducking (0 is
// never passed). NOT WIRED: does nothing until the audio ducker lands.
boost::asio::awaitable<void> record_webview_pid(std::shared_ptr<NativeContext> ctx, std::uint32_t pid);

}  // namespace velmora::app
