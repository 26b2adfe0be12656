// The start-up task of the desktop: the local server, the native context, the
// relay, the upkeep loop and the window controller thread.
#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "desktop/app.hpp"

namespace velmora::app {
struct NativeContext;
}

namespace velmora::desktop {

inline constexpr const char* kSmokeWatchdogLine = "Interfejs desktopowy nie potwierdzi\u0142 uruchomienia.";
inline constexpr const char* kImportFailurePrefix = "Import profilu Velmora TT: ";

// Brings up the native side; a failure prints the start-up failure line and
// ends the application with code 1.
boost::asio::awaitable<void> desktop_startup(App& app, std::filesystem::path profile_base,
                                             std::filesystem::path resources_dir, bool smoke);

// Smoke mode: ends the application with code 1 when the limit passes.
boost::asio::awaitable<void> startup_watchdog(App& app, std::chrono::milliseconds limit);

}  // namespace velmora::desktop
