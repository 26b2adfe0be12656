// The window controller: the body of its own thread. It creates the main
// window, arranges the fallback that shows it, and serves the desktop
// requests one by one.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "base/async/channel.hpp"
#include "desktop/app.hpp"
#include "native/app/desktop_request.hpp"

namespace velmora::app {
struct NativeContext;
}

namespace velmora::desktop {

inline constexpr const char* kLoadingStatus = "Wczytywanie ustawie\u0144 i interfejsu\u2026";
inline constexpr const char* kCheckingSessionStatus = "Sprawdzanie sesji\u2026";
inline constexpr const char* kSmokePassedLine =
    "Ekran startowy, g\u0142\u00f3wne okno VelmoraTT i OBS przesz\u0142y pr\u00f3b\u0119 uruchomienia.";
inline constexpr const char* kInvalidLiveSessionText = "Nieprawid\u0142owa sesja LIVE.";
inline constexpr const char* kDesktopShownScript =
    "window.__velmoraDesktopShown = true; window.dispatchEvent(new Event('velq-desktop-shown'));";

// Returns when the channel closes, on Quit (outside smoke mode), when the
// smoke run passed, or when the event loop has ended; an error text ends the
// application with code 1.
std::expected<void, std::string> desktop_window_controller(App& app, const std::filesystem::path& profile_base,
                                                           std::shared_ptr<app::NativeContext> ctx,
                                                           Receiver<app::DesktopRequest> requests,
                                                           Sender<app::DesktopRequest> sender, bool smoke);

// The checks of a ConnectLive request: nothing when it may start, else the
// error text.
std::optional<std::string> connect_live_refusal(const std::string& id, const std::string& nick);

}  // namespace velmora::desktop
