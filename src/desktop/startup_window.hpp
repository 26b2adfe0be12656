// The start-up window and its status line.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "desktop/app.hpp"

namespace velmora::desktop {

inline constexpr const char* kStartupLabel = "startup";

// The window's settings; `data_dir` is the profile base joined with desktop-webview.
platform::webview::WindowOptions startup_window_options(const std::filesystem::path& profile_base, bool smoke);

// Shows `text` in the start-up window, if it still exists; failures are ignored.
void set_startup_status(App& app, const std::string& text);

}  // namespace velmora::desktop
