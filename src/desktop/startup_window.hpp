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

// The start-up page as one self-contained document (its style sheet, script
// and logo inside), which the window shows from its first paint while
// startup.html loads. Empty when an embedded part is missing.
std::string startup_first_page();

// Shows `text` in the start-up window, if it still exists; failures are ignored.
void set_startup_status(App& app, const std::string& text);

}  // namespace velmora::desktop
