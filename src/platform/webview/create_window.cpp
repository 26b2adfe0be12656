// Creating a window, step by step. The steps run on the I/O thread as one
// coroutine; each waits for the browser's answer to the one before. The new
// page stays paused from its creation until its set-up is complete, so
// nothing of it runs before the init scripts, the binding and the filter.
#include <algorithm>
#include <array>
#include <variant>

#include "platform/webview/browser_launch.hpp"
#include "platform/webview/ipc_script.hpp"
#include "platform/webview/layer.hpp"
#include "platform/webview/system.hpp"

namespace velmora::platform::webview {

namespace {

using WindowStarted = std::expected<void, std::string>;

Json target_params(const WindowOptions& o) {
  return {{"url", "about:blank"},
          {"width", std::max(o.width, 1)},
          {"height", std::max(o.height, 1)},
          {"newWindow", true},
          {"background", !o.visible}};
}

// The flat session the browser opened for a target we created. Its
// attachment may have come before the answer to the creation.
Completion<std::string> attachment(Host::Impl& host, const std::shared_ptr<Browser>& b, const std::string& target) {
  return Completion<std::string>([&host, b, target](std::function<void(std::string)> done) {
    if (auto it = b->unclaimed.find(target); it != b->unclaimed.end()) {
      std::string sid = it->second;
      b->unclaimed.erase(it);
      host.release_unclaimed(*b);
      return done(std::move(sid));
    }
    if (b->devtools.ended()) return done({});
    b->attach_waiters[target] = std::move(done);
    host.release_unclaimed(*b);
  });
}

using Page = std::pair<std::string, std::string>;  // target, session

// The window a browser started with, once it has attached.
Completion<Page> launch_window(const std::shared_ptr<Browser>& b) {
  return Completion<Page>([b](std::function<void(Page)> done) {
    if (b->launch_page) {
      Page page = std::move(*b->launch_page);
      b->launch_page.reset();
      return done(std::move(page));
    }
    if (b->devtools.ended() || !b->launch_pending) return done({});
    b->launch_waiter = [done](std::string target, std::string session) { done({std::move(target), std::move(session)}); };
  });
}

// A pop-up window opened from the opener's page, from a world of its own so
// that nothing the page did to window.open matters. Without an opener link:
// the two pages cannot reach each other. It opens on `start` (its navigation
// waits, like the window, until the set-up lets it go).
Completion<Page> popup_window(const std::shared_ptr<Browser>& b, std::shared_ptr<WindowState> opener, int width,
                              int height, std::string start) {
  return Completion<Page>([b, opener, width, height, start](std::function<void(Page)> done) {
    if (b->devtools.ended()) return done({});
    b->popup_waiters[opener->target_id].push_back(
        [done](std::string target, std::string session) { done({std::move(target), std::move(session)}); });
    const std::string features =
        "popup,noopener,width=" + std::to_string(std::max(width, 1)) + ",height=" + std::to_string(std::max(height, 1));
    std::weak_ptr<Browser> weak = b;
    b->devtools.send("Page.createIsolatedWorld", {{"frameId", opener->target_id}, {"worldName", "velmora-windows"}},
                     opener->session_id, [weak, opener, features, start](DevTools::Reply world) {
                       auto browser = weak.lock();
                       if (!browser) return;
                       Json params = {{"expression", "void window.open(" + dump_json(Json(start)) + ", '_blank', '" +
                                                         features + "')"},
                                      {"userGesture", true}};
                       if (world) params["contextId"] = world->value("executionContextId", 0);
                       browser->devtools.send("Runtime.evaluate", std::move(params), opener->session_id);
                     });
  });
}

std::vector<DevTools::Method> domains() {
  return {{"Page.enable", Json::object()},
          {"Runtime.enable", Json::object()},
          {"Network.enable", {{"maxTotalBufferSize", 1 << 20}, {"maxResourceBufferSize", 1 << 18}}}};
}

// A close by the user runs the page's beforeunload handlers: this one asks
// for the confirmation the layer answers (see confirm_user_close). What the
// page itself starts (a navigation, a reload by key) is let through.
constexpr const char* kCloseGuard = R"js((() => {
  let leaving = false;
  const leave = () => {
    leaving = true;
    setTimeout(() => { leaving = false; }, 1000);
  };
  try {
    navigation.addEventListener('navigate', (e) => { if (!e.destination.sameDocument) leave(); });
  } catch (_) {}
  addEventListener('keydown', (e) => {
    if (e.key === 'F5' || ((e.ctrlKey || e.metaKey) && (e.key === 'r' || e.key === 'R'))) leave();
  }, true);
  addEventListener('beforeunload', (e) => {
    if (leaving) return;
    e.preventDefault();
    e.returnValue = '';
  });
})();)js";

// The binding first: the page script takes it over before the page's own
// scripts run. The program's scripts run in the top frame only.
std::vector<DevTools::Method> scripts_and_bindings(const WindowOptions& o) {
  std::vector<DevTools::Method> m;
  if (o.page_api) {
    m.push_back({"Runtime.addBinding", {{"name", kIpcBinding}}});
    m.push_back({"Page.addScriptToEvaluateOnNewDocument", {{"source", std::string(ipc_script())}}});
  }
  if (o.confirm_user_close) {
    m.push_back({"Page.addScriptToEvaluateOnNewDocument",
                 {{"source", "if (window.top === window) {\n" + std::string(kCloseGuard) + "\n}"}}});
  }
  for (const auto& script : o.init_scripts) {
    m.push_back({"Page.addScriptToEvaluateOnNewDocument", {{"source", "if (window.top === window) {\n" + script + "\n}"}}});
  }
  return m;
}

// Application pages are answered by us; every top-level document passes the
// navigation filter.
std::vector<DevTools::Method> fetch(const std::string& app_origin) {
  return {{"Fetch.enable",
           {{"patterns", Json::array({{{"urlPattern", app_origin + "/*"}, {"requestStage", "Request"}},
                                      {{"resourceType", "Document"}, {"requestStage", "Request"}}})}}}};
}

// The inner size (headless: a window has no size of its own to give the
// page) and background; then the page may run.
std::vector<DevTools::Method> appearance_and_resume(const WindowOptions& o, bool viewport) {
  std::vector<DevTools::Method> m;
  if (viewport) {
    m.push_back({"Emulation.setDeviceMetricsOverride",
                 {{"width", std::max(o.width, 1)},
                  {"height", std::max(o.height, 1)},
                  {"deviceScaleFactor", 1},
                  {"mobile", false}}});
  }
  if (o.background) {
    const auto& c = *o.background;
    m.push_back({"Emulation.setDefaultBackgroundColorOverride",
                 {{"color", {{"r", c.r}, {"g", c.g}, {"b", c.b}, {"a", c.a / 255.0}}}}});
  }
  m.push_back({"Runtime.runIfWaitingForDebugger", Json::object()});
  return m;
}

}  // namespace

IoTask<WindowStarted> Host::Impl::start_window(std::shared_ptr<WindowState> w, std::filesystem::path dir,
                                         std::function<void()> browser_starting) {
  auto self = shared_from_this();  // the sequence keeps the layer's state alive while it runs
  const WindowOptions& o = w->options;

  // 1. The folder's browser, started when missing; not one that is ending.
  // A browser started for a window that is never shown runs headless.
  {
    std::lock_guard lk(windows_mutex);
    if (closing.contains(dir)) co_return std::unexpected(std::string(kFolderClosing));
  }
  std::optional<std::array<int, 3>> shade;
  if (o.background) shade = std::array<int, 3>{o.background->r, o.background->g, o.background->b};
  const bool never_shown = !o.visible && !o.shown_later;
  // Starting the process is part of the start: on a loaded machine it alone
  // can take longer than a call on a running browser may.
  if (auto running = browsers.find(dir); running == browsers.end() || running->second->devtools.ended()) {
    browser_starting();
  }
  const std::string first_page = o.first_page_html.empty() ? blank_app_page(o.title, shade) : o.first_page_html;
  auto found = browser_for(dir, o.browser_args, headless || never_shown, StartPage{o.title, first_page, o.width, o.height});
  if (!found) co_return std::unexpected(found.error());
  const std::shared_ptr<Browser> b = *found;
  if (b->starting) browser_starting();
  w->browser = b;
  w->muted = b->muted;
  DevTools& devtools = b->devtools;

  // 2. The window: the one the browser started with, a pop-up from a page of
  // ours, or (headless, or no page to open it from) a new target; each stays
  // paused before it runs anything of its own.
  const bool take_launch = !b->headless && !b->launch_taken && (b->launch_pending || b->launch_page);
  std::shared_ptr<WindowState> opener;
  if (!b->headless && !take_launch) opener = opener_for(b);
  enum class Kind { launched, popup, target } kind = Kind::target;
  std::string launched_session;
  if (take_launch) {
    kind = Kind::launched;
    b->launch_taken = true;
    auto wait = launch_window(b);
    auto [target, session] = co_await std::move(wait);
    if (session.empty()) co_return std::unexpected(std::string(kBrowserEnded));
    w->target_id = std::move(target);
    launched_session = std::move(session);
  } else if (opener) {
    kind = Kind::popup;
    auto open = popup_window(b, opener, o.width, o.height, window_start_url(o));
    auto [target, session] = co_await std::move(open);
    if (session.empty()) co_return std::unexpected(std::string(kBrowserEnded));
    w->target_id = std::move(target);
    launched_session = std::move(session);
    // A pop-up is on screen as soon as it exists; one that is to stay hidden
    // goes at once, before its set-up, and its opener stays in front.
    if (!o.visible) {
      auto find = devtools.call("Browser.getWindowForTarget", {{"targetId", w->target_id}});
      auto found_window = co_await std::move(find);
      if (found_window) {
        devtools.send("Browser.setWindowBounds", {{"windowId", found_window->value("windowId", 0)},
                                                  {"bounds", {{"windowState", "minimized"}}}});
      }
      if (opener->visible) devtools.send("Target.activateTarget", {{"targetId", opener->target_id}});
    }
  } else {
    ++b->creating;
    auto create = devtools.call("Target.createTarget", target_params(o));
    auto created = co_await std::move(create);
    --b->creating;
    if (!created) {
      release_unclaimed(*b);
      b->starting = false;
      co_return std::unexpected(created.error());
    }
    w->target_id = json_text_or_empty(created->value("targetId", Json()));
  }

  // 3. Attach: its flat session; from here on its events reach the window.
  if (kind == Kind::target) {
    auto attach = attachment(*this, b, w->target_id);
    w->session_id = co_await std::move(attach);
  } else {
    w->session_id = std::move(launched_session);
  }
  if (w->session_id.empty()) co_return std::unexpected(std::string(kBrowserEnded));
  std::weak_ptr<Impl> weak_self = self;
  std::weak_ptr<WindowState> weak_w = w;
  devtools.add_session(w->session_id, w->target_id,
                       {[weak_self, weak_w](const std::string& method, const Json& params, std::string_view message) {
                          auto host = weak_self.lock();
                          auto window = weak_w.lock();
                          if (host && window) host->window_event(window, method, params, message);
                        },
                        [weak_self, weak_w] {
                          auto host = weak_self.lock();
                          auto window = weak_w.lock();
                          if (host && window) host->window_gone(window);
                        }});

  if (options.on_creation_step) options.on_creation_step(w->label, CreationStep::attached);

  // 4-7, sent in this order in one go (a session handles its commands in
  // order): the domains the window reports from; the init scripts and the
  // binding, before the first document; Fetch for application pages and the
  // navigation filter; the inner size and background; then the page may
  // run. Some answers come only once the page runs (a pop-up opened on an
  // address has no page before its navigation goes on), so none is awaited
  // before the last is sent.
  std::vector<DevTools::Method> setup = domains();
  auto scripts = scripts_and_bindings(o);
  setup.insert(setup.end(), scripts.begin(), scripts.end());
  auto intercept = fetch(app_origin());
  setup.insert(setup.end(), intercept.begin(), intercept.end());
  auto appearance = appearance_and_resume(o, b->headless || kind == Kind::target);
  setup.insert(setup.end(), appearance.begin(), appearance.end());
  auto configure = devtools.call_all(std::move(setup), w->session_id);
  if (options.on_creation_step) {
    // Runs after the sequence has sent its set-up and waits: before any answer is read.
    io.post([self, label = w->label] { self->options.on_creation_step(label, CreationStep::set_up_sent); });
  }
  auto configured = co_await std::move(configure);
  if (!configured) co_return discard(w, configured.error());

  // 8. The real window: the started one gets its size (already its own unless
  // Chromium's settings could not be read); a hidden one is minimised, and
  // the window it was opened from stays in front.
  if (!b->headless && kind != Kind::popup) {
    auto find = devtools.call("Browser.getWindowForTarget", {{"targetId", w->target_id}});
    auto found_window = co_await std::move(find);
    if (found_window) {
      const int window_id = found_window->value("windowId", 0);
      if (kind == Kind::launched) {
        devtools.send("Browser.setWindowBounds",
                      {{"windowId", window_id},
                       {"bounds", {{"width", std::max(o.width, 1)}, {"height", std::max(o.height, 1)}}}});
      }
      if (!o.visible) {
        devtools.send("Browser.setWindowBounds", {{"windowId", window_id}, {"bounds", {{"windowState", "minimized"}}}});
        if (opener && opener->visible) devtools.send("Target.activateTarget", {{"targetId", opener->target_id}});
      }
    }
  }

  // 9. Navigate. Its result is reported as a navigation of the window. A
  // window its browser started on its own first page stays there.
  const std::string url = o.app_page ? app_origin() + "/" + *o.app_page : o.url;
  if (url == "about:blank" || (kind == Kind::launched && !o.first_page_html.empty())) {
    first_document(w);
  } else {
    devtools.send("Page.navigate", {{"url", url}}, w->session_id);
  }
  co_return WindowStarted{};
}

std::unexpected<std::string> Host::Impl::discard(const std::shared_ptr<WindowState>& w, std::string error) {
  w->gone = true;
  if (auto b = w->browser.lock()) {
    if (!w->session_id.empty()) b->devtools.remove_session(w->session_id);
    if (!w->target_id.empty()) b->devtools.send("Target.closeTarget", {{"targetId", w->target_id}});
    if (!w->first_document_seen) b->starting = false;
  }
  return std::unexpected(std::move(error));
}

// 10. Report: the window is found by its label only once it is ready.
std::expected<Window, std::string> Host::create_window(WindowOptions options) {
  auto impl = impl_;
  if (impl->io.on_thread()) return std::unexpected(std::string("window call made on the window-layer thread"));
  auto state = std::make_shared<WindowState>();
  state->host = impl;
  state->label = options.label;
  {
    std::lock_guard lk(impl->windows_mutex);
    if (impl->shut) return std::unexpected(std::string("the window layer has shut down"));
    if (impl->windows.contains(options.label) || impl->reserved.contains(options.label)) {
      return std::unexpected("a window labelled \"" + options.label + "\" already exists");
    }
    impl->reserved.emplace(options.label, state);
  }
  auto release = [&](std::string error) -> std::expected<Window, std::string> {
    std::lock_guard lk(impl->windows_mutex);
    impl->reserved.erase(state->label);
    state->gone = true;
    return std::unexpected(std::move(error));
  };
  std::filesystem::path dir = options.data_dir.empty() ? impl->options.default_data_dir : options.data_dir;
  if (dir.empty()) return release("no browser data folder");
  state->options = std::move(options);

  // A browser that is still starting gets as long as its process lives, up to
  // the start limit; a running one answers within the call limit. A folder
  // whose browser is being closed (two browsers cannot share a folder) is
  // waited for, and the start tried again once it has ended.
  PipeIo::Answer<std::monostate> created = std::unexpected(std::string(kFolderClosing));
  for (int attempt = 0; attempt < 3 && !created && created.error() == kFolderClosing; ++attempt) {
    {
      std::unique_lock lk(impl->windows_mutex);
      const auto limit = impl->options.close_grace + impl->options.call_timeout;
      if (!impl->closing_done.wait_for(lk, limit, [&] { return !impl->closing.contains(dir); })) break;
    }
    created = impl->io.call<std::monostate>(
        [impl, state, dir](const std::shared_ptr<Handoff<PipeIo::Answer<std::monostate>>>& handoff, auto done) {
          auto raise = [handoff, limit = impl->options.start_timeout] { handoff->raise_limit(limit); };
          auto steps = impl->start_window(state, dir, raise);
          std::move(steps).start([done](WindowStarted r) {
            if (!r) return done(std::unexpected(r.error()));
            done(std::monostate{});
          });
        },
        impl->options.call_timeout,
        // Given up on before it was ready: nobody will use it.
        [weak = std::weak_ptr<Host::Impl>(impl), state](PipeIo::Answer<std::monostate> r) {
          auto host = weak.lock();
          if (r && host) (void)host->discard(state, {});
        });
  }
  // Its user closed it while it was being created: it is handed out all the
  // same, already gone, and its close is reported as at any later moment.
  auto closed_by_user = [&] {
    std::lock_guard lk(impl->windows_mutex);
    if (!state->closed_itself || impl->shut_down) return false;
    impl->reserved.erase(state->label);
    state->handed_out = true;
    return true;
  };
  auto hand_out_closed = [&] {
    impl->report_end(state, false, false);
    return Window(state);
  };
  if (!created) {
    if (closed_by_user()) return hand_out_closed();
    // Two copies started together: ours found no lock, then handed over and ended.
    if (created.error() == kBrowserEnded) {
      std::vector<ProcessId> ours;
      {
        std::lock_guard lk(impl->windows_mutex);
        ours = impl->pids;
      }
      if (auto used = folder_in_use(dir, ours)) return release(impl->folder_in_use_text(*used));
      return release(impl->browser_ended_text());
    }
    return release(created.error());
  }

  state->visible = state->options.visible;
  bool closed;
  {
    std::lock_guard lk(impl->windows_mutex);
    impl->reserved.erase(state->label);
    closed = state->gone;
    if (closed && (!state->closed_itself || impl->shut_down)) {
      return std::unexpected(std::string("the window closed while it was being created"));
    }
    state->handed_out = true;
    if (!closed) impl->windows.emplace(state->label, state);
  }
  if (closed) return hand_out_closed();
  // The browser frames every window and lets it be resized; one asked for
  // without either has them taken off where its window can be reached.
  fix_browser_frame(state);
  return Window(state);
}

}  // namespace velmora::platform::webview
