// What the window layer asks of the system it runs on; one file per platform.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/webview.hpp"

namespace velmora::platform::webview {

// The part of the screen windows are placed in (the primary screen without
// its panels): left, top, right, bottom in screen pixels. Nothing when the
// display cannot be asked (no X display on Linux).
std::optional<std::array<int, 4>> screen_work_area();

// The browser's own windows, reached past the DevTools protocol (which has
// no hidden state): Windows hides a window out of the task bar this way.
// Nothing on Linux, where a hidden window stays minimised and reachable.
bool browser_windows_reachable();
// A top-level window of process `browser` whose title holds `marker`; null
// when there is none.
void* find_browser_window(ProcessId browser, const std::string& marker);
// Hides or shows such a window without waiting on the browser; false once
// the window is gone.
bool set_browser_window_hidden(void* window, bool hidden);
// Takes such a window's title bar and borders away (`decorations` false)
// and its resizing (`resizable` false), keeping its place and outer size,
// without waiting on the browser; false once the window is gone.
bool set_browser_window_frame(void* window, bool decorations, bool resizable);

// Chromium refuses to start as root with its sandbox (Linux); never on Windows.
bool runs_as_root();

// The browser to start: VELMORA_BROWSER when set, else the platform's own
// (Debian's Chromium; on Windows Microsoft Edge, else Google Chrome, Brave or
// Chromium as the registry's App Paths name them, in this order). An error
// says that none was found.
struct NoBrowser {};
std::expected<std::filesystem::path, NoBrowser> find_browser();

// A browser uses a data folder alone; a second one hands its command line to
// the first and ends. Says when another process (not one of `ours`) holds
// the folder.
std::optional<FolderInUse> folder_in_use(const std::filesystem::path& dir, const std::vector<ProcessId>& ours);

// Removes what a killed browser of `data_dir` left in the temporary folder:
// the folder of its singleton socket ("org.chromium.Chromium.XXXXXX"), which
// the data folder's SingletonSocket link still names. Only a folder of ours,
// and only while no browser uses the data folder. (The socket stays in the
// system's temporary folder: a socket's path has room for about a hundred
// bytes, which a folder under the profile would often pass.)
// Nothing on Windows, where the browser keeps no such socket.
void remove_stale_singleton_folder(const std::filesystem::path& data_dir);

// That folder while the browser of `data_dir` runs (read before it is asked
// to close: it takes the link away as it ends), and its removal once that
// browser has ended, for one that was ended before it had removed it itself.
// Nothing on Windows.
std::optional<std::filesystem::path> singleton_folder(const std::filesystem::path& data_dir);
void remove_singleton_folder(const std::filesystem::path& folder);

}  // namespace velmora::platform::webview
