// The window handle: each call goes to the I/O thread and waits for the
// browser's answer (never for the event loop).
#include <chrono>
#include <thread>

#include "base/encoding.hpp"
#include "platform/random.hpp"
#include "platform/webview/layer.hpp"
#include "platform/webview/system.hpp"

namespace velmora::platform::webview {

namespace {

// Gives null when there is no state or its host has already been destroyed, so every caller can
// treat both cases as a window that no longer exists.
std::shared_ptr<Host::Impl> host_of(const std::shared_ptr<WindowState>& s) { return s ? s->host.lock() : nullptr; }

// Sends one DevTools command from a non-I/O thread and blocks until the reply, the host's limit
// for this window, or shutdown. The task holds the browser only weakly, so a queued call never
// keeps it alive. If the browser ended before the task ran, the answer is kBrowserEnded.
std::expected<Json, std::string> window_call(const std::shared_ptr<WindowState>& s, const std::string& method,
                                             Json params, bool browser_level = false) {
  auto host = host_of(s);
  if (!host || s->gone) return std::unexpected(std::string("the window no longer exists"));
  std::weak_ptr<Browser> weak = s->browser;
  // An empty session sends the command to the browser itself instead of to this window's page
  // session. The Browser.* and Target.* commands need that.
  const std::string session = browser_level ? std::string() : s->session_id;
  return host->io.call<Json>(
      [weak, method, params = std::move(params), session](const auto&, auto done) mutable {
        auto b = weak.lock();
        if (!b) return done(std::unexpected(std::string(kBrowserEnded)));
        b->devtools.send(method, std::move(params), session, [done](DevTools::Reply r) { done(std::move(r)); });
      },
      host->limit_for(s));
}

std::expected<void, std::string> set_window_state(const std::shared_ptr<WindowState>& s, const char* state) {
  // This takes two round trips. The window id is looked up again each time, and a missing one
  // becomes 0, which the second command then rejects.
  auto win = window_call(s, "Browser.getWindowForTarget", {{"targetId", s->target_id}}, true);
  if (!win) return std::unexpected(win.error());
  auto r = window_call(s, "Browser.setWindowBounds",
                       {{"windowId", win->value("windowId", 0)}, {"bounds", {{"windowState", state}}}}, true);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Scripts go to the window's first real document, not the blank page before it.
void wait_for_first_document(const std::shared_ptr<WindowState>& s) {
  auto host = host_of(s);
  // On the I/O thread the wait could never end, since that thread does the I/O. After the limit,
  // the script simply runs against whatever document is loaded.
  if (!host || host->io.on_thread()) return;
  (void)s->first_document.wait_for(host->limit_for(s));
}

// The browser's own window of `s`: the page's title is set to a marker for
// as long as it takes to find the window that shows it, then put back.
void* browser_window(const std::shared_ptr<WindowState>& s) {
  // Only a found window is cached. A null result is not stored as a hit, so the next call searches
  // again.
  if (s->native_window != nullptr) return s->native_window;
  if (!browser_windows_reachable()) return nullptr;
  const auto pid = Window(s).browser_pid();
  const auto marker = random_hex(8);
  // A missing pid or a failed random draw ends the search quietly. The title is then left
  // unchanged.
  if (!pid || !marker) return nullptr;
  const std::string mark = "velmora-window-" + *marker;
  // The marker goes in as a JSON string literal, so its text cannot break the script. The old
  // title comes back as the result.
  auto old = Window(s).evaluate("(() => { const t = document.title; document.title = " + dump_json(Json(mark)) +
                                "; return t; })()");
  if (!old) return nullptr;
  // The browser retitles its window on its own thread: no event says when.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  void* found = nullptr;
  // This polls every 10 ms for at most 2 s, which is roughly 200 lookups before giving up.
  while ((found = find_browser_window(*pid, mark)) == nullptr && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)Window(s).eval("document.title = " + dump_json(old->is_string() ? *old : Json("")));
  s->native_window = found;
  return found;
}

}  // namespace

// This only acts when decorations or resizing are turned off. A headless browser has no window,
// and a window that cannot be found is left as the browser made it.
void fix_browser_frame(const std::shared_ptr<WindowState>& w) {
  const WindowOptions& o = w->options;
  if (o.decorations && o.resizable) return;
  auto b = w->browser.lock();
  if (!b || b->headless) return;
  if (void* native = browser_window(w)) set_browser_window_frame(native, o.decorations, o.resizable);
}

const std::string& Window::label() const { return s_->label; }
bool Window::exists() const { return s_ && !s_->gone; }
bool Window::visible() const { return s_ && !s_->gone && s_->visible; }
bool Window::muted() const { return s_ && s_->muted; }

std::expected<void, std::string> Window::show() {
  // A native hide is undone first, and its flag is cleared only if that worked. The window is then
  // also set to normal, because hide may have minimised it instead.
  if (s_ && s_->natively_hidden && set_browser_window_hidden(s_->native_window, false)) s_->natively_hidden = false;
  if (auto r = set_window_state(s_, "normal"); !r) return r;
  s_->visible = true;
  return {};
}

std::expected<void, std::string> Window::hide() {
  if (!s_ || s_->gone) return std::unexpected(std::string("the window no longer exists"));
  // Hiding the native window is preferred, because it also drops the window from the task bar.
  // Minimising is the fallback, for example on Linux where no native window is reachable.
  if (void* native = browser_window(s_); native != nullptr && set_browser_window_hidden(native, true)) {
    s_->natively_hidden = true;
    s_->visible = false;
    return {};
  }
  if (auto r = set_window_state(s_, "minimized"); !r) return r;
  s_->visible = false;
  return {};
}

// Neither unminimize nor minimize touches `visible`, which only show and hide track.
std::expected<void, std::string> Window::unminimize() { return set_window_state(s_, "normal"); }

std::expected<void, std::string> Window::minimize() { return set_window_state(s_, "minimized"); }

std::expected<void, std::string> Window::focus() {
  auto r = window_call(s_, "Target.activateTarget", {{"targetId", s_->target_id}}, true);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> Window::eval(const std::string& script) {
  wait_for_first_document(s_);
  // The result is not read. A script that throws still counts as success here; only evaluate looks
  // at exceptionDetails.
  auto r = window_call(s_, "Runtime.evaluate", {{"expression", script}, {"silent", true}});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<Json, std::string> Window::evaluate(const std::string& expression) {
  wait_for_first_document(s_);
  // A returned promise is awaited, and its settled value comes back as JSON.
  auto r = window_call(s_, "Runtime.evaluate",
                       {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
  if (!r) return std::unexpected(r.error());
  if (auto e = r->find("exceptionDetails"); e != r->end()) {
    const Json ex = e->value("exception", Json::object());
    std::string text = json_text_or_empty(ex.value("description", Json()));
    // The error text is taken from the exception's description if there is one, else from the
    // details' summary text, else a fixed message.
    if (text.empty()) text = json_text_or_empty(e->value("text", Json()));
    return std::unexpected(text.empty() ? std::string("the script failed") : text);
  }
  // An undefined result has no "value" field, so it comes back as a null Json.
  return r->value("result", Json::object()).value("value", Json());
}

std::expected<void, std::string> Window::emit(const std::string& event, const Json& payload) {
  // The `&&` makes this a no-op on a page that has not defined the emit hook.
  return eval("window.__velmoraIpcEmit && window.__velmoraIpcEmit(" + dump_json(Json(event)) + "," +
              dump_json(payload) + ")");
}

void Window::request_close() {
  auto host = host_of(s_);
  if (!host) return;
  // This runs later on the host's loop, where the window may already be gone. If on_event calls
  // prevent on the event, the window stays open.
  host->loop->post([s = s_] {
    if (s->gone) return;
    Window handle(s);
    WindowEvent close{WindowEvent::Kind::close_requested, true};
    if (s->options.on_event) s->options.on_event(handle, close);
    if (!close.prevented()) (void)handle.destroy();
  });
}

std::expected<void, std::string> Window::destroy() {
  auto host = host_of(s_);
  if (!host || s_->gone) return std::unexpected(std::string("the window no longer exists"));
  s_->destroy_requested = true;
  {
    std::lock_guard lk(host->windows_mutex);
    auto it = host->windows.find(s_->label);
    // The map entry is removed only when it is this very state. A newer window that reused the
    // label keeps its entry.
    if (it != host->windows.end() && it->second == s_) host->windows.erase(it);
  }
  auto r = window_call(s_, "Target.closeTarget", {{"targetId", s_->target_id}}, true);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<ProcessId, std::string> Window::browser_pid() {
  auto r = window_call(s_, "SystemInfo.getProcessInfo", Json::object(), true);
  if (!r) return std::unexpected(r.error());
  // The first entry of type "browser" wins. An entry without an id gives 0.
  for (const auto& p : r->value("processInfo", Json::array())) {
    if (json_text_or_empty(p.value("type", Json())) == "browser") return static_cast<ProcessId>(p.value("id", 0));
  }
  return std::unexpected(std::string("the browser reported no process id"));
}

std::expected<void, std::string> Window::set_muted(bool muted) {
  if (!s_ || s_->gone) return std::unexpected(std::string("the window no longer exists"));
  // Sound is fixed when the browser starts. Asking for the state it already has succeeds, and the
  // other state is refused.
  if (muted != s_->muted) {
    return std::unexpected(std::string(muted ? "this window's browser was started with sound"
                                             : "this window's browser was started muted"));
  }
  return {};
}

std::expected<Json, std::string> Window::call_devtools(const std::string& method, const Json& params) {
  return window_call(s_, method, params);
}

void Window::call_devtools_async(const std::string& method, const Json& params,
                                 std::function<void(std::expected<Json, std::string>)> done) {
  auto host = host_of(s_);
  if (!host) return;
  auto loop = host->loop;
  auto answer = [loop, done = std::move(done)](DevTools::Reply r) {
    // `done` runs on the host's loop, never on the I/O thread. If the host is already gone, `done`
    // is never called at all.
    if (done) loop->post([done, r = std::move(r)] { done(r); });
  };
  if (s_->gone) return answer(std::unexpected(std::string("the window no longer exists")));
  host->io.post([weak = s_->browser, session = s_->session_id, method, params, answer]() mutable {
    auto b = weak.lock();
    if (!b) return answer(std::unexpected(std::string(kBrowserEnded)));
    b->devtools.send(method, std::move(params), session, std::move(answer));
  });
}

namespace {

void post_emit_text(const std::shared_ptr<WindowState>& s, const std::string& event, const std::string& payload) {
  auto host = host_of(s);
  if (!host || s->gone) return;
  // `payload` is JSON text that is already serialised and goes into the script as it is. That is
  // why both overloads below serialise it first.
  std::string script =
      "window.__velmoraIpcEmit && window.__velmoraIpcEmit(" + dump_json(Json(event)) + "," + payload + ")";
  std::weak_ptr<Host::Impl> weak_host = host;
  // The task holds the host weakly, so a queued emit does not keep the host alive.
  host->io.post([weak_host, s, script = std::move(script)]() mutable {
    if (auto h = weak_host.lock()) h->run_script(s, std::move(script));
  });
}

}  // namespace

void Window::post_emit(const std::string& event, const Json& payload) { post_emit_text(s_, event, dump_json(payload)); }

void Window::post_emit(const std::string& event, const OrderedJson& payload) {
  post_emit_text(s_, event, dump_json(payload));
}

std::expected<std::string, std::string> Window::screenshot_png() {
  auto r = window_call(s_, "Page.captureScreenshot", {{"format", "png"}});
  if (!r) return std::unexpected(r.error());
  // The screenshot comes back base64-encoded in "data". The decoded PNG bytes are returned in a
  // std::string.
  auto bytes = base64_decode(json_text_or_empty(r->value("data", Json())));
  if (!bytes) return std::unexpected(std::string("the screenshot was not base64"));
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace velmora::platform::webview
