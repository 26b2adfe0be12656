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
#include "platform/webview.hpp"
#include "platform/webview/pipe_io.hpp"

namespace velmora::platform::webview {

// Headless when asked, or, when nobody asked, when there is no display.
bool choose_headless(std::optional<bool> asked);

// Our arguments first, then the folder's extra arguments that are not there
// yet. Headless adds --headless; running as root adds --no-sandbox (Chromium
// refuses to start as root with its sandbox). With `app_url` the browser opens
// one application window on it (no tab strip, address bar or menus) instead
// of starting without a window.
// With a display, `window_class` names every window for the window manager.
std::vector<std::string> browser_command_line(const std::filesystem::path& browser,
                                              const std::filesystem::path& data_dir, bool headless,
                                              const std::vector<std::string>& extra,
                                              const std::optional<std::string>& app_url = std::nullopt,
                                              const std::string& window_class = {});

// Turns off the browser's offer to translate pages in the folder's profile
// settings (an application's pages are in the language it chose). Leaves a
// settings file it cannot read alone.
void turn_off_translation(const std::filesystem::path& data_dir);

// A page's <title> element holding `title` as text.
std::string html_title_element(const std::string& title);

// A blank page for an application window's start: its title and background.
std::string blank_app_page(const std::string& title, std::optional<std::array<int, 3>> background);

// Writes the page an application window starts on into the browser's data
// folder, under a file name made of the window's title (".html" after it), and gives its file:
// address. Until the page is there, Chromium titles every window of the
// browser with a name made from this address (and names their class
// instance after it): a short path of ours, not the page itself.
std::expected<std::string, StartFailure> write_start_page(const std::filesystem::path& data_dir,
                                                          const std::string& title, const std::string& html);

// Chromium remembers where each application window was, by the name it gives
// the application (from its start address), and opens it there: the window
// started on `app_url` gets this inner size from its first frame, centred on
// `work_area` (left, top, right, bottom: the display's, asked before the
// start), else on the work area Chromium last saw, else in the top left
// corner. Leaves a settings file it cannot read alone.
void place_app_window(const std::filesystem::path& data_dir, const std::string& app_url, int width, int height,
                      std::optional<std::array<int, 4>> work_area = std::nullopt);

// A started browser and our ends of its pipe pair.
struct LaunchedBrowser {
  ChildProcess child;
  std::vector<std::string> args;
  UniqueFd to_browser;
  UniqueFd from_browser;
};

// The folder under a browser's data folder that it gets as its configuration
// home (CHROME_CONFIG_HOME): its crash reports go there, not into the user's
// own ~/.config/chromium. Emptied before each start.
inline constexpr const char* kBrowserTempFolderName = "velmora-temp";

// Empties (or creates) the browser's folder of ours: what a killed browser
// left there goes. Only while no browser uses the data folder.
std::expected<std::filesystem::path, StartFailure> fresh_browser_temp_folder(const std::filesystem::path& data_dir);

// Chromium with a display keeps each run's metrics in a 4 MiB file under
// BrowserMetrics/ of its folder, for a report it never sends from a browser
// of ours, and starts the next run on a new one: a file per start. Those of
// earlier runs go; Chromium's spare for its next start stays. Only while no
// browser uses the data folder.
void remove_old_browser_metrics(const std::filesystem::path& data_dir);

// The environment a browser starts with: ours, with CHROME_CONFIG_HOME
// pointing at `temp`.
std::vector<std::string> browser_environment(const std::filesystem::path& temp);

// Creates the folder, clears what a killed browser of it left and the
// metrics of earlier runs, makes a fresh folder of ours in it and the pipes, and starts `argv` on them (descriptors 3
// and 4), in a process group (Windows: job) of its own. The browser is killed
// when the thread that started it ends (Linux) or with this process (both,
// also by a crash of ours), so only the I/O thread, which lives as long as the
// layer, may start one: `io` must be the current thread's.
std::expected<LaunchedBrowser, StartFailure> launch_browser(const PipeIo& io, const std::filesystem::path& data_dir,
                                                            std::vector<std::string> argv);

}  // namespace velmora::platform::webview
