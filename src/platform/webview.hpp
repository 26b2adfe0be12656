// Web windows on Chromium, driven over the DevTools protocol on a pipe.
//
// The interface, in short:
//   Host(loop, options)      the layer; it shares ownership of the event loop,
//                            so no callback can post into a loop that is gone.
//   host.create_window(o)    a window, ready and navigating when it returns;
//                            found later by its label (host.window(label)).
//   Window                   a handle; show/hide/focus, eval/evaluate/emit,
//                            request_close/destroy, DevTools calls, screenshot.
//   WindowOptions callbacks  navigation filter and new-window refusal (I/O
//                            thread), everything else on the event loop.
//   host.shutdown()          closes every browser; also run by ~Host.
//
// One browser process per user-data folder, started by the first window that
// uses the folder, with that window's extra browser arguments (later windows
// of the same folder share the running browser and its arguments). A window is
// a page target. The DevTools pipes are read and written by one I/O thread of
// the layer; navigation filters and new-window handlers run there, so they
// decide before anything loads and never wait for the event loop. Every other
// callback runs on the event loop. Window calls may be made from any thread
// but the I/O thread (they wait only for the browser, never for the loop).
// DevTools traffic is never logged: init scripts carry secrets.
//
// Time limits: a browser that is starting (until the first document of its
// first window) gets as long as its process lives, up to `start_timeout`, for
// the creation of windows and for calls that wait on it; a running browser
// answers within `call_timeout`. A browser that dies ends every wait on it at
// once.
//
// With a display, windows are application windows without browser UI (no tab
// strip, address bar or menus): the first window of a browser is the one it
// starts with, the others are opened from a page of ours as pop-up windows of
// the inner size asked for. The window manager draws the frame: the minimum
// size is kept but not applied, the resizable and decoration settings are
// applied only where the browser's own windows can be reached (Windows: the
// frame and the resizing go, the outer size stays), and the title is the
// page's. A hidden window is minimised until show() when
// it is `shown_later`; a browser started for any other hidden window runs
// headless, so none of its windows is ever shown. Headless, the inner size is
// the page's viewport.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "platform/event_loop.hpp"
#include "platform/process.hpp"

namespace velmora::platform::webview {

// Whether windows can be shown here: DISPLAY or WAYLAND_DISPLAY is set
// (Linux); always on Windows.
bool display_available();

// The X display named by DISPLAY when it is the only display named and no
// X server answers there (Linux); nothing otherwise, and always on Windows.
std::optional<std::string> unreachable_display();

// A file served to windows from the private origin.
struct Asset {
  std::string content_type;
  std::string body;
};
// Looks up an application page by its path ("/startup.html").
using AssetSource = std::function<std::optional<Asset>(std::string_view path)>;

// A browser data folder that another process holds; the process where the
// system tells it: the copy of this program that runs the browser, else the
// browser itself.
struct FolderInUse {
  std::filesystem::path dir;
  std::optional<long long> pid;
};

// Why no browser could be started for a window: the step that failed, the
// file or folder it was about (the browser's program for `start`; empty for
// `pipe`) and the system's error.
struct StartFailure {
  enum class Step { data_folder, start_page, temp_folder, pipe, start };
  Step step = Step::start;
  std::filesystem::path path;
  std::error_code code;
};

// Steps of a window's creation a test may act at (Options::on_creation_step).
enum class CreationStep {
  attached,     // its page is known and paused; nothing of its set-up sent
  set_up_sent,  // its set-up is sent; no answer to it read yet
};

struct Options {
  // Empty: VELMORA_BROWSER when set, else the platform's browser (Debian's
  // Chromium; Microsoft Edge on Windows).
  std::filesystem::path browser;
  // Application pages live under http://<app_host>/. Chromium keeps every
  // *.localhost name on the machine and treats it as a secure context.
  std::string app_host = "velmora.localhost";
  AssetSource assets;
  // Sent with every application page.
  std::string content_security_policy = "default-src 'self'";
  // Headless when unset and there is no display.
  std::optional<bool> headless;
  // Folder of windows that name none.
  std::filesystem::path default_data_dir;
  // A call on a running browser. A machine busy with a stream (a game, the
  // encoder) can keep a hidden page from answering for several seconds; a
  // browser that is gone ends the wait at once, so this only bounds one
  // that lives and never answers.
  std::chrono::milliseconds call_timeout{30000};
  // A browser's start (see the top of this file).
  std::chrono::milliseconds start_timeout{60000};
  // How long a browser gets to close by itself at shutdown before it is killed.
  std::chrono::milliseconds close_grace{2000};
  // Ask for an exit without code when the last window is gone.
  bool exit_when_last_window_closes = true;
  // The class of every window for the window manager and task bars (X11's
  // WM_CLASS, Chromium's --class); empty: the browser's own.
  std::string window_class;
  // The user's words for what keeps a window from its browser: a folder held
  // by another process, no browser found (Windows). Unset: short technical
  // texts.
  std::function<std::string(const FolderInUse&)> folder_in_use_text;
  std::function<std::string()> no_browser_text;
  // The same for a browser that could not be started, and for one that ended
  // before its window was ready.
  std::function<std::string(const StartFailure&)> start_failure_text;
  std::function<std::string()> browser_ended_text;
  // Tests: runs on the layer's thread as a window's creation reaches a step,
  // before it goes on; what the browser sends meanwhile is read after it.
  std::function<void(const std::string& label, CreationStep step)> on_creation_step;
};

struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowEvent {
  enum class Kind { close_requested, destroyed };
  WindowEvent(Kind k, bool can_prevent) : kind(k), preventable(can_prevent) {}
  Kind kind;
  // A close asked for through request_close() can be refused; one that the
  // browser already carried out cannot.
  bool preventable = false;
  // On `destroyed`: the window went with its browser (it crashed, or its pipe
  // closed). No close request comes before such an end: nobody asked for it.
  bool browser_ended = false;
  void prevent() { prevented_ = preventable; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

// A top-level navigation ended: loaded (success unless the server answered
// with an HTTP error status), or failed, refused or cancelled.
struct NavigationCompleted {
  bool success = false;
  int http_status = 0;  // 0 when no response was received
  // Why a failed navigation got no response ("net::ERR_NAME_NOT_RESOLVED";
  // "net::ERR_ABORTED" when it was refused or cancelled); else empty.
  std::string error;
};

class Window;

// Answers one page→native call once: ok with a JSON value, or an error text.
// Copies share the answer; a call that is dropped unanswered is refused, so
// the page never waits forever.
class InvokeReply {
 public:
  InvokeReply() = default;
  explicit InvokeReply(std::function<void(bool, const Json&)> send)
      : s_(std::make_shared<State>(std::move(send))) {}
  void resolve(const Json& value) { finish(true, value); }
  void reject(const std::string& error) { finish(false, Json(error)); }

 private:
  struct State {
    explicit State(std::function<void(bool, const Json&)> f) : send(std::move(f)) {}
    ~State() {
      if (send) send(false, Json("the command was not answered"));
    }
    std::function<void(bool, const Json&)> send;
  };
  void finish(bool ok, const Json& value) {
    if (!s_ || !s_->send) return;
    auto send = std::exchange(s_->send, nullptr);
    send(ok, value);
  }
  std::shared_ptr<State> s_;
};

struct Invoke {
  std::string command;
  Json args;
  std::string origin;  // of the page that called
  InvokeReply reply;
};

struct WindowOptions {
  std::string label;
  // Either an address, or the path of an application page ("startup.html").
  std::string url = "about:blank";
  std::optional<std::string> app_page;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  // A hidden window that show() will reveal later. Any other hidden window is
  // never shown: a browser started for one runs headless.
  bool shown_later = false;
  // What a window that starts its folder's browser shows from its first paint,
  // before `url` or `app_page` has loaded: a whole page of ours (no requests
  // of its own). Empty: a page of the title and the background.
  std::string first_page_html;
  // A close by the user (the window manager's close button) comes to on_event
  // as a close request that can be refused, like request_close(). The page
  // then holds a beforeunload guard and is given user activation after each
  // load; navigations the page starts itself are let through.
  bool confirm_user_close = false;
  std::optional<Color> background;
  std::filesystem::path data_dir;          // empty: the layer's default folder
  std::vector<std::string> browser_args;   // used when this starts the folder's browser
  std::vector<std::string> init_scripts;   // run in the top frame before the page's own scripts
  // False: the page gets no page→native API (no binding, no page script, so
  // no on_invoke and no emit), as befits a window that shows other origins.
  bool page_api = true;
  // The DevTools events whose whole message text goes to on_devtools_message.
  std::vector<std::string> devtools_messages;

  // I/O thread: true lets the top-frame navigation to this address go on.
  std::function<bool(const std::string& url)> on_navigation;
  // I/O thread: the page asked for a new window; it is always refused.
  std::function<void(const std::string& url)> on_new_window;
  // Event loop.
  std::function<void(Window&, const NavigationCompleted&)> on_navigation_completed;
  std::function<void(Window&, WindowEvent&)> on_event;
  std::function<void(Window&, const std::string& method, const Json& params)> on_devtools_event;
  // The message exactly as the browser sent it, for readers that check it
  // themselves (duplicate keys, types). Only methods in devtools_messages.
  std::function<void(Window&, const std::string& method, const std::string& message)> on_devtools_message;
  std::function<void(Window&, Invoke&)> on_invoke;
};

class Host;
struct WindowState;

// A handle to one window; copies share the window.
class Window {
 public:
  Window() = default;
  explicit Window(std::shared_ptr<WindowState> s) : s_(std::move(s)) {}

  const std::string& label() const;
  bool exists() const;
  bool visible() const;

  std::expected<void, std::string> show();
  // Windows: out of sight and out of the task bar until show(). Linux (where
  // the browser's windows cannot be reached): minimised.
  std::expected<void, std::string> hide();
  std::expected<void, std::string> focus();
  std::expected<void, std::string> unminimize();
  // Minimises the window; it stays in the task bar, and visible() is unchanged.
  std::expected<void, std::string> minimize();
  // Runs a script in the page; the script's own outcome is not reported.
  std::expected<void, std::string> eval(const std::string& script);
  // Runs an expression (awaiting a promise) and returns its JSON value.
  std::expected<Json, std::string> evaluate(const std::string& expression);
  // Sends an event to the page's listeners of `event`.
  std::expected<void, std::string> emit(const std::string& event, const Json& payload);
  // As if the user closed the window: the close handler may refuse.
  void request_close();
  // Closes the window at once; no close request is reported.
  std::expected<void, std::string> destroy();
  // The id of the window's browser process.
  std::expected<ProcessId, std::string> browser_pid();
  // Whether the window's browser plays no sound (its folder's "--mute-audio").
  bool muted() const;
  std::expected<void, std::string> set_muted(bool muted);
  // A DevTools method on the window's own session.
  std::expected<Json, std::string> call_devtools(const std::string& method, const Json& params);
  // The same without waiting: `done` gets the answer on the event loop, in
  // order with the window's events (never, once the layer has shut down).
  void call_devtools_async(const std::string& method, const Json& params,
                           std::function<void(std::expected<Json, std::string>)> done);
  // emit() without waiting for the page: safe on the event loop. Events
  // posted before the first document are held until it is there.
  void post_emit(const std::string& event, const Json& payload);
  // The same with the payload's members in the order they were set.
  void post_emit(const std::string& event, const OrderedJson& payload);
  // PNG of what the page shows now.
  std::expected<std::string, std::string> screenshot_png();

  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<WindowState> s_;
};

// The layer: its I/O thread, its browsers and its windows.
class Host {
 public:
  Host(std::shared_ptr<EventLoop> loop, Options options);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Creates the window, ready and navigating when this returns.
  std::expected<Window, std::string> create_window(WindowOptions options);
  std::optional<Window> window(const std::string& label) const;
  std::vector<std::string> labels() const;
  bool headless() const;
  // The origin of the application pages, "http://<app_host>".
  std::string app_origin() const;
  // Process ids of the running browsers (their process groups too).
  std::vector<ProcessId> browser_pids() const;
  // Ends the browser of a data folder that no window uses any more (else it
  // stays for the folder's next window): asked to close, killed with its
  // process group after the grace period. A window created for the folder
  // meanwhile waits for the end and starts a new browser. Not on the I/O thread.
  void close_browser(const std::filesystem::path& data_dir);
  // Closes every browser; kills what does not end within the grace period.
  void shutdown();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::platform::webview
