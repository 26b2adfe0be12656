// A stand-in for a Chromium browser driven over --remote-debugging-pipe, for
// the window layer's tests where no real browser can run (Windows under wine).
// It reads NUL-framed DevTools messages on descriptor 3 and answers on 4 with
// the targets, sessions, navigations and events a Chromium would send for the
// calls the layer makes. It runs no page: what a page would do comes from a
// scenario file.
//
//   --standin-script=<file>  the scenario (JSON, all members optional):
//     "crash_on": method     end at once, unanswered, when it arrives
//     "stall_on": method     from it on, read everything and answer nothing
//     "garbage_on": method   write bytes that are no JSON before its answer
//     "silent": [method]     never answer these
//     "attach_first": bool   a created target attaches before the answer
//     "close_on": {"method": m, "contains": text}  the first page that gets
//       m (with `contains` in its params, when given) is closed at once, as
//       its user closes its window: detached and destroyed, the call left
//       unanswered as Chromium leaves what a closed page had pending; a
//       browser started on a window of its own (--app, not headless) then
//       ends with its last window, as Chromium does
//     "evaluate": [{"contains": text, "value": json | "exception": text}]
//     "status": [{"contains": text, "status": n | "error": "net::..."}]
//     "after_load": [{"contains": text, "events": [{"method", "params"}]}]
//       sent on the page's session once its document has loaded; a string
//       "$target", "$session" or "$context" in params is that value; an
//       event {"open_window": url} is the page opening a window; "$ws_origin"
//       within a string is the page's origin as ws://host:port.
//     "after_load" rules may also hold "rpc": [[command, args]...]: what the
//       page's bridge script would call, POSTed in order to the page's origin
//       with the session token of the script the program installed.
//     "windows": bool        (Windows) a real top-level window per page, on a
//       thread of its own as a browser's interface thread: titled with the
//       page's address until the page sets document.title ("document.title =
//       <JSON string>" in an evaluated expression; its answer is the old
//       title); a close sent to it (WM_CLOSE) is the page's close guard asking
//       the program (a beforeunload dialog), whose accepting answer closes it;
//       Browser.setWindowBounds gives it the width and height asked for.
//   --standin-log=<file>     every message received, one per line, after a
//                            first line with the command line as a JSON array;
//                            each rpc as {"rpc": command, "status": n, "body": text}
// VELMORA_STANDIN_SCRIPT and VELMORA_STANDIN_LOG stand for the two when the
// program that starts the browser chooses its arguments itself.
//
// On Windows it holds <--user-data-dir>\lockfile as Edge does.
//
// Started without --remote-debugging-pipe it stands in for an installer: it
// writes its arguments, one a line, and what its standard handles are to the
// file named by VELMORA_STANDIN_RECORD (and, when VELMORA_STANDIN_COMMAND_LINE
// names a file, its whole command line as the system handed it over there).
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
#include <io.h>
#else
#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

#if defined(_WIN32)
long read_pipe(char* buf, unsigned n) { return ::_read(3, buf, n); }
long write_pipe(const char* buf, unsigned n) { return ::_write(4, buf, n); }
long long own_pid() { return static_cast<long long>(::GetCurrentProcessId()); }
#else
long read_pipe(char* buf, unsigned n) { return ::read(3, buf, n); }
long write_pipe(const char* buf, unsigned n) { return ::write(4, buf, n); }
long long own_pid() { return static_cast<long long>(::getpid()); }
#endif

// A 1x1 transparent PNG, base64.
constexpr const char* kPixel =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// A UTF-8 path as the system's (wide on Windows).
std::filesystem::path path_of(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string value_of(const std::vector<std::string>& args, std::string_view name) {
  for (const auto& a : args) {
    if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=') {
      return a.substr(name.size() + 1);
    }
  }
  return {};
}

bool has(const std::vector<std::string>& args, std::string_view name) {
  for (const auto& a : args) {
    if (a == name) return true;
  }
  return false;
}

std::string origin_of(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return "null";
  const auto path = url.find('/', scheme + 3);
  return url.substr(0, path);
}

// Chromium's URL patterns: '*' any run of characters.
bool glob(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (glob(pattern.substr(1), text.substr(i))) return true;
    }
    return false;
  }
  return !text.empty() && pattern[0] == text[0] && glob(pattern.substr(1), text.substr(1));
}

// One HTTP/1.1 POST to a loopback origin ("http://127.0.0.1:port"), as a
// page's fetch would send it; the status and body of the answer.
std::pair<int, std::string> post(const std::string& origin, const std::string& path,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 const std::string& body) {
  const auto colon = origin.rfind(':');
  const auto host = origin.substr(7, colon - 7);
  const int port = std::atoi(origin.c_str() + colon + 1);
#if defined(_WIN32)
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
  using Socket = SOCKET;
  auto close_socket = [](Socket s) { ::closesocket(s); };
  const Socket bad = INVALID_SOCKET;
#else
  using Socket = int;
  auto close_socket = [](Socket s) { ::close(s); };
  const Socket bad = -1;
#endif
  Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == bad) return {0, "socket"};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<unsigned short>(port));
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close_socket(s);
    return {0, "connect"};
  }
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: " + origin.substr(7) + "\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  for (std::size_t done = 0; done < request.size();) {
    const auto n = ::send(s, request.data() + done, static_cast<int>(request.size() - done), 0);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[4096];
  for (;;) {
    const auto n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  close_socket(s);
  const int status = answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
  const auto head_end = answer.find("\r\n\r\n");
  return {status, head_end == std::string::npos ? std::string() : answer.substr(head_end + 4)};
}

struct Target {
  std::string id;
  std::string session;
  std::string url = "about:blank";
  std::string opener;
  int context = 0;  // of the current document; 0: none yet
  Json patterns = Json::array();
  std::string token;  // of the bridge script the program installed
  std::string title;
};

#if defined(_WIN32)
std::wstring wide(const std::string& utf8) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The pages' windows and the thread that owns them. The reading thread asks
// for them through a message-only window of that thread.
class PageWindows {
 public:
  explicit PageWindows(std::function<void(const std::string& session)> on_close) : on_close_(std::move(on_close)) {
    HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread([this, ready] { run(ready); }).detach();  // ends with the process
    ::WaitForSingleObject(ready, INFINITE);
    ::CloseHandle(ready);
  }

  void open(const std::string& session, const std::string& title) {
    if (controller_ == nullptr) return;
    auto* w = reinterpret_cast<HWND>(::SendMessageW(controller_, kOpen, 0, reinterpret_cast<LPARAM>(&session)));
    if (w != nullptr) {
      windows_[session] = w;
      retitle(session, title);
    }
  }
  void retitle(const std::string& session, const std::string& title) {
    if (auto it = windows_.find(session); it != windows_.end()) ::SetWindowTextW(it->second, wide(title).c_str());
  }
  void resize(const std::string& session, int width, int height) {
    if (auto it = windows_.find(session); it != windows_.end()) {
      ::SetWindowPos(it->second, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
  }
  void close(const std::string& session) {
    auto it = windows_.find(session);
    if (it == windows_.end()) return;
    ::SendMessageW(controller_, kClose, reinterpret_cast<WPARAM>(it->second), 0);
    windows_.erase(it);
  }

 private:
  static constexpr UINT kOpen = WM_APP + 1;
  static constexpr UINT kClose = WM_APP + 2;

  static LRESULT CALLBACK controller_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<PageWindows*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == kOpen && self != nullptr) {
      HWND page = ::CreateWindowExW(0, L"VelmoraStandinPage", L"", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 640,
                                    480, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
      if (page != nullptr) {
        self->sessions_[page] = *reinterpret_cast<const std::string*>(lparam);
        ::SetWindowLongPtrW(page, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
      }
      return reinterpret_cast<LRESULT>(page);
    }
    if (message == kClose && self != nullptr) {
      self->sessions_.erase(reinterpret_cast<HWND>(wparam));
      ::DestroyWindow(reinterpret_cast<HWND>(wparam));
      return 0;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
  }
  static LRESULT CALLBACK page_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<PageWindows*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_CLOSE) {
      // The page guards its close: the program decides.
      if (self != nullptr) {
        if (auto it = self->sessions_.find(window); it != self->sessions_.end()) self->on_close_(it->second);
      }
      return 0;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
  }

  void run(HANDLE ready) {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSW page{};
    page.lpfnWndProc = page_proc;
    page.hInstance = instance;
    page.lpszClassName = L"VelmoraStandinPage";
    ::RegisterClassW(&page);
    WNDCLASSW control{};
    control.lpfnWndProc = controller_proc;
    control.hInstance = instance;
    control.lpszClassName = L"VelmoraStandinControl";
    ::RegisterClassW(&control);
    HWND controller = ::CreateWindowExW(0, control.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        instance, nullptr);
    if (controller != nullptr) ::SetWindowLongPtrW(controller, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    controller_ = controller;
    ::SetEvent(ready);
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }

  std::function<void(const std::string& session)> on_close_;
  HWND controller_ = nullptr;
  std::map<std::string, HWND> windows_;       // the reading thread's
  std::map<HWND, std::string> sessions_;      // the window thread's
};
#endif

struct Pending {
  std::string target;
  std::string url;
  std::string network_id;
};

class Browser {
 public:
  Browser(std::vector<std::string> args, Json scenario, std::string log)
      : args_(std::move(args)), scenario_(std::move(scenario)), log_path_(std::move(log)) {
    if (!log_path_.empty()) append_log(Json(args_).dump());
#if defined(_WIN32)
    if (scenario_.value("windows", false)) {
      windows_ = std::make_unique<PageWindows>([this](const std::string& session) {
        event("Page.javascriptDialogOpening",
              {{"url", ""}, {"message", ""}, {"type", "beforeunload"}, {"hasBrowserHandler", true}}, session);
      });
    }
#endif
    const std::string app = value_of(args_, "--app");
    if (!app.empty() && !has(args_, "--headless")) {
      Target& t = add_target();
      t.url = app;
      launch_ = t.id;
      app_window_ = true;
    }
  }

  int run() {
    std::string in;
    char buf[65536];
    for (;;) {
      const long n = read_pipe(buf, sizeof buf);
      if (n <= 0) return 0;  // the program closed its end
      in.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (;;) {
        const auto nul = in.find('\0', start);
        if (nul == std::string::npos) break;
        handle(in.substr(start, nul - start));
        start = nul + 1;
      }
      in.erase(0, start);
    }
  }

 private:
  void append_log(const std::string& line) {
    std::ofstream out(path_of(log_path_), std::ios::app | std::ios::binary);
    out << line << '\n';
  }

  void send(const Json& message) {
    std::lock_guard lk(send_mutex_);  // a page's window thread sends too
    std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    text.push_back('\0');
    std::size_t done = 0;
    while (done < text.size()) {
      const long n = write_pipe(text.data() + done, static_cast<unsigned>(text.size() - done));
      if (n <= 0) std::_Exit(0);  // the program has gone
      done += static_cast<std::size_t>(n);
    }
  }
  void reply(const Json& id, const Json& result, const std::string& session) {
    Json m = {{"id", id}, {"result", result}};
    if (!session.empty()) m["sessionId"] = session;
    send(m);
  }
  void error(const Json& id, const std::string& text, const std::string& session) {
    Json m = {{"id", id}, {"error", {{"code", -32000}, {"message", text}}}};
    if (!session.empty()) m["sessionId"] = session;
    send(m);
  }
  void event(const std::string& method, const Json& params, const std::string& session = {}) {
    Json m = {{"method", method}, {"params", params}};
    if (!session.empty()) m["sessionId"] = session;
    send(m);
  }

  bool closes_on(const std::string& method, const Json& params) const {
    auto rule = scenario_.find("close_on");
    if (closed_ || rule == scenario_.end() || !rule->is_object() || rule->value("method", "") != method) return false;
    return params.dump().find(rule->value("contains", "")) != std::string::npos;
  }

  bool named(const char* key, const std::string& method) const {
    auto it = scenario_.find(key);
    return it != scenario_.end() && it->is_string() && *it == method;
  }

  void handle(const std::string& text) {
    if (!log_path_.empty()) append_log(text);
    if (stalled_) return;
    const Json m = Json::parse(text, nullptr, false);
    if (!m.is_object()) return;
    const std::string method = m.value("method", "");
    const Json id = m.value("id", Json());
    const std::string session = m.value("sessionId", "");
    const Json params = m.value("params", Json::object());
    if (named("crash_on", method)) std::_Exit(3);
    if (!session.empty() && closes_on(method, params)) {
      if (Target* t = by_session(session)) {
        closed_ = true;
        close_target(t->id);
        if (app_window_ && targets_.empty()) std::exit(0);
        return;
      }
    }
    if (named("stall_on", method)) {
      stalled_ = true;
      return;
    }
    if (auto silent = scenario_.find("silent"); silent != scenario_.end() && silent->is_array()) {
      for (const auto& s : *silent) {
        if (s == method) return;
      }
    }
    if (named("garbage_on", method)) {
      // A framed message that is no JSON, then one that is JSON but no message.
      std::string raw = "}{\x01 garbage";
      raw.push_back('\0');
      raw += "[1,2]";
      raw.push_back('\0');
      (void)write_pipe(raw.data(), static_cast<unsigned>(raw.size()));
    }
    if (session.empty()) {
      browser_method(id, method, params);
    } else {
      page_method(id, method, params, session);
    }
  }

  Target& add_target() {
    Target t;
    t.id = "T" + std::to_string(++next_);
    t.session = "S" + std::to_string(next_);
    auto& slot = targets_[t.id];
    slot = std::move(t);
    return slot;
  }

  Target* by_session(const std::string& session) {
    for (auto& [id, t] : targets_) {
      if (t.session == session) return &t;
    }
    return nullptr;
  }

  void attach(const Target& t) {
    Json info = {{"targetId", t.id}, {"type", "page"}, {"title", ""}, {"url", t.url}, {"attached", true}};
    if (!t.opener.empty()) info["openerId"] = t.opener;
#if defined(_WIN32)
    if (windows_) windows_->open(t.session, t.url);
#endif
    event("Target.attachedToTarget", {{"sessionId", t.session}, {"targetInfo", info}, {"waitingForDebugger", true}});
  }

  void browser_method(const Json& id, const std::string& method, const Json& params) {
    if (method == "Target.setDiscoverTargets" || method == "Target.activateTarget" ||
        method == "Target.detachFromTarget") {
      return reply(id, Json::object(), {});
    }
    if (method == "Browser.setWindowBounds") {
#if defined(_WIN32)
      // The window of target "T<n>" is 1000 + n (Browser.getWindowForTarget).
      const Json bounds = params.value("bounds", Json::object());
      if (windows_ && bounds.contains("width") && bounds.contains("height")) {
        windows_->resize("S" + std::to_string(params.value("windowId", 0) - 1000), bounds.value("width", 0),
                         bounds.value("height", 0));
      }
#endif
      return reply(id, Json::object(), {});
    }
    if (method == "Target.setAutoAttach") {
      reply(id, Json::object(), {});
      if (!launch_.empty()) {
        attach(targets_[launch_]);
        launch_.clear();
      }
      return;
    }
    if (method == "Target.createTarget") {
      Target& t = add_target();
      const bool first = scenario_.value("attach_first", false);
      if (first) attach(t);
      reply(id, {{"targetId", t.id}}, {});
      if (!first) attach(t);
      return;
    }
    if (method == "Target.closeTarget") {
      const std::string target = params.value("targetId", "");
      auto it = targets_.find(target);
      if (it == targets_.end()) return error(id, "No target with given id found", {});
      reply(id, {{"success", true}}, {});
      return close_target(target);
    }
    if (method == "Browser.getWindowForTarget") {
      const std::string target = params.value("targetId", "");
      if (!targets_.contains(target)) return error(id, "No target with given id found", {});
      return reply(id, {{"windowId", 1000 + std::atoi(target.c_str() + 1)},
                        {"bounds", {{"left", 0}, {"top", 0}, {"width", 800}, {"height", 600}}}},
                   {});
    }
    if (method == "SystemInfo.getProcessInfo") {
      return reply(id, {{"processInfo", Json::array({{{"type", "browser"}, {"id", own_pid()}, {"cpuTime", 0}}})}}, {});
    }
    if (method == "Browser.close") {
      reply(id, Json::object(), {});
      std::exit(0);
    }
    error(id, "'" + method + "' wasn't found", {});
  }

  void page_method(const Json& id, const std::string& method, const Json& params, const std::string& session) {
    Target* t = by_session(session);
    if (t == nullptr) return error(id, "Session with given id not found.", session);
    static const char* const kPlain[] = {"Page.enable",
                                         "Network.enable",
                                         "Runtime.runIfWaitingForDebugger",
                                         "Runtime.addBinding",
                                         "Emulation.setDeviceMetricsOverride",
                                         "Emulation.setDefaultBackgroundColorOverride",
                                         "Emulation.setScriptExecutionDisabled",
                                         "Page.stopLoading",
                                         "Page.setLifecycleEventsEnabled",
                                         "Fetch.disable"};
    for (const char* plain : kPlain) {
      if (method == plain) return reply(id, Json::object(), session);
    }
    if (method == "Runtime.enable") {
      reply(id, Json::object(), session);
      if (t->context > 0) context_created(*t);
      return;
    }
    if (method == "Page.addScriptToEvaluateOnNewDocument") {
      // The bridge's session token, for the calls a scenario makes as the page.
      const std::string source = params.value("source", "");
      if (const auto at = source.find("installBridge(\""); at != std::string::npos) {
        const auto start = at + 15;
        t->token = source.substr(start, source.find('"', start) - start);
      }
      return reply(id, {{"identifier", std::to_string(++next_)}}, session);
    }
    if (method == "Fetch.enable") {
      t->patterns = params.value("patterns", Json::array());
      return reply(id, Json::object(), session);
    }
    if (method == "Page.createIsolatedWorld") return reply(id, {{"executionContextId", ++next_}}, session);
    if (method == "Page.captureScreenshot") return reply(id, {{"data", kPixel}}, session);
    if (method == "Runtime.evaluate") return evaluate(id, *t, params.value("expression", ""));
    if (method == "Page.handleJavaScriptDialog") {
      reply(id, Json::object(), session);
      // The close guard's question accepted: the page closes, as its user asked.
      if (params.value("accept", false)) close_target(t->id);
      return;
    }
    if (method == "Page.navigate") {
      const std::string url = params.value("url", "");
      reply(id, {{"frameId", t->id}, {"loaderId", "L" + std::to_string(++next_)}}, session);
      return navigate(t->id, url);
    }
    if (method == "Fetch.continueRequest" || method == "Fetch.failRequest" || method == "Fetch.fulfillRequest") {
      auto it = paused_.find(params.value("requestId", ""));
      if (it == paused_.end()) return error(id, "Invalid InterceptionId.", session);
      Pending p = it->second;
      paused_.erase(it);
      reply(id, Json::object(), session);
      if (method == "Fetch.failRequest") {
        const std::string reason = params.value("errorReason", "Failed");
        return failed(p, reason == "Aborted" ? "net::ERR_ABORTED" : "net::ERR_FAILED");
      }
      if (method == "Fetch.fulfillRequest") return loaded(p, params.value("responseCode", 200));
      return load(p);
    }
    error(id, "'" + method + "' wasn't found", session);
  }

  // By value: the target erased below may own the text.
  void close_target(std::string target) {
    auto it = targets_.find(target);
    if (it == targets_.end()) return;
    const std::string session = it->second.session;
    targets_.erase(it);
#if defined(_WIN32)
    if (windows_) windows_->close(session);
#endif
    event("Target.detachedFromTarget", {{"sessionId", session}, {"targetId", target}});
    event("Target.targetDestroyed", {{"targetId", target}});
  }

  // A window the page opens: reported on its session, then attached with its opener.
  void open_window(const Target& opener, const std::string& url) {
    const std::string opener_id = opener.id;
    event("Page.windowOpen",
          {{"url", url}, {"windowName", "_blank"}, {"windowFeatures", Json::array()}, {"userGesture", true}},
          opener.session);
    Target& popup = add_target();
    popup.opener = opener_id;
    popup.url = url;
    attach(popup);
  }

  void evaluate(const Json& id, Target& t, const std::string& expression) {
    // A title the page is given: "document.title = <title as JSON>".
    if (const auto at = expression.find("document.title = "); at != std::string::npos) {
      const auto from = at + std::string_view("document.title = ").size();
      auto end = from + 1;
      while (end < expression.size() && expression[end] != '"') end += expression[end] == '\\' ? 2 : 1;
      const Json title = Json::parse(expression.substr(from, end + 1 - from), nullptr, false);
      if (title.is_string()) {
        const std::string old = t.title;
        t.title = title.get<std::string>();
#if defined(_WIN32)
        if (windows_) windows_->retitle(t.session, t.title);
#endif
        return reply(id, {{"result", {{"type", "string"}, {"value", old}}}}, t.session);
      }
    }
    // The layer's pop-up: "void window.open(<address as JSON>, '_blank', ...)".
    if (const auto at = expression.find("window.open("); at != std::string::npos) {
      const auto from = at + std::string_view("window.open(").size();
      const auto to = expression.find(", '_blank'", from);
      const Json url = to == std::string::npos ? Json() : Json::parse(expression.substr(from, to - from), nullptr, false);
      if (url.is_string()) {
        reply(id, {{"result", {{"type", "undefined"}}}}, t.session);
        return open_window(t, url.get<std::string>());
      }
    }
    if (auto rules = scenario_.find("evaluate"); rules != scenario_.end() && rules->is_array()) {
      for (const auto& rule : *rules) {
        if (expression.find(rule.value("contains", std::string("\x01"))) == std::string::npos) continue;
        if (rule.contains("exception")) {
          const std::string text = rule.value("exception", "");
          return reply(id,
                       {{"result", {{"type", "object"}, {"subtype", "error"}}},
                        {"exceptionDetails", {{"text", "Uncaught"}, {"exception", {{"description", text}}}}}},
                       t.session);
        }
        return reply(id, {{"result", {{"type", "object"}, {"value", rule.value("value", Json())}}}}, t.session);
      }
    }
    reply(id, {{"result", {{"type", "undefined"}}}}, t.session);
  }

  void navigate(const std::string& target, const std::string& url) {
    Target& t = targets_[target];
    Pending p{target, url, "N" + std::to_string(++next_)};
    event("Network.requestWillBeSent",
          {{"requestId", p.network_id},
           {"loaderId", p.network_id},
           {"documentURL", url},
           {"request", {{"url", url}, {"method", "GET"}}},
           {"type", "Document"},
           {"frameId", target}},
          t.session);
    bool intercepted = false;
    for (const auto& pattern : t.patterns) {
      if (pattern.value("resourceType", "Document") != "Document") continue;
      if (glob(pattern.value("urlPattern", "*"), url)) intercepted = true;
    }
    if (!intercepted) return load(p);
    const std::string fetch_id = "interception-job-" + std::to_string(++next_);
    paused_[fetch_id] = p;
    event("Fetch.requestPaused",
          {{"requestId", fetch_id},
           {"request", {{"url", url}, {"method", "GET"}}},
           {"frameId", target},
           {"resourceType", "Document"},
           {"networkId", p.network_id}},
          t.session);
  }

  // The answer a real server would give, as the scenario says (200 by default).
  void load(const Pending& p) {
    if (auto rules = scenario_.find("status"); rules != scenario_.end() && rules->is_array()) {
      for (const auto& rule : *rules) {
        if (p.url.find(rule.value("contains", std::string("\x01"))) == std::string::npos) continue;
        if (rule.contains("error")) return failed(p, rule.value("error", "net::ERR_FAILED"));
        return loaded(p, rule.value("status", 200));
      }
    }
    loaded(p, 200);
  }

  void failed(const Pending& p, const std::string& error_text) {
    auto it = targets_.find(p.target);
    if (it == targets_.end()) return;
    event("Network.loadingFailed",
          {{"requestId", p.network_id}, {"type", "Document"}, {"errorText", error_text}, {"canceled", false}},
          it->second.session);
  }

  void context_created(const Target& t) {
    event("Runtime.executionContextCreated",
          {{"context",
            {{"id", t.context},
             {"origin", origin_of(t.url)},
             {"name", ""},
             {"auxData", {{"isDefault", true}, {"type", "default"}, {"frameId", t.id}}}}}},
          t.session);
  }

  void loaded(const Pending& p, int status) {
    auto it = targets_.find(p.target);
    if (it == targets_.end()) return;
    Target& t = it->second;
    t.url = p.url;
    event("Network.responseReceived",
          {{"requestId", p.network_id},
           {"loaderId", p.network_id},
           {"type", "Document"},
           {"frameId", t.id},
           {"response", {{"url", p.url}, {"status", status}, {"headers", Json::object()}, {"mimeType", "text/html"}}}},
          t.session);
    event("Network.loadingFinished", {{"requestId", p.network_id}, {"encodedDataLength", 0}}, t.session);
    event("Page.frameNavigated",
          {{"frame", {{"id", t.id}, {"loaderId", p.network_id}, {"url", p.url}, {"securityOrigin", origin_of(p.url)}}},
           {"type", "Navigation"}},
          t.session);
#if defined(_WIN32)
    // Until the page names itself, a browser's window shows its address.
    t.title.clear();
    if (windows_) windows_->retitle(t.session, p.url);
#endif
    event("Runtime.executionContextsCleared", Json::object(), t.session);
    t.context = ++next_;
    context_created(t);
    event("Page.domContentEventFired", {{"timestamp", 1.0}}, t.session);
    event("Page.loadEventFired", {{"timestamp", 1.0}}, t.session);
    after_load(t);
  }

  Json fill(const Json& value, const Target& t) const {
    if (value.is_string()) {
      if (value == "$target") return t.id;
      if (value == "$session") return t.session;
      if (value == "$context") return t.context;
      std::string text = value.get<std::string>();
      if (const auto at = text.find("$ws_origin"); at != std::string::npos) {
        const std::string origin = origin_of(t.url);
        text.replace(at, 10, "ws" + origin.substr(origin.find(':')));
      }
      return text;
    }
    if (value.is_structured()) {
      Json out = value;
      for (auto& [k, v] : out.items()) v = fill(v, t);
      return out;
    }
    return value;
  }

  void after_load(const Target& t) {
    auto rules = scenario_.find("after_load");
    if (rules == scenario_.end() || !rules->is_array()) return;
    for (const auto& rule : *rules) {
      if (t.url.find(rule.value("contains", std::string("\x01"))) == std::string::npos) continue;
      for (const auto& e : rule.value("events", Json::array())) {
        if (e.contains("open_window")) {
          open_window(t, e.value("open_window", ""));
          continue;
        }
        event(e.value("method", ""), fill(e.value("params", Json::object()), t), t.session);
      }
      for (const auto& call : rule.value("rpc", Json::array())) {
        const std::string command = call.at(0).get<std::string>();
        const std::string origin = origin_of(t.url);
        auto [status, body] = post(origin, "/__nevri/rpc/" + command,
                                   {{"Origin", origin}, {"x-velmora-desktop", t.token},
                                    {"content-type", "application/json"}},
                                   call.at(1).dump());
        if (!log_path_.empty()) append_log(Json{{"rpc", command}, {"status", status}, {"body", body}}.dump());
      }
    }
  }

  std::vector<std::string> args_;
  Json scenario_;
  std::string log_path_;
  std::map<std::string, Target> targets_;
  std::map<std::string, Pending> paused_;
  std::string launch_;  // the start window, attached once auto-attach is on
  long long next_ = 0;
  bool stalled_ = false;
  bool app_window_ = false;  // started on a window of its own
  bool closed_ = false;      // close_on has closed its page
  std::mutex send_mutex_;
#if defined(_WIN32)
  std::unique_ptr<PageWindows> windows_;
#endif
};

// What a standard handle is: "null" (the null device), "console", "pipe",
// "file" or "none".
std::string stream_kind(int which) {
#if defined(_WIN32)
  const DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE h = ::GetStdHandle(ids[which]);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  DWORD mode = 0;
  switch (::GetFileType(h)) {
    case FILE_TYPE_CHAR:
      return ::GetConsoleMode(h, &mode) ? "console" : "null";
    case FILE_TYPE_PIPE:
      return "pipe";
    case FILE_TYPE_DISK:
      return "file";
    default:
      return "other";
  }
#else
  char target[PATH_MAX] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(which);
  const auto n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return "none";
  const std::string path(target, static_cast<std::size_t>(n));
  if (path == "/dev/null") return "null";
  if (path.rfind("pipe:", 0) == 0) return "pipe";
  if (path.rfind("/dev/pts", 0) == 0 || path.rfind("/dev/tty", 0) == 0) return "console";
  return "file";
#endif
}

int record_installer_run(const std::vector<std::string>& args) {
#if defined(_WIN32)
  const wchar_t* name = ::_wgetenv(L"VELMORA_STANDIN_RECORD");
  if (name == nullptr || *name == L'\0') return 2;
  const std::filesystem::path record(name);
#else
  const char* name = std::getenv("VELMORA_STANDIN_RECORD");
  if (name == nullptr || *name == '\0') return 2;
  const std::filesystem::path record(name);
#endif
  std::string text;
  for (const auto& a : args) text += a + "\n";
  for (int i = 0; i < 3; ++i) text += "std" + std::to_string(i) + " " + stream_kind(i) + "\n";
#if defined(_WIN32)
  text += std::string("console window ") + (::GetConsoleWindow() != nullptr ? "yes" : "no") + "\n";
  if (const wchar_t* line_file = ::_wgetenv(L"VELMORA_STANDIN_COMMAND_LINE"); line_file != nullptr && *line_file) {
    const auto line = std::filesystem::path(::GetCommandLineW()).u8string();
    std::ofstream(std::filesystem::path(line_file), std::ios::binary) << std::string(line.begin(), line.end());
  }
#endif
  // Written whole under a temporary name, so a reader never sees half of it.
  auto temp = record;
  temp += ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return 1;
  }
  std::error_code ec;
  std::filesystem::rename(temp, record, ec);
  return ec ? 1 : 0;
}

}  // namespace

#if defined(_WIN32)
// The arguments as UTF-8 (main's narrow ones are in the system code page).
std::vector<std::string> arguments(int, char**) {
  std::vector<std::string> out;
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  for (int i = 1; wide != nullptr && i < count; ++i) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, s.data(), size, nullptr, nullptr);
    s.resize(std::char_traits<char>::length(s.c_str()));
    out.push_back(std::move(s));
  }
  if (wide != nullptr) ::LocalFree(wide);
  return out;
}
#else
std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv + 1, argv + argc); }
#endif

// An environment variable as UTF-8; empty when unset.
std::string env_text(const char* name) {
#if defined(_WIN32)
  const std::wstring wide(name, name + std::char_traits<char>::length(name));
  const wchar_t* value = ::_wgetenv(wide.c_str());
  if (value == nullptr) return {};
  const auto u8 = std::filesystem::path(value).u8string();
  return std::string(u8.begin(), u8.end());
#else
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
#endif
}

#if defined(_WIN32)
// As Edge does, the data folder's lockfile held open for writing by this
// process alone while it runs (closed by its end).
void hold_folder_lock(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(path_of(dir), ec);
  (void)::CreateFileW((path_of(dir) / L"lockfile").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
}
#endif

int main(int argc, char** argv) {
  const auto args = arguments(argc, argv);
  if (!has(args, "--remote-debugging-pipe")) return record_installer_run(args);
#if defined(_WIN32)
  hold_folder_lock(value_of(args, "--user-data-dir"));
#endif
  Json scenario = Json::object();
  std::string script = value_of(args, "--standin-script");
  if (script.empty()) script = env_text("VELMORA_STANDIN_SCRIPT");
  if (const std::string path = script; !path.empty()) {
    std::ifstream in(path_of(path), std::ios::binary);
    scenario = Json::parse(in, nullptr, false);
    if (!scenario.is_object()) return 4;
  }
  std::string log = value_of(args, "--standin-log");
  if (log.empty()) log = env_text("VELMORA_STANDIN_LOG");
  Browser browser(args, std::move(scenario), log);
  return browser.run();
}
