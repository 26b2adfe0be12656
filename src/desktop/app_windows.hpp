// The app windows (main and OBS settings), their navigation guards and the
// small window helpers of the window controller.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/app.hpp"
#include "platform/open_external.hpp"

namespace velmora::desktop {

inline constexpr const char* kObsWindowTitle = "Velmora TT \u00b7 OBS";

// Built once by the window controller and passed to every app window.
struct DesktopWindowConfig {
  std::string origin;  // the local server's origin
  std::string token;   // the session token
  std::filesystem::path data_dir;  // the profile base joined with desktop-webview
  bool smoke = false;
};

// The origin followed by `path` (which may carry a query), parsed; the
// parser's text when it does not parse.
std::expected<std::string, std::string> app_url(const DesktopWindowConfig& config, std::string_view path);

// The window's settings by label, without the guards and the event handler.
std::expected<platform::webview::WindowOptions, std::string> app_window_options(const DesktopWindowConfig& config,
                                                                               const std::string& label,
                                                                               const std::string& url);

// An existing window of the label is shown and focused and returned as it is.
// Otherwise the window is built; the main window also gets its close handler
// and hands its browser's process id to the audio ducking service.
std::expected<platform::webview::Window, std::string> build_app_window(App& app, const DesktopWindowConfig& config,
                                                                       const std::string& label,
                                                                       const std::string& url);

// How the hand-over from the start-up window to the main window ended.
enum class Handover {
  shown,           // the main window is up and the start-up window gone
  startup_closed,  // the user closed the start-up window at that moment: quit
};

// Destroys the start-up window, if it still exists, after showing the main
// window (outside smoke mode).
std::expected<Handover, std::string> reveal_main_window(App& app, platform::webview::Window& main, bool smoke);

// Hands an https or mailto address to the user's programs; anything else is
// dropped. Never fails.
void open_external(App& app, const std::string& url);

// The line that says why `url` was not opened, in the words of this system.
std::string open_failure_line(const std::string& url, const platform::OpenFailure& failure);

// The guards, each bound to the origin the window was built with.
bool on_navigation_request(App& app, const std::string& window_origin, const std::string& target);
void on_new_window_request(App& app, const std::string& window_origin, const std::string& target);

// The main window's handler: a close with minimize-to-tray on minimises the
// window and keeps it (no tray icon is drawn on Linux to bring back a hidden
// one); its destruction ends the application.
void on_main_window_event(App& app, platform::webview::Window& window, platform::webview::WindowEvent& event);

}  // namespace velmora::desktop
