// The desktop application: its shared state, its set-up and its run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/async/task.hpp"
#include "base/net/endpoints.hpp"
#include "desktop/app.hpp"
#include "native/app/app_events.hpp"
#include "native/app/create_native_context.hpp"
#include "native/live/capture_pump.hpp"
#include "native/live/live_http.hpp"
#include "native/live/native_connection.hpp"

namespace velmora {
class Runtime;
}

namespace velmora::app {
struct NativeContext;
}
namespace velmora::server {
class LocalServer;
}

namespace velmora::desktop {

// A mutex with a name. A thread that fails (throws) while holding it poisons
// it; locking a poisoned mutex ends the process naming the mutex.
template <class T>
class LabeledMutex {
 public:
  class Guard {
   public:
    explicit Guard(LabeledMutex& m) : m_(m), lock_(m.mutex_), exceptions_(std::uncaught_exceptions()) {
      if (m_.poisoned_) {
        std::fprintf(stderr, "fatal: the mutex \"%s\" is poisoned\n", m_.label_);
        std::abort();
      }
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) m_.poisoned_ = true;
    }
    T& operator*() { return m_.value_; }
    T* operator->() { return &m_.value_; }

   private:
    LabeledMutex& m_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  LabeledMutex(const char* label, T value = T()) : label_(label), value_(std::move(value)) {}
  Guard lock() { return Guard(*this); }
  const char* label() const { return label_; }

 private:
  const char* label_;
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

// The one running desktop LIVE session (started by the window controller).
struct LiveSession {
  std::string id;
  std::optional<std::string> label;  // its capture window, in browser mode
  TaskHandle task;
  std::shared_ptr<app::LiveSessionGate> gate = std::make_shared<app::LiveSessionGate>();
  std::filesystem::path capture_dir;  // the capture window's browser folder
};

inline constexpr std::uint16_t kLocalServerPort = 47931;

// Ports, time limits, folders and peers of a desktop run. The program uses the
// defaults; tests shorten the limits and point the run at loopback peers.
struct DesktopTuning {
  // The local server's port; unset: 47931, or a free one in smoke mode.
  std::optional<std::uint16_t> port;
  // The resources folder; unset: the app root's "resources".
  std::optional<std::filesystem::path> resources_dir;
  app::ServiceOptions services;
  std::chrono::milliseconds smoke_watchdog{75000};
  std::chrono::milliseconds show_main_fallback{15000};
  std::chrono::milliseconds upkeep_interval{5000};
  std::chrono::milliseconds shutdown_limit{7000};
  std::size_t runtime_workers = 2;
  // Where foreign links go; unset: the user's own programs.
  std::function<void(const std::string& url)> open_external;
  // Runs at the hand-over between showing the main window and closing the
  // start-up window; tests close the start-up window there as its user would.
  std::function<void(App&)> before_startup_close;
  // Runs on the window layer's thread at steps of a window's creation; tests
  // close a window there as its user would.
  std::function<void(const std::string& label, platform::webview::CreationStep step)> on_window_creation_step;
  // The native LIVE connection of a desktop session.
  live::LiveHttpOptions live_http;
  live::NativeConnectionOptions live_connection;
  // The capture window and pump of a browser-mode session.
  net::Endpoints capture_endpoints = net::process_endpoints();
  std::vector<std::string> capture_browser_args;
  live::CapturePumpOptions capture_pump;
};

// Application-wide state of the desktop, registered with the shell.
struct Desktop {
  explicit Desktop(bool smoke_mode, DesktopTuning tuning_values = {})
      : minimize_to_tray(!smoke_mode), smoke(smoke_mode), tuning(std::move(tuning_values)) {}
  LabeledMutex<std::optional<LiveSession>> live_session{"LIVE state"};
  LabeledMutex<std::shared_ptr<app::NativeContext>> native_context{"desktop state"};
  std::atomic<bool> minimize_to_tray;
  const bool smoke;
  const DesktopTuning tuning;
  // The async runtime's executor (set before the event loop runs). It runs
  // handlers on several threads: a coroutine spawned on it directly gets a
  // strand of its own (`make_strand`), as tasks do.
  boost::asio::any_io_executor executor;
  // The runtime's one-thread executor: the LIVE session runs there, so its
  // socket, decoding and hand-off stay on one thread whatever the worker count.
  boost::asio::any_io_executor live_executor;
  // The local server, once bound; stopped when the run ends.
  LabeledMutex<std::shared_ptr<server::LocalServer>> local_server{"local server"};
  // Capture frames that found the session's frame channel full.
  std::atomic<std::uint64_t> capture_frames_lost{0};
  // Set when the smoke success line was printed.
  std::atomic<bool> smoke_passed{false};
  // Set when the event loop has ended: the controller thread then returns.
  std::atomic<bool> ended{false};
  // The window controller thread; the run joins it once the loop has ended,
  // so it never outlives the application it uses.
  LabeledMutex<std::thread> controller_thread{"window controller"};
};

inline constexpr const char* kContextFailedLine =
    "Velmora TT Nevri: nie uda\u0142o si\u0119 przygotowa\u0107 wbudowanej konfiguracji i stron programu "
    "(wyj\u0105tek przy ich tworzeniu); zainstaluj program ponownie.";

struct DesktopRunOptions {
  bool smoke = false;
  // Unset: headless when there is no display.
  std::optional<bool> headless;
  std::function<AppContext()> make_context = builtin_app_context;
  // Runs on the event loop right after a successful set-up (tests look in here).
  std::function<void(App&)> after_setup;
  // Runs on the loop's thread once the loop has ended, while the application
  // and everything it holds still stand: whatever after_setup started that
  // uses the application ends here, before the application goes.
  std::function<void(App&)> before_teardown;
  DesktopTuning tuning;
};

// The start and end every shell shares (the desktop application, the lab):
// the generated context on a large stack, the async runtime, the event loop,
// the application with the shell's state, the run handler, the set-up, and
// the teardown in one order.
struct ShellRunOptions {
  std::function<AppContext()> make_context = builtin_app_context;
  std::optional<bool> headless;  // unset: headless when there is no display
  std::size_t runtime_workers = 2;
  // Puts the shell's state on the application.
  std::function<void(App&, Runtime&)> manage;
  std::function<void(App&, platform::RunEvent&)> on_run_event;
  // Runs once the event loop is ready; a failure is printed and ends the run with 1.
  std::function<std::expected<void, std::string>(App&)> setup;
  std::function<void(std::string_view)> print_failure;
  std::function<void(App&)> after_setup;  // tests look in here
  // Both run on the loop's thread once the loop has ended, in this order,
  // while the application and the runtime still stand: the caller's hook
  // (whatever after_setup started ends here), then the shell's own.
  std::function<void(App&)> before_teardown;
  std::function<void(App&)> teardown;
  // Tests: the window layer's creation steps (webview::Options).
  std::function<void(const std::string& label, platform::webview::CreationStep step)> on_window_creation_step;
  // The exit code when the process is asked to end from outside (Ctrl+C).
  int end_request_code = 0;
  // How long the run may take to end after a request from outside (a signal)
  // before the process ends without finishing its teardown.
  std::chrono::milliseconds end_limit{15000};
};

// Builds and runs one shell; returns the process exit code (101 when the
// context could not be made).
int run_shell(const ShellRunOptions& options);

// The window layer's words for a browser folder another process holds, and
// for no browser found.
std::string browser_folder_in_use_line(const platform::webview::FolderInUse& used);
std::string no_browser_line();
// Why no browser could be started for a window, and a browser that ended
// before its window was ready.
std::string browser_start_failure_line(const platform::webview::StartFailure& failure);
std::string browser_ended_line();

// Writes "Velmora TT Nevri: {text}" (one line) to standard error; where
// nobody reads it, shows it in a message box, begun with a capital letter.
void print_startup_failure(std::string_view text);
// The same for a failure said in several lines: one line each, one box.
void print_startup_failure(const std::vector<std::string>& texts);

// Builds and runs the desktop application; returns the process exit code.
int desktop_run_with(const DesktopRunOptions& options);

// The set-up hook, run once when the event loop is ready.
std::expected<void, std::string> desktop_setup(App& app, bool smoke);

// VELMORA_LAB_PROFILE_DIR when present (any value, unchanged), else the local
// application-data folder joined with the application identifier.
std::expected<std::filesystem::path, std::string> profile_base();

// The installed app root: the executable's folder, or the source checkout the
// program was built from when only the checkout holds a web client.
std::expected<std::filesystem::path, std::error_code> app_root_dir();
std::filesystem::path app_root_dir_for(const std::filesystem::path& executable, const std::filesystem::path& development);
std::filesystem::path development_root_dir();

// Runs `make` on a thread with an 8 MiB stack; nothing when it failed.
std::optional<AppContext> create_context_on_large_stack(const std::function<AppContext()>& make);

// The start-up window's handler: a close by the user ends the application with 0.
void on_startup_window_event(App& app, platform::webview::Window& window, platform::webview::WindowEvent& event);

// Refuses an exit without code (the last window went away) in smoke mode;
// runs shutdown_native when the event loop has ended.
void on_desktop_run_event(App& app, platform::RunEvent& event);

// Stops the LIVE session, takes the native context out of the desktop state
// and waits (at most the shutdown limit) for the services to stop.
void shutdown_native(App& app);

}  // namespace velmora::desktop
