// The host: its browsers (one per data folder), its window registry and its
// shutdown.
#include <algorithm>
#include <thread>

#include "platform/files.hpp"
#include "platform/webview/browser_launch.hpp"
#include "platform/webview/layer.hpp"
#include "platform/webview/system.hpp"

namespace velmora::platform::webview {

// headless is fixed once, through choose_headless, and is never changed afterwards.
Host::Impl::Impl(std::shared_ptr<EventLoop> l, Options o)
    : loop(std::move(l)), options(std::move(o)), headless(choose_headless(options.headless)) {}

// While the browser is starting, the wait gets the larger of the two limits: a 30 s start limit
// and a 5 s call limit give 30 s. A browser that is gone or already started gets the call limit.
std::chrono::milliseconds Host::Impl::limit_for(const std::shared_ptr<WindowState>& w) const {
  auto b = w->browser.lock();
  return b && b->starting ? std::max(options.start_timeout, options.call_timeout) : options.call_timeout;
}

// Each of these texts comes from the matching Options function when it is set, else from a fixed
// default.
std::string Host::Impl::folder_in_use_text(const FolderInUse& used) const {
  if (options.folder_in_use_text) return options.folder_in_use_text(used);
  return "browser data folder in use by another process: " + path_to_utf8(used.dir);
}

std::string Host::Impl::no_browser_text() const {
  if (options.no_browser_text) return options.no_browser_text();
  return "no browser found";
}

std::string Host::Impl::start_failure_text(const StartFailure& failure) const {
  if (options.start_failure_text) return options.start_failure_text(failure);
  static constexpr const char* kSteps[] = {"cannot create the browser data folder", "cannot write the start page",
                                           "cannot prepare the browser's temporary folder", "pipe",
                                           "cannot start the browser"};
  // The step's text comes first, then the path when there is one, then the system error, as in
  // "cannot write the start page /d: <error>".
  std::string text = kSteps[static_cast<int>(failure.step)];
  if (!failure.path.empty()) text += " " + path_to_utf8(failure.path);
  return text + ": " + error_text(failure.code);
}

std::string Host::Impl::browser_ended_text() const {
  if (options.browser_ended_text) return options.browser_ended_text();
  return kBrowserEnded;
}

std::expected<std::shared_ptr<Browser>, std::string> Host::Impl::browser_for(const std::filesystem::path& dir,
                                                                             const std::vector<std::string>& extra,
                                                                             bool headless_browser,
                                                                             const StartPage& start) {
  // A folder's browser is reused only while its DevTools link has not ended. An ended one is
  // replaced below, and its map entry is overwritten.
  if (auto it = browsers.find(dir); it != browsers.end() && !it->second->devtools.ended()) return it->second;
  {
    // Our browsers' pids are copied under the lock and handed to folder_in_use, which runs without
    // holding the lock.
    std::vector<ProcessId> ours;
    {
      std::lock_guard lk(windows_mutex);
      ours = pids;
    }
    if (auto used = folder_in_use(dir, ours)) return std::unexpected(folder_in_use_text(*used));
  }
  // A browser path from Options is used as given. Otherwise one is searched for, and finding none
  // fails the start.
  auto program = options.browser.empty() ? find_browser() : options.browser;
  if (!program) return std::unexpected(no_browser_text());
  std::optional<std::string> start_page;
  // Only a browser with a display gets a start page, translation turned off and its window
  // placement. A headless one starts without a page.
  if (!headless_browser) {
    auto written = write_start_page(dir, start.title, start.html);
    if (!written) return std::unexpected(start_failure_text(written.error()));
    start_page = std::move(*written);
    turn_off_translation(dir);
    // Its size and place from its first frame, not a default size first;
    // centred also on a fresh profile, where Chromium knows no screen yet.
    place_app_window(dir, *start_page, std::max(start.width, 1), std::max(start.height, 1), screen_work_area());
  }
  auto launched = launch_browser(
      io, dir, browser_command_line(*program, dir, headless_browser, extra, start_page, options.window_class));
  if (!launched) return std::unexpected(start_failure_text(launched.error()));
  auto b = std::make_shared<Browser>();
  b->headless = headless_browser;
  // A browser started on a page waits for that page's target to be claimed as the starting window.
  b->launch_pending = start_page.has_value();
  b->data_dir = dir;
  b->args = std::move(launched->args);
  // Muted when the final arguments, caller extras included, contain --mute-audio.
  b->muted = std::find(b->args.begin(), b->args.end(), "--mute-audio") != b->args.end();
  b->pid = launched->child.pid();
  b->child = std::move(launched->child);
  // The callbacks hold weak pointers, so the pipe keeps neither the browser nor the host alive,
  // and a message that comes after the browser is gone is dropped.
  std::weak_ptr<Browser> weak = b;
  std::weak_ptr<Impl> weak_self = weak_from_this();
  b->devtools.connect(io.open(
      std::move(launched->to_browser), std::move(launched->from_browser),
      [weak](std::string_view message) {
        if (auto browser = weak.lock()) browser->devtools.receive(message);
      },
      [weak, weak_self] {
        auto browser = weak.lock();
        auto self = weak_self.lock();
        if (browser && self) self->browser_gone(browser);
      }));
  b->devtools.set_browser_event_handler([weak, weak_self](const std::string& method, const Json& params) {
    auto browser = weak.lock();
    auto self = weak_self.lock();
    if (browser && self) self->browser_event(browser, method, params);
  });
  {
    // Recorded under the lock because browser_pids reads pids from other threads.
    std::lock_guard lk(windows_mutex);
    pids.push_back(b->pid);
  }
  browsers[dir] = b;
  // Both are sent without callbacks, so their answers are ignored. Target discovery reports
  // targets as browser events, and auto-attach with flatten attaches new targets as flat sessions
  // paused until they are resumed.
  b->devtools.send("Target.setDiscoverTargets", {{"discover", true}});
  b->devtools.send("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
  return b;
}

std::shared_ptr<WindowState> Host::Impl::opener_for(const std::shared_ptr<Browser>& b) {
  std::lock_guard lk(windows_mutex);
  for (const auto& [label, w] : windows) {
    // A window qualifies only when it is handed out, not gone, past its first document and on this
    // browser. The first one in label order is returned, or null when none qualifies.
    if (!w->gone && w->handed_out && w->first_document_seen && w->browser.lock() == b) return w;
  }
  return nullptr;
}

Host::Host(std::shared_ptr<EventLoop> loop, Options options)
    : impl_(std::make_shared<Impl>(std::move(loop), std::move(options))) {}

// shutdown returns at once on the I/O thread or when a shutdown has already run.
Host::~Host() { shutdown(); }

bool Host::headless() const { return impl_->headless; }
std::string Host::app_origin() const { return impl_->app_origin(); }

std::vector<ProcessId> Host::browser_pids() const {
  std::lock_guard lk(impl_->windows_mutex);
  return impl_->pids;
}

std::optional<Window> Host::window(const std::string& label) const {
  std::lock_guard lk(impl_->windows_mutex);
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return std::nullopt;
  return Window(it->second);
}

std::vector<std::string> Host::labels() const {
  std::lock_guard lk(impl_->windows_mutex);
  std::vector<std::string> out;
  for (const auto& [label, w] : impl_->windows) out.push_back(label);
  return out;
}

void Host::close_browser(const std::filesystem::path& data_dir) {
  auto impl = impl_;
  if (impl->io.on_thread()) return;  // it cannot wait for itself
  {
    std::lock_guard lk(impl->windows_mutex);
    // A shutdown under way, or a folder already being closed, makes this a no-op. The closing mark
    // makes new windows for the folder wait on closing_done.
    if (impl->shut_down || impl->closing.contains(data_dir)) return;
    impl->closing.insert(data_dir);
  }
  // Taken out of the folder map on the I/O thread, unless a window still uses it.
  auto taken = impl->io.call<std::shared_ptr<Browser>>(
      [impl, data_dir](const auto&, auto done) {
        // No browser for the folder, a shutdown that began meanwhile, or a window that is
        // registered or reserved on this browser leaves the browser running and hands back null.
        auto it = impl->browsers.find(data_dir);
        if (it == impl->browsers.end()) return done(nullptr);
        auto b = it->second;
        bool used = false;
        {
          std::lock_guard lk(impl->windows_mutex);
          // Once the shutdown began it owns every browser still in the map
          // (it waits for them itself, on another thread).
          used = impl->shut_down;
          for (const auto& [label, w] : impl->windows) used = used || w->browser.lock() == b;
          for (const auto& [label, w] : impl->reserved) used = used || w->browser.lock() == b;
        }
        if (used) return done(nullptr);
        impl->browsers.erase(it);
        // Read before the close request, so the folder is still known once the process is gone.
        b->singleton_folder = singleton_folder(b->data_dir);
        b->devtools.send("Browser.close", Json::object());
        done(std::move(b));
      },
      impl->options.call_timeout);
  // An unsuccessful call or a null browser skips the wait and goes straight to clearing the mark.
  if (taken && *taken) {
    auto& b = **taken;
    const auto deadline = std::chrono::steady_clock::now() + impl->options.close_grace;
    // Polls every 10 ms until the process exits or close_grace passes; a 2 s grace allows about
    // 200 checks.
    while (std::chrono::steady_clock::now() < deadline && !b.child.try_wait()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // What is left of it (helpers of its process group) goes too, with the
    // socket's folder of one that was ended before it could remove it.
    b.child.kill_group();
    // Reaps the process after the group kill, whether it had exited or not.
    b.child.wait();
    if (b.singleton_folder) remove_singleton_folder(*b.singleton_folder);
    {
      std::lock_guard lk(impl->windows_mutex);
      // Removed only after the process has been reaped.
      impl->pids.erase(std::remove(impl->pids.begin(), impl->pids.end(), b.pid), impl->pids.end());
    }
  }
  {
    std::lock_guard lk(impl->windows_mutex);
    // The mark is cleared on every path, including one that leaves the browser running, and then
    // every waiter on closing_done is woken to check again.
    impl->closing.erase(data_dir);
  }
  impl->closing_done.notify_all();
}

void Host::shutdown() {
  auto impl = impl_;
  if (impl->io.on_thread()) return;  // it cannot wait for itself
  {
    std::lock_guard lk(impl->windows_mutex);
    // shut_down makes a second shutdown, and any later close_browser, return at once. Clearing
    // windows and reserved under the lock drops the registry without reporting ends.
    if (impl->shut_down) return;
    impl->shut_down = true;
    impl->shut = true;
    impl->windows.clear();
    impl->reserved.clear();
  }
  // Ask each browser to close, then give them the grace period.
  using All = std::vector<std::shared_ptr<Browser>>;
  // On the I/O thread each browser is collected and asked to close. Its singleton folder is read
  // first, as in close_browser.
  auto asked = impl->io.call<All>(
      [impl](const auto&, auto done) {
        All all;
        for (auto& [dir, b] : impl->browsers) {
          all.push_back(b);
          b->singleton_folder = singleton_folder(b->data_dir);
          b->devtools.send("Browser.close", Json::object());
        }
        done(std::move(all));
      },
      impl->options.call_timeout);
  if (asked) {
    // All browsers share one deadline, so the whole wait lasts about close_grace in total, not
    // close_grace per browser.
    const auto deadline = std::chrono::steady_clock::now() + impl->options.close_grace;
    for (auto& b : *asked) {
      while (std::chrono::steady_clock::now() < deadline && !b->child.try_wait()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  // The I/O thread ends: what it was waiting for fails, and its browsers are
  // ours now. What did not close in time goes, with the renderers and helpers
  // of its process group.
  impl->io.stop();
  // Reached even when the call above failed. Each browser left in the map, closed or not, has its
  // group killed and is reaped.
  for (auto& [dir, b] : impl->browsers) {
    b->child.kill_group();
    b->child.wait();
    if (b->singleton_folder) remove_singleton_folder(*b->singleton_folder);
  }
  impl->browsers.clear();
}

}  // namespace velmora::platform::webview
