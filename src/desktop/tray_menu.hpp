// The tray icon and its two-item menu.
#pragma once

#include <expected>
#include <string>

#include "desktop/app.hpp"

namespace velmora::desktop {

inline constexpr const char* kTrayId = "velmora-tray";
inline constexpr const char* kMainLabel = "velmora";

// "VelmoraTT 1.1.2 • Orvane", also the main window's title.
std::string main_window_title();

std::expected<void, std::string> build_tray(App& app);
// What the user reads when the icon cannot be put up.
std::string tray_failure_line(const platform::tray::TrayFailure& failure);
void on_tray_menu_event(App& app, const std::string& item_id);
void on_tray_icon_event(App& app, const platform::tray::IconEvent& event);
// The start-up window while it exists (focused), else the main window (shown,
// unminimised, focused); failures are ignored.
void show_main_window(App& app);

}  // namespace velmora::desktop
