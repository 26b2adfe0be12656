// Starting one Chromium per user-data folder, driven over its DevTools pipe
// (never a TCP debugging port).
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/webview/pipe_io.hpp"

namespace velmora::platform::webview {

// Headless when asked, or, when nobody asked, when there is no display.
bool choose_headless(std::optional<bool> asked);

// Our arguments first, then the folder's extra arguments that are not there
// yet. Headless adds --headless; running as root adds --no-sandbox (Chromium
// refuses to start as root with its sandbox). With `app_url` the browser opens
// one application window on it (no tab strip, address bar or menus) instead
// of starting without a window.
std::vector<std::string> browser_command_line(const std::filesystem::path& browser,
                                              const std::filesystem::path& data_dir, bool headless,
                                              const std::vector<std::string>& extra,
                                              const std::optional<std::string>& app_url = std::nullopt);

// Turns off the browser's offer to translate pages in the folder's profile
// settings (an application's pages are in the language it chose). Leaves a
// settings file it cannot read alone.
void turn_off_translation(const std::filesystem::path& data_dir);

// A blank page for an application window's start: its title and background.
std::string blank_app_page(const std::string& title, std::optional<std::array<int, 3>> background);

// A started browser and our ends of its pipe pair.
struct LaunchedBrowser {
  ChildProcess child;
  std::vector<std::string> args;
  UniqueFd to_browser;
  UniqueFd from_browser;
};

// Creates the folder and the pipes and starts `argv` on them (descriptors 3
// and 4), in a process group (Windows: job) of its own. The browser is killed
// when the thread that started it ends (Linux) or with this process (both,
// also by a crash of ours), so only the I/O thread, which lives as long as the
// layer, may start one: `io` must be the current thread's.
std::expected<LaunchedBrowser, std::string> launch_browser(const PipeIo& io, const std::filesystem::path& data_dir,
                                                           std::vector<std::string> argv);

}  // namespace velmora::platform::webview
