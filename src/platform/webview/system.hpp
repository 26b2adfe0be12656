// What the window layer asks of the system it runs on; one file per platform.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace velmora::platform::webview {

// Chromium refuses to start as root with its sandbox (Linux); never on Windows.
bool runs_as_root();

// The browser to start: VELMORA_BROWSER when set, else the platform's own
// (Debian's Chromium; Microsoft Edge on Windows). An error tells the user
// what is missing.
std::expected<std::filesystem::path, std::string> find_browser();

// A browser uses a data folder alone; a second one hands its command line to
// the first and ends. The text for the user when another process (not one of
// `ours`) holds the folder.
std::optional<std::string> folder_in_use(const std::filesystem::path& dir, const std::vector<ProcessId>& ours);

}  // namespace velmora::platform::webview
