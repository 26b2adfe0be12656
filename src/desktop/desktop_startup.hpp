// The start-up task of the desktop: the local server, the native context, the
// relay, the upkeep loop and the window controller thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "desktop/app.hpp"
#include "native/migration/profile_import.hpp"

namespace velmora::app {
struct NativeContext;
}

namespace velmora::desktop {

inline constexpr const char* kSmokeWatchdogLine = "Interfejs desktopowy nie potwierdzi\u0142 uruchomienia.";
inline constexpr const char* kImportFailurePrefix = migration::kImportLinePrefix.data();

// The start-up failure text when the local server's port cannot be had.
std::string port_failure_text(std::uint16_t port, const boost::system::error_code& error);
// The second line after "Brakuje zasobów VelmoraTT.": where the web client was looked for.
std::string missing_web_client_line(const std::filesystem::path& resources_dir);

// Brings up the native side; a failure prints the start-up failure line and
// ends the application with code 1.
boost::asio::awaitable<void> desktop_startup(App& app, std::filesystem::path profile_base,
                                             std::filesystem::path resources_dir, bool smoke);

// Smoke mode: ends the application with code 1 when the limit passes.
boost::asio::awaitable<void> startup_watchdog(App& app, std::chrono::milliseconds limit);

}  // namespace velmora::desktop
