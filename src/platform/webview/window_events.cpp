// What a window means on top of its DevTools session: application pages served
// through Fetch, the navigation filter, new windows refused, page→native calls,
// navigation results, and the end of a window. All of it runs on the I/O
// thread; what reaches the program's handlers goes through the event loop,
// except the navigation filter and the new-window handler, which decide here.
#include <algorithm>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "platform/webview/browser_launch.hpp"
#include "platform/webview/ipc_script.hpp"
#include "platform/webview/layer.hpp"

namespace velmora::platform::webview {

namespace {

// The start page of a pop-up: the title of its query ("title=..."), nothing
// else (its background is the window's, set through DevTools).
std::string window_start_page(const std::string& query) {
  std::string title;
  std::size_t at = 0;
  while (at <= query.size()) {
    const auto end = std::min(query.find('&', at), query.size());
    const std::string pair = query.substr(at, end - at);
    const auto eq = pair.find('=');
    const std::string key = pair.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
    if (key == "title") title = percent_decode(value).value_or(std::string());
    at = end + 1;
  }
  return "<!doctype html><meta charset=\"utf-8\">" + html_title_element(title);
}

std::string url_scheme(const std::string& url) {
  const auto colon = url.find(':');
  if (colon == std::string::npos) return {};
  return url.substr(0, colon);
}

}  // namespace

std::string Host::Impl::window_start_url(const WindowOptions& o) const {
  std::string url = app_origin() + kWindowStartPath + "?title=";
  append_percent_encoded(url, o.title, [](unsigned char c) {
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
  });
  return url;
}

bool Host::Impl::is_app_url(const std::string& url) const {
  const std::string prefix = app_origin() + "/";
  return url.compare(0, prefix.size(), prefix) == 0;
}

void Host::Impl::browser_event(const std::shared_ptr<Browser>& b, const std::string& method, const Json& params) {
  if (method == "Target.attachedToTarget") {
    attached(b, params);
  } else if (method == "Target.targetDestroyed" || method == "Target.detachedFromTarget") {
    b->unclaimed.erase(json_text_member(params, "targetId"));
  }
}

// Every new top-level target arrives here paused before it runs anything.
void Host::Impl::attached(const std::shared_ptr<Browser>& b, const Json& params) {
  const std::string sid = json_text_member(params, "sessionId");
  const Json info = params.value("targetInfo", Json::object());
  const std::string target = json_text_member(info, "targetId");
  const bool waiting = json_bool_or_false(params.value("waitingForDebugger", Json()));
  if (json_text_member(info, "type") != "page") {
    if (waiting) b->devtools.send("Runtime.runIfWaitingForDebugger", Json::object(), sid);
    b->devtools.send("Target.detachFromTarget", {{"sessionId", sid}});
    return;
  }
  if (auto w = b->attach_waiters.find(target); w != b->attach_waiters.end()) {
    auto claim = std::move(w->second);
    b->attach_waiters.erase(w);
    claim(sid);
    return;
  }
  const std::string opener = json_text_member(info, "openerId");
  if (auto p = b->popup_waiters.find(opener); !opener.empty() && p != b->popup_waiters.end()) {
    auto claim = std::move(p->second.front());
    p->second.pop_front();
    if (p->second.empty()) b->popup_waiters.erase(p);
    claim(target, sid);
    return;
  }
  const bool has_opener = !opener.empty() || !json_text_member(info, "openerFrameId").empty();
  if (!has_opener && b->launch_pending) {
    b->launch_pending = false;
    if (b->launch_waiter) {
      auto claim = std::move(b->launch_waiter);
      b->launch_waiter = nullptr;
      claim(target, sid);
    } else {
      b->launch_page.emplace(target, sid);
    }
    return;
  }
  if (!has_opener && b->creating > 0) {
    b->unclaimed[target] = sid;
    return;
  }
  refuse_new_window(b, target, sid, waiting);
}

// A window the page opened. Its first request may already be under way
// (Chromium starts it with the window), but it never runs script: script is
// switched off and a filter that never answers holds every further request
// before the target is let go and closed. Closing it while it is still paused
// would hang an opener that shares its renderer. The page's own commands are
// handled in order, so script is off before it resumes; the filter is set up
// in the browser and must have answered.
void Host::Impl::refuse_new_window(const std::shared_ptr<Browser>& b, const std::string& target,
                                   const std::string& sid, bool waiting) {
  auto release = [weak = std::weak_ptr<Browser>(b), target, sid, waiting](DevTools::Reply) {
    auto browser = weak.lock();
    if (!browser) return;
    browser->devtools.send("Emulation.setScriptExecutionDisabled", {{"value", true}}, sid);
    if (waiting) browser->devtools.send("Runtime.runIfWaitingForDebugger", Json::object(), sid);
    browser->devtools.send("Target.closeTarget", {{"targetId", target}});
  };
  b->devtools.send("Fetch.enable", {{"patterns", Json::array({{{"urlPattern", "*"}, {"requestStage", "Request"}}})}},
                   sid, release);
}

void Host::Impl::release_unclaimed(Browser& b) {
  if (b.creating > 0) return;
  auto left = std::move(b.unclaimed);
  b.unclaimed.clear();
  for (auto& [target, sid] : left) b.devtools.send("Target.closeTarget", {{"targetId", target}});
}

void Host::Impl::serve_asset(Browser& b, const std::string& session, const std::string& request_id,
                             const std::string& url) {
  std::string path = url.substr(app_origin().size());
  const auto query_at = path.find('?');
  const std::string query = query_at == std::string::npos ? std::string() : path.substr(query_at + 1);
  path = path.substr(0, path.find_first_of("?#"));
  std::optional<Asset> asset;
  if (path == kWindowStartPath) {
    asset = Asset{"text/html; charset=utf-8", window_start_page(query)};
  } else if (options.assets) {
    asset = options.assets(path);
  }
  Json headers = Json::array();
  auto header = [&](const char* name, const std::string& value) {
    headers.push_back({{"name", name}, {"value", value}});
  };
  header("Cache-Control", "no-store");
  header("X-Content-Type-Options", "nosniff");
  if (!asset) {
    header("Content-Type", "text/plain; charset=utf-8");
    b.devtools.send("Fetch.fulfillRequest",
                    {{"requestId", request_id}, {"responseCode", 404}, {"responseHeaders", headers},
                     {"body", base64_encode("Not found")}},
                    session);
    return;
  }
  header("Content-Type", asset->content_type);
  header("Content-Security-Policy", options.content_security_policy);
  b.devtools.send("Fetch.fulfillRequest",
                  {{"requestId", request_id}, {"responseCode", 200}, {"responseHeaders", headers},
                   {"body", base64_encode(asset->body)}},
                  session);
}

// Every request of the window stops here: the filter decides top-level
// documents, application pages are answered from the asset source.
void Host::Impl::request_paused(Browser& b, const std::shared_ptr<WindowState>& w, const Json& params) {
  const std::string& sid = w->session_id;
  const std::string request_id = json_text_member(params, "requestId");
  const std::string url = json_text_member(params.value("request", Json::object()), "url");
  const bool document = json_text_member(params, "resourceType") == "Document";
  const bool top = json_text_member(params, "frameId") == w->target_id;
  // The layer's own start page of a pop-up is no navigation of the page's.
  const bool start_page = url.starts_with(app_origin() + kWindowStartPath);
  if (document && top && !start_page && w->options.on_navigation && !w->options.on_navigation(url)) {
    b.devtools.send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Aborted"}}, sid);
    return;
  }
  if (is_app_url(url)) {
    serve_asset(b, sid, request_id, url);
  } else {
    b.devtools.send("Fetch.continueRequest", {{"requestId", request_id}}, sid);
  }
}

// A page→native call through the binding; answered by evaluating the
// script's settle function in the page.
void Host::Impl::binding_called(const std::shared_ptr<WindowState>& w, const Json& params) {
  if (json_text_member(params, "name") != kIpcBinding) return;
  if (params.value("executionContextId", -2) != w->main_context) return;  // frames and stale pages
  auto parsed = parse_json_bounded(json_text_member(params, "payload"));
  if (!parsed) return;
  Json call = std::move(*parsed);
  if (!call.is_object() || !call.contains("id") || !call["id"].is_number_integer()) return;
  const auto id = call["id"].get<std::int64_t>();
  Invoke invoke;
  invoke.command = json_text_member(call, "command");
  invoke.args = call.value("args", Json());
  invoke.origin = w->main_origin;
  invoke.reply = InvokeReply([weak = std::weak_ptr<WindowState>(w), id](bool ok, const Json& value) {
    auto s = weak.lock();
    if (!s) return;
    Window(s).eval("window.__velmoraIpcSettle && window.__velmoraIpcSettle(" + std::to_string(id) + "," +
                   (ok ? "true" : "false") + "," + dump_json(value) + ")");
  });
  loop->post([w, invoke = std::move(invoke)]() mutable {
    Window handle(w);
    if (w->options.on_invoke) {
      w->options.on_invoke(handle, invoke);
    } else {
      invoke.reply.reject("no command handler");
    }
  });
}

void Host::Impl::window_event(const std::shared_ptr<WindowState>& w, const std::string& method, const Json& params,
                              std::string_view message) {
  auto b = w->browser.lock();
  if (!b) return;
  if (w->options.on_devtools_message) {
    const auto& wanted = w->options.devtools_messages;
    if (std::find(wanted.begin(), wanted.end(), method) != wanted.end()) {
      loop->post([w, method, text = std::string(message)] {
        Window handle(w);
        w->options.on_devtools_message(handle, method, text);
      });
    }
  }
  if (method == "Fetch.requestPaused") return request_paused(*b, w, params);
  if (method == "Page.frameRequestedNavigation") {
    // Addresses without a request (mailto:, about:, data:...) never reach
    // the request filter; they are decided here.
    const std::string url = json_text_member(params, "url");
    const std::string scheme = url_scheme(url);
    const bool top = json_text_member(params, "frameId") == w->target_id;
    const bool here = json_text_member(params, "disposition") == "currentTab";
    if (top && here && scheme != "http" && scheme != "https" && w->options.on_navigation &&
        !w->options.on_navigation(url)) {
      b->devtools.send("Page.stopLoading", Json::object(), w->session_id);
    }
    return;
  }
  if (method == "Page.windowOpen") {
    // A window the layer itself is opening from this page is no request of the page's.
    const std::string url = json_text_member(params, "url");
    const bool ours = b->popup_waiters.contains(w->target_id) && url.starts_with(app_origin() + kWindowStartPath);
    if (!ours && w->options.on_new_window) w->options.on_new_window(json_text_member(params, "url"));
    return;
  }
  if (method == "Runtime.bindingCalled") return binding_called(w, params);
  if (method == "Page.javascriptDialogOpening" && json_text_member(params, "type") == "beforeunload") {
    return confirm_close(w);
  }
  if (method == "Runtime.executionContextCreated") {
    const Json ctx = params.value("context", Json::object());
    const Json aux = ctx.value("auxData", Json::object());
    if (json_text_member(aux, "frameId") == w->target_id && json_bool_or_false(aux.value("isDefault", Json()))) {
      w->main_context = ctx.value("id", -1);
      w->main_origin = json_text_member(ctx, "origin");
    }
  } else if (method == "Network.requestWillBeSent") {
    if (json_text_member(params, "type") == "Document" && json_text_member(params, "frameId") == w->target_id) {
      w->main_documents.insert(json_text_member(params, "requestId"));
      w->last_status = 0;
    }
  } else if (method == "Network.responseReceived") {
    if (w->main_documents.contains(json_text_member(params, "requestId"))) {
      w->last_status = params.value("response", Json::object()).value("status", 0);
    }
  } else if (method == "Page.frameNavigated") {
    const Json frame = params.value("frame", Json::object());
    // A pop-up's start page is not its first document: its own page comes next.
    if (json_text_member(frame, "id") == w->target_id && !json_text_member(frame, "url").starts_with(app_origin() + kWindowStartPath)) {
      first_document(w);
    }
  } else if (method == "Network.loadingFailed") {
    if (w->main_documents.erase(json_text_member(params, "requestId")) > 0) {
      first_document(w);
      completed(w, {false, w->last_status, json_text_member(params, "errorText")});
    }
  } else if (method == "Page.loadEventFired") {
    w->main_documents.clear();
    // Chromium asks a page's beforeunload handlers only once the user has
    // used the page; the guard of confirm_user_close needs that from the start.
    if (w->options.confirm_user_close) {
      b->devtools.send("Runtime.evaluate", {{"expression", "void 0"}, {"userGesture", true}}, w->session_id);
    }
    // As WebView2 reports it: an HTTP error page is not a success.
    completed(w, {w->last_status < 400, w->last_status, {}});
  }
  if (w->options.on_devtools_event) {
    loop->post([w, method, params] {
      Window handle(w);
      w->options.on_devtools_event(handle, method, params);
    });
  }
}

// The page's close guard asks whether the window may close: a close the
// program itself makes, or one during shutdown, always may; the user's goes
// to the handler as a close request it can refuse.
void Host::Impl::confirm_close(const std::shared_ptr<WindowState>& w) {
  auto answer = [weak = weak_from_this(), w](bool close) {
    auto self = weak.lock();
    if (!self) return;
    self->io.post([self, w, close] {
      auto b = w->browser.lock();
      if (!b || w->gone) return;
      b->devtools.send("Page.handleJavaScriptDialog", {{"accept", close}}, w->session_id);
    });
  };
  bool ending;
  {
    std::lock_guard lk(windows_mutex);
    ending = shut_down || w->destroy_requested.load();
  }
  if (ending || !w->options.on_event) return answer(true);
  loop->post([w, answer] {
    Window handle(w);
    WindowEvent close{WindowEvent::Kind::close_requested, true};
    w->options.on_event(handle, close);
    answer(!close.prevented());
  });
}

void Host::Impl::first_document(const std::shared_ptr<WindowState>& w) {
  if (w->first_document_seen) return;
  w->first_document_seen = true;
  w->first_document.open();
  auto b = w->browser.lock();
  if (b) b->starting = false;
  auto scripts = std::move(w->deferred_scripts);
  w->deferred_scripts.clear();
  if (!b || w->gone) return;
  for (auto& script : scripts) {
    b->devtools.send("Runtime.evaluate", {{"expression", std::move(script)}, {"silent", true}}, w->session_id);
  }
}

void Host::Impl::run_script(const std::shared_ptr<WindowState>& w, std::string script) {
  auto b = w->browser.lock();
  if (!b || w->gone) return;
  if (!w->first_document_seen) {
    w->deferred_scripts.push_back(std::move(script));
    return;
  }
  b->devtools.send("Runtime.evaluate", {{"expression", std::move(script)}, {"silent", true}}, w->session_id);
}

void Host::Impl::completed(const std::shared_ptr<WindowState>& w, NavigationCompleted nav) {
  if (!w->options.on_navigation_completed) return;
  loop->post([w, nav] {
    Window handle(w);
    w->options.on_navigation_completed(handle, nav);
  });
}

// The window has ended (its target went, or its browser). A close the program
// asked for with destroy() reports only its destruction, and so does the end
// of the browser itself (marked browser_ended); any other was the user's and
// is reported as a close request that can no longer be refused. Windows that
// end with the layer's shutdown say nothing; one that ends before its
// creation returned is reported by the creation.
void Host::Impl::window_gone(const std::shared_ptr<WindowState>& w) {
  const bool requested = w->destroy_requested.load();
  // browser_gone ends the DevTools connection before the sessions go, and
  // Chromium reports a page's close before it ends with its last window.
  auto browser = w->browser.lock();
  const bool browser_ended = !browser || browser->devtools.ended();
  bool silent;
  {
    // With the registry: a creation that ends meanwhile sees both at once.
    std::lock_guard lk(windows_mutex);
    if (w->gone.exchange(true)) return;
    if (!requested && !browser_ended) w->closed_itself = true;
    auto it = windows.find(w->label);
    if (it != windows.end() && it->second == w) windows.erase(it);
    silent = shut_down || !w->handed_out;
  }
  first_document(w);
  if (!silent) report_end(w, requested, browser_ended);
}

void Host::Impl::report_end(const std::shared_ptr<WindowState>& w, bool requested, bool browser_ended) {
  loop->post([weak = weak_from_this(), w, requested, browser_ended] {
    Window handle(w);
    if (w->options.on_event) {
      if (!requested && !browser_ended) {
        WindowEvent close{WindowEvent::Kind::close_requested, false};
        w->options.on_event(handle, close);
      }
      WindowEvent destroyed{WindowEvent::Kind::destroyed, false};
      destroyed.browser_ended = browser_ended && !requested;
      w->options.on_event(handle, destroyed);
    }
    auto self = weak.lock();
    if (!self || !self->options.exit_when_last_window_closes) return;
    bool none_left;
    {
      std::lock_guard lk(self->windows_mutex);
      none_left = self->windows.empty();
    }
    if (none_left) self->loop->request_exit_without_code();
  });
}

void Host::Impl::browser_gone(const std::shared_ptr<Browser>& b) {
  b->starting = false;
  // Sessions end first: every window of this browser is gone.
  b->devtools.end();
  auto waiters = std::move(b->attach_waiters);
  b->attach_waiters.clear();
  for (auto& [target, claim] : waiters) claim({});
  auto popups = std::move(b->popup_waiters);
  b->popup_waiters.clear();
  for (auto& [opener, claims] : popups) {
    for (auto& claim : claims) claim({}, {});
  }
  b->launch_pending = false;
  if (auto claim = std::move(b->launch_waiter)) {
    b->launch_waiter = nullptr;
    claim({}, {});
  }
}

}  // namespace velmora::platform::webview
