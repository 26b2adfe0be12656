// The window layer's own state, shared by its parts: the browsers, the
// windows and the host that holds both. Who may touch what:
//   - fields marked "I/O thread" only from the layer's I/O thread;
//   - the host's window registry under its mutex, from any thread;
//   - everything else is set before the value is shared, or atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/webview.hpp"
#include "platform/webview/devtools.hpp"
#include "platform/webview/io_task.hpp"
#include "platform/webview/pipe_io.hpp"
#include "platform/process.hpp"

namespace velmora::platform::webview {

// Opens once; waiters wait up to a limit.
class Latch {
 public:
  void open() {
    {
      std::lock_guard lk(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lk(mutex_);
    return cv_.wait_for(lk, limit, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The page and size of the window a browser with a display starts with.
struct StartPage {
  std::string title;
  std::string html;
  int width = 0;
  int height = 0;
};

// One browser process and its DevTools connection, per user-data folder.
struct Browser {
  std::filesystem::path data_dir;
  // Read when it is asked to close: the folder it may leave if ended first.
  std::optional<std::filesystem::path> singleton_folder;
  ChildProcess child;  // reaped by shutdown, once the I/O thread has ended
  ProcessId pid = -1;
  std::vector<std::string> args;
  bool muted = false;
  // Started headless: no window of it is ever shown.
  bool headless = false;
  // I/O thread. Started on an application window: the first page without an
  // opener is the starting window's, handed to `launch_waiter` (or kept in
  // `launch_page` until it waits).
  bool launch_pending = false;
  bool launch_taken = false;  // a window creation has claimed it
  std::function<void(std::string target, std::string session)> launch_waiter;
  std::optional<std::pair<std::string, std::string>> launch_page;
  // Windows we open from a page of ours, by the opener's target, in order.
  std::unordered_map<std::string, std::deque<std::function<void(std::string target, std::string session)>>>
      popup_waiters;
  // True until a window of it has its first document (or its start failed):
  // waits on a starting browser get the start limit, not the call limit.
  std::atomic<bool> starting{true};
  // I/O thread.
  DevTools devtools;
  // Targets we created, waiting for their attachment (empty: the browser ended).
  std::unordered_map<std::string, std::function<void(std::string)>> attach_waiters;
  // Attached page targets without an opener while we are creating targets:
  // one of them may be ours before the answer to its creation has come.
  std::unordered_map<std::string, std::string> unclaimed;
  int creating = 0;
};

inline constexpr const char* kFolderClosing = "the browser of this data folder is ending";

struct WindowState {
  std::weak_ptr<Host::Impl> host;
  std::weak_ptr<Browser> browser;
  WindowOptions options;
  std::string label;
  // Set while the window is created, before it is handed out.
  std::string target_id;
  std::string session_id;
  bool muted = false;
  std::atomic<bool> visible{false};
  std::atomic<bool> gone{false};
  std::atomic<bool> destroy_requested{false};
  // Handed out by create_window (under the host's windows mutex): only such a
  // window reports its end to the program.
  bool handed_out = false;
  // Its page went while its browser still ran, and not by destroy(): its user
  // closed it (the browser may end after it, as Chromium does with its last
  // window). A window closed so while it is created is handed out all the
  // same, already gone, and reports the close. Under the windows mutex.
  bool closed_itself = false;
  // Opens once the first document has replaced about:blank (or failed to):
  // scripts evaluated earlier would land in the blank page and be lost.
  Latch first_document;
  // I/O thread.
  bool first_document_seen = false;
  std::unordered_set<std::string> main_documents;
  int last_status = 0;
  int main_context = -1;
  std::string main_origin;
  // Scripts posted before the first document, run once it is there.
  std::vector<std::string> deferred_scripts;
  // Event loop: the browser's own window, once found, and whether hide()
  // took it out of sight (Windows).
  void* native_window = nullptr;
  bool natively_hidden = false;
};

struct Host::Impl : std::enable_shared_from_this<Host::Impl> {
  Impl(std::shared_ptr<EventLoop> l, Options o);

  const std::shared_ptr<EventLoop> loop;
  const Options options;
  // The texts of Options' words, or short technical ones.
  std::string folder_in_use_text(const FolderInUse& used) const;
  std::string no_browser_text() const;
  std::string start_failure_text(const StartFailure& failure) const;
  std::string browser_ended_text() const;
  const bool headless;
  PipeIo io;

  // I/O thread.
  std::map<std::filesystem::path, std::shared_ptr<Browser>> browsers;

  mutable std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<WindowState>> windows;
  // Windows being created, by label: not yet handed out, but their browser is in use.
  std::map<std::string, std::shared_ptr<WindowState>> reserved;
  // Folders whose browser close_browser is ending: a new window for one waits.
  std::set<std::filesystem::path> closing;
  std::condition_variable closing_done;
  bool shut = false;               // no new windows
  bool shut_down = false;          // shutdown has begun: windows end silently
  std::vector<ProcessId> pids;

  std::string app_origin() const { return "http://" + options.app_host; }
  // The page a pop-up opens on, served by the layer: the window's title until
  // its own page loads (an empty pop-up would be titled "about:blank").
  static constexpr const char* kWindowStartPath = "/.velmora-window-start";
  std::string window_start_url(const WindowOptions& o) const;
  bool is_app_url(const std::string& url) const;
  // How long a wait on this window's browser may take: the start limit while
  // the browser is starting, else the call limit.
  std::chrono::milliseconds limit_for(const std::shared_ptr<WindowState>& w) const;

  // ---- browsers (host.cpp), I/O thread ----
  // The folder's browser, started when missing.
  // A new one is headless when `headless`; with a display it starts on an
  // application window showing `start`.
  std::expected<std::shared_ptr<Browser>, std::string> browser_for(const std::filesystem::path& dir,
                                                                   const std::vector<std::string>& extra,
                                                                   bool headless, const StartPage& start);
  // A handed-out window of `b` with a page of ours to open new windows from.
  std::shared_ptr<WindowState> opener_for(const std::shared_ptr<Browser>& b);

  // ---- creation (create_window.cpp), I/O thread ----
  IoTask<std::expected<void, std::string>> start_window(std::shared_ptr<WindowState> w, std::filesystem::path dir,
                                                        std::function<void()> browser_starting);
  // A window whose creation failed or was given up: its target goes, silently.
  std::unexpected<std::string> discard(const std::shared_ptr<WindowState>& w, std::string error);

  // ---- window semantics (window_events.cpp), I/O thread ----
  void browser_event(const std::shared_ptr<Browser>& b, const std::string& method, const Json& params);
  void attached(const std::shared_ptr<Browser>& b, const Json& params);
  void refuse_new_window(const std::shared_ptr<Browser>& b, const std::string& target, const std::string& session,
                         bool waiting);
  // Closes the targets nobody claimed once no creation is under way.
  void release_unclaimed(Browser& b);
  void window_event(const std::shared_ptr<WindowState>& w, const std::string& method, const Json& params,
                    std::string_view message);
  void request_paused(Browser& b, const std::shared_ptr<WindowState>& w, const Json& params);
  void binding_called(const std::shared_ptr<WindowState>& w, const Json& params);
  void confirm_close(const std::shared_ptr<WindowState>& w);
  void serve_asset(Browser& b, const std::string& session, const std::string& request_id, const std::string& url);
  void first_document(const std::shared_ptr<WindowState>& w);
  // Runs a script in the window's page without waiting, once it has its first document.
  void run_script(const std::shared_ptr<WindowState>& w, std::string script);
  void completed(const std::shared_ptr<WindowState>& w, NavigationCompleted nav);
  void window_gone(const std::shared_ptr<WindowState>& w);
  // Any thread: tells the window's handler that it has ended (a close request
  // first when it was its user's), then asks for the exit when it was the last.
  void report_end(const std::shared_ptr<WindowState>& w, bool requested, bool browser_ended);
  void browser_gone(const std::shared_ptr<Browser>& b);
};

// ---- the browser's own windows (window.cpp), not on the I/O thread ----
// Where they can be reached (Windows), a window without decorations or
// resizing has them taken off its browser window; elsewhere nothing.
void fix_browser_frame(const std::shared_ptr<WindowState>& w);

}  // namespace velmora::platform::webview
