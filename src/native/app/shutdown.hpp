// The end of the native services at exit.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace velmora::app {

struct NativeContext;

inline constexpr std::chrono::milliseconds kShutdownLimit{7000};

// Stops the services together, each part first waiting for its own lock:
// OBS (ducked inputs restored, connection closed, no automatic reconnection),
// system audio ducking (restored, Serve helper stopped, the Watch process left
// running) and the relay (its server, then every relay session through the
// settings-change signal). Returns when every part has ended or at `limit`;
// the parts still running then are abandoned where they stand (one still
// waiting for its lock does nothing afterwards) and keep the services alive
// for as long as they need them. Reports nothing.
boost::asio::awaitable<void> shutdown_services(std::shared_ptr<NativeContext> ctx,
                                               std::chrono::milliseconds limit = kShutdownLimit);

}  // namespace velmora::app
