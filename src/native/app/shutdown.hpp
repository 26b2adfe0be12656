// The end of the native services at exit.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace velmora::app {

struct NativeContext;

// Stops the services together: the relay (its server, then every relay
// session through the settings-change signal); OBS and system audio ducking
// join here when they land. Returns nothing and reports nothing; the exit
// path bounds the wait (7 s) and ignores the outcome.
boost::asio::awaitable<void> shutdown_services(std::shared_ptr<NativeContext> ctx);

}  // namespace velmora::app
