/*
 * Runs a browser per data folder on a single I/O thread and turns its pages into application
 * windows. browser_for starts the browser with its DevTools pipe on descriptors 3 and 4. Commands
 * go out as NUL-terminated JSON through send, and run_io/read_from split the replies and events
 * and pass them to dispatch. Every new page target arrives paused: create_window claims its own
 * through attach_waiters or unclaimed, sets it up and resumes it, and attached refuses any other.
 * Other threads reach the I/O thread only through post_io and on_io, and program handlers run on
 * the event loop. The only state shared across threads is the window registry, guarded by
 * windows_mutex, and the atomics in WindowState.
 */
#include "platform/webview.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/encoding.hpp"
#include "platform/process.hpp"

namespace velmora::platform::webview {

namespace {

using Result = std::expected<Json, std::string>;
using Callback = std::function<void(Result)>;

// The page side (kBridgeScript) keeps this function in a closure and deletes it from window, so
// later page scripts cannot reach it directly.
constexpr const char* kBinding = "__velmoraIpcPost";

// The page side of page→native calls and native→page events. Installed in the
// top frame before the page's scripts; calls are answered through the two
// settle/emit functions that native code evaluates.
constexpr const char* kBridgeScript = R"JS(if (window.top === window) (() => {
  const post = window.__velmoraIpcPost;
  if (typeof post !== 'function') return;
  try { delete window.__velmoraIpcPost; } catch (e) {}
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  const ipc = Object.freeze({
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        post(JSON.stringify({ id, command: String(command), args: args === undefined ? null : args }));
      });
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return Promise.resolve(() => { listeners.get(name).delete(handler); });
    },
  });
  Object.defineProperty(window, '__velmoraIpc', { value: ipc });
  Object.defineProperty(window, '__velmoraIpcSettle', { value: (id, ok, value) => {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(value);
  } });
  Object.defineProperty(window, '__velmoraIpcEmit', { value: (event, payload) => {
    for (const h of [...(listeners.get(event) || [])]) {
      try { h({ event, payload }); } catch (e) { setTimeout(() => { throw e; }); }
    }
  } });
})();)JS";

// An effective uid of 0 makes browser_command_line add --no-sandbox.
bool running_as_root() { return ::geteuid() == 0; }

std::string url_scheme(const std::string& url) {
  const auto colon = url.find(':');
  if (colon == std::string::npos) return {};
  return std::string(url.substr(0, colon));
}

}  // namespace

struct Browser;

// Held by every Window handle and by the browser's session map. host and browser are weak, so a
// handle kept by the program does not keep the layer or the browser process alive.
struct WindowState {
  std::weak_ptr<Host::Impl> host;
  std::weak_ptr<Browser> browser;
  WindowOptions options;
  std::string label;
  std::string target_id;
  std::string session_id;
  // Copied from the browser at creation; the mute state is fixed by the browser's command line.
  bool muted = false;
  // The atomics are read from the caller's thread and the event loop while the I/O thread changes
  // them.
  std::atomic<bool> visible{false};
  std::atomic<bool> gone{false};
  std::atomic<bool> destroy_requested{false};
  // I/O thread only.
  std::unordered_set<std::string> main_documents;
  // HTTP status of the latest top-frame document response, reset to 0 when a new top document
  // request starts; 0 means no response was recorded.
  int last_status = 0;
  // Id of the top frame's default script context; -1 until the first one is created. Binding calls
  // from any other context are ignored.
  int main_context = -1;
  std::string main_origin;
  // Set once the first document has replaced about:blank (or failed to):
  // scripts evaluated earlier would land in the blank page and be lost.
  std::promise<void> first_document_promise;
  std::shared_future<void> first_document = first_document_promise.get_future().share();
  bool first_document_set = false;  // I/O thread, or before the window is shared
  // Idempotent: the flag keeps set_value from running twice, which std::promise would reject with
  // an exception.
  void mark_first_document() {
    if (!first_document_set) {
      first_document_set = true;
      first_document_promise.set_value();
    }
  }
};

// One per data folder, touched only on the I/O thread except by shutdown after that thread has
// joined.
struct Browser {
  std::filesystem::path data_dir;
  std::vector<std::string> args;
  ChildProcess child;
  // pid is kept beside child so it can be recorded in Impl::pids.
  pid_t pid = -1;
  // Parent ends of the pipes: to_browser feeds the child's descriptor 3 and from_browser reads its
  // descriptor 4; both are non-blocking once the browser has started.
  int to_browser = -1;
  int from_browser = -1;
  // out holds encoded commands not yet written; in holds bytes read but not yet ending in a NUL.
  std::string out;
  std::string in;
  // Once set, send fails at once and run_io stops polling this browser.
  bool dead = false;
  bool muted = false;
  // Command ids start at 1 and each reply is matched to its callback in pending by this id.
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, Callback> pending;
  // Routes session-scoped events to their window; entries leave when the target goes or the
  // browser ends.
  std::unordered_map<std::string, std::shared_ptr<WindowState>> by_session;
  // Targets we created, waiting for their attachment.
  std::unordered_map<std::string, std::function<void(std::string)>> attach_waiters;
  // Attached page targets without an opener while we are creating targets.
  std::unordered_map<std::string, std::string> unclaimed;
  // Number of Target.createTarget calls in flight. While it is above 0, an attached page without
  // an opener may be one of ours whose reply has not come yet, so it is parked in unclaimed
  // instead of being refused.
  int creating = 0;
  // Closes whichever pipe ends were assigned, including after a failed start in browser_for.
  ~Browser() {
    if (to_browser >= 0) ::close(to_browser);
    if (from_browser >= 0) ::close(from_browser);
  }
};

struct Host::Impl : std::enable_shared_from_this<Host::Impl> {
  EventLoop& loop;
  Options options;
  bool headless = false;

  // Non-blocking eventfd that post_io and shutdown write to, so a poll waiting in run_io returns.
  int wake_fd = -1;
  std::thread io;
  std::thread::id io_id;
  std::mutex tasks_mutex;
  std::vector<std::function<void()>> tasks;
  // Under tasks_mutex; run_io leaves only once this is set and the queue is empty, so tasks posted
  // before shutdown still run.
  bool stopping = false;

  // I/O thread only.
  std::map<std::filesystem::path, std::shared_ptr<Browser>> browsers;

  mutable std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<WindowState>> windows;
  // Labels whose creation is under way. Two create_window calls with one label cannot both pass
  // the check, and window() does not find a window until its setup is done.
  std::set<std::string> reserved;  // labels of windows being created
  // shutdown sets both flags together; create_window checks shut and shutdown uses shut_down to
  // return early on a second call.
  bool shut = false;               // under windows_mutex: no new windows
  bool shut_down = false;          // under windows_mutex: shutdown has begun
  // Appended for each browser started and returned by Host::browser_pids.
  std::vector<pid_t> pids;  // under windows_mutex

  // Without an explicit headless option, the layer is headless when both DISPLAY and
  // WAYLAND_DISPLAY are unset or empty.
  Impl(EventLoop& l, Options o) : loop(l), options(std::move(o)) {
    if (options.headless) {
      headless = *options.headless;
    } else {
      const char* x = std::getenv("DISPLAY");
      const char* w = std::getenv("WAYLAND_DISPLAY");
      headless = (x == nullptr || *x == '\0') && (w == nullptr || *w == '\0');
    }
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A browser that dies leaves a broken pipe: that is an error to read, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
  }
  // The Impl is destroyed only after the I/O thread has dropped its shared_ptr, so the eventfd is
  // no longer in use by then.
  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Blocks until the thread has recorded io_id, so on_io_thread answers correctly before any call
  // is made. Taking started by reference is sound because start returns only after set_value, and
  // the thread never touches it again. The thread's copy of self keeps Impl alive while run_io
  // runs.
  void start() {
    auto self = shared_from_this();
    std::promise<void> started;
    auto f = started.get_future();
    io = std::thread([self, &started] {
      self->io_id = std::this_thread::get_id();
      started.set_value();
      self->run_io();
    });
    f.wait();
  }

  bool on_io_thread() const { return std::this_thread::get_id() == io_id; }

  // Each write adds 1 to the eventfd counter and a single read in run_io clears it. Several posts
  // in a row therefore cost one wake-up.
  void post_io(std::function<void()> fn) {
    {
      std::lock_guard lk(tasks_mutex);
      tasks.push_back(std::move(fn));
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  // Runs `start` on the I/O thread and waits for the value it hands to its
  // completion callback.
  template <class T>
  std::expected<T, std::string> on_io(std::function<void(std::function<void(std::expected<T, std::string>)>)> start,
                                      std::chrono::milliseconds timeout) {
    if (on_io_thread()) return std::unexpected(std::string("window call made on the window-layer thread"));
    auto promise = std::make_shared<std::promise<std::expected<T, std::string>>>();
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto future = promise->get_future();
    post_io([start = std::move(start), promise, once] {
      start([promise, once](std::expected<T, std::string> r) {
        if (!once->exchange(true)) promise->set_value(std::move(r));
      });
    });
    if (future.wait_for(timeout) != std::future_status::ready) {
      return std::unexpected(std::string("the browser did not answer in time"));
    }
    return future.get();
  }

  // ---- the I/O thread ----

  void run_io() {
    // Each round runs the queued tasks outside the lock, builds the poll set from live browsers,
    // and handles whatever became ready. order[i - 1] is the browser of fds[i], because fds[0] is
    // the eventfd.
    for (;;) {
      std::vector<std::function<void()>> batch;
      {
        std::lock_guard lk(tasks_mutex);
        batch.swap(tasks);
        if (stopping && batch.empty()) break;
      }
      for (auto& t : batch) t();
      std::vector<pollfd> fds;
      std::vector<std::shared_ptr<Browser>> order;
      fds.push_back({wake_fd, POLLIN, 0});
      for (auto& [dir, b] : browsers) {
        if (b->dead) continue;
        short ev = POLLIN;
        if (!b->out.empty()) ev |= POLLOUT;
        fds.push_back({b->from_browser, ev, 0});
        order.push_back(b);
        // A browser with unsent output gets a second entry for its write end, so flush resumes
        // once the pipe has room.
        if (!b->out.empty()) fds.push_back({b->to_browser, POLLOUT, 0}), order.push_back(b);
      }
      {
        std::lock_guard lk(tasks_mutex);
        // Tasks queued while this round's tasks ran are run before blocking in poll.
        if (!tasks.empty()) continue;
      }
      // Waits without a timeout. Any poll error other than an interrupted call ends the I/O
      // thread.
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
      // Clears the eventfd counter so the next poll blocks again.
      if (fds[0].revents & POLLIN) {
        std::uint64_t n;
        (void)!::read(wake_fd, &n, sizeof n);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        auto& b = order[i - 1];
        // A handler earlier in this round may already have ended this browser.
        if (b->dead || fds[i].revents == 0) continue;
        // The two entries of one browser are told apart by descriptor: the write end flushes and
        // the read end reads.
        if (fds[i].fd == b->to_browser) {
          flush(*b);
        } else {
          read_from(b);
        }
      }
    }
    // Leaving: every browser still open is closed by the caller of shutdown.
  }

  // Writes until out is empty or the pipe is full; the rest goes when poll reports the write end
  // ready. A write error other than would-block ends the browser. A zero-byte write returns and
  // leaves the data for the next round.
  void flush(Browser& b) {
    while (!b.out.empty()) {
      const ssize_t n = ::write(b.to_browser, b.out.data(), b.out.size());
      if (n > 0) {
        b.out.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) browser_gone(b);
        return;
      }
    }
  }

  // Drains the pipe, then dispatches each complete NUL-terminated message. With in =
  // "{A}\0{B}\0{C", A and B are dispatched and "{C" stays for the next read. Malformed or
  // non-object messages are dropped. At end of file, complete messages already read are still
  // dispatched after browser_gone.
  void read_from(const std::shared_ptr<Browser>& b) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(b->from_browser, buf, sizeof buf);
      if (n > 0) {
        b->in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      browser_gone(*b);  // end of file or a read error
      break;
    }
    std::size_t start = 0;
    for (;;) {
      const auto nul = b->in.find('\0', start);
      if (nul == std::string::npos) break;
      Json message = Json::parse(std::string_view(b->in).substr(start, nul - start), nullptr, false);
      start = nul + 1;
      if (!message.is_discarded() && message.is_object()) dispatch(b, message);
    }
    b->in.erase(0, start);
  }

  // The id is taken before the write, and a callback is always stored so every reply finds its
  // entry. flush runs right away and may itself call browser_gone, which then calls this command's
  // callback before send returns.
  void send(Browser& b, const std::string& method, Json params, const std::string& session, Callback done) {
    if (b.dead) {
      if (done) done(std::unexpected(std::string("the browser process has ended")));
      return;
    }
    const std::uint64_t id = b.next_id++;
    Json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    b.out += dump_json(message);
    b.out.push_back('\0');
    b.pending.emplace(id, done ? std::move(done) : Callback([](Result) {}));
    flush(b);
  }

  // Runs only once per browser. Each map is moved out before callbacks run, so handlers that
  // re-enter see it empty. Pending commands fail, creations waiting for their attachment get an
  // empty session id (which their claim reports as an ended browser), and each window with a
  // session is ended.
  void browser_gone(Browser& b) {
    if (b.dead) return;
    b.dead = true;
    auto pending = std::move(b.pending);
    b.pending.clear();
    for (auto& [id, cb] : pending) cb(std::unexpected(std::string("the browser process has ended")));
    auto waiters = std::move(b.attach_waiters);
    for (auto& [id, w] : waiters) w({});
    auto sessions = std::move(b.by_session);
    for (auto& [sid, w] : sessions) window_gone(w);
  }

  // A message with an unsigned id is a reply; its error message or its result (an empty object
  // when absent) goes to the callback. Anything else is an event: session events go to their
  // window or are dropped, and browser-level events handle attachment and target ends.
  void dispatch(const std::shared_ptr<Browser>& b, const Json& m) {
    if (auto id = m.find("id"); id != m.end() && id->is_number_unsigned()) {
      auto it = b->pending.find(id->get<std::uint64_t>());
      if (it == b->pending.end()) return;
      auto cb = std::move(it->second);
      b->pending.erase(it);
      if (auto e = m.find("error"); e != m.end()) {
        cb(std::unexpected(json_text_or_empty(e->value("message", Json()))));
      } else {
        cb(m.value("result", Json::object()));
      }
      return;
    }
    const std::string method = json_text_or_empty(m.value("method", Json()));
    const Json params = m.value("params", Json::object());
    const std::string session = json_text_or_empty(m.value("sessionId", Json()));
    if (!session.empty()) {
      auto it = b->by_session.find(session);
      if (it != b->by_session.end()) window_event(*b, it->second, method, params);
      return;
    }
    if (method == "Target.attachedToTarget") {
      attached(b, params);
    } else if (method == "Target.targetDestroyed" || method == "Target.detachedFromTarget") {
      const std::string target = json_text_or_empty(params.value("targetId", Json()));
      const std::string sid = json_text_or_empty(params.value("sessionId", Json()));
      // A target end may name the target, the session or both; the first window matching either is
      // ended.
      for (auto it = b->by_session.begin(); it != b->by_session.end(); ++it) {
        if ((!target.empty() && it->second->target_id == target) || (!sid.empty() && it->first == sid)) {
          auto w = it->second;
          b->by_session.erase(it);
          window_gone(w);
          break;
        }
      }
      b->unclaimed.erase(target);
    }
  }

  // Every new top-level target arrives here paused before it runs anything.
  void attached(const std::shared_ptr<Browser>& b, const Json& params) {
    const std::string sid = json_text_or_empty(params.value("sessionId", Json()));
    const Json info = params.value("targetInfo", Json::object());
    const std::string type = json_text_or_empty(info.value("type", Json()));
    const std::string target = json_text_or_empty(info.value("targetId", Json()));
    const bool waiting = json_bool_or_false(params.value("waitingForDebugger", Json()));
    if (type != "page") {
      if (waiting) send(*b, "Runtime.runIfWaitingForDebugger", Json::object(), sid, {});
      send(*b, "Target.detachFromTarget", {{"sessionId", sid}}, "", {});
      return;
    }
    if (auto w = b->attach_waiters.find(target); w != b->attach_waiters.end()) {
      auto cb = std::move(w->second);
      b->attach_waiters.erase(w);
      cb(sid);
      return;
    }
    const bool has_opener = !json_text_or_empty(info.value("openerId", Json())).empty() ||
                            !json_text_or_empty(info.value("openerFrameId", Json())).empty();
    if (!has_opener && b->creating > 0) {
      b->unclaimed[target] = sid;
      return;
    }
    // A window the page opened. Its first request may already be under way
    // (Chromium starts it with the window), but it never runs script: script
    // is switched off and a filter that never answers holds every further
    // request before the target is let go and closed. Closing it while it is
    // still paused would hang an opener that shares its renderer.
    // The page's own commands are handled in order, so script is off before
    // it resumes; the filter is set up in the browser and must have answered.
    auto release = [self = shared_from_this(), weak = std::weak_ptr<Browser>(b), target, sid, waiting](Result) {
      auto browser = weak.lock();
      if (!browser) return;
      self->send(*browser, "Emulation.setScriptExecutionDisabled", {{"value", true}}, sid, {});
      if (waiting) self->send(*browser, "Runtime.runIfWaitingForDebugger", Json::object(), sid, {});
      self->send(*browser, "Target.closeTarget", {{"targetId", target}}, "", {});
    };
    send(*b, "Fetch.enable", {{"patterns", Json::array({{{"urlPattern", "*"}, {"requestStage", "Request"}}})}}, sid,
         release);
  }

  // gone.exchange makes this run once per window. mark_first_document releases callers still
  // waiting in eval or evaluate. The registry entry is removed only if it still holds this state,
  // since the label may already belong to a new window. On the event loop, an end the program did
  // not request first reports a close_requested that cannot be prevented, then destroyed, and may
  // end the loop if no window is left.
  void window_gone(const std::shared_ptr<WindowState>& w) {
    if (w->gone.exchange(true)) return;
    w->mark_first_document();
    {
      std::lock_guard lk(windows_mutex);
      auto it = windows.find(w->label);
      if (it != windows.end() && it->second == w) windows.erase(it);
    }
    const bool requested = w->destroy_requested.load();
    auto self = shared_from_this();
    loop.post([self, w, requested] {
      Window handle(w);
      if (w->options.on_event) {
        if (!requested) {
          WindowEvent close{WindowEvent::Kind::close_requested, false};
          w->options.on_event(handle, close);
        }
        WindowEvent destroyed{WindowEvent::Kind::destroyed, false};
        w->options.on_event(handle, destroyed);
      }
      bool none_left;
      {
        std::lock_guard lk(self->windows_mutex);
        none_left = self->windows.empty();
      }
      if (none_left && self->options.exit_when_last_window_closes) self->loop.request_exit_without_code();
    });
  }

  std::string app_origin() const { return "http://" + options.app_host; }

  bool is_app_url(const std::string& url) const {
    const std::string prefix = app_origin() + "/";
    return url.compare(0, prefix.size(), prefix) == 0;
  }

  void serve_asset(Browser& b, const std::string& session, const std::string& request_id, const std::string& url) {
    std::string path = url.substr(app_origin().size());
    path = path.substr(0, path.find_first_of("?#"));
    std::optional<Asset> asset;
    if (options.assets) asset = options.assets(path);
    Json headers = Json::array();
    auto header = [&](const char* name, const std::string& value) { headers.push_back({{"name", name}, {"value", value}}); };
    header("Cache-Control", "no-store");
    header("X-Content-Type-Options", "nosniff");
    if (!asset) {
      header("Content-Type", "text/plain; charset=utf-8");
      send(b, "Fetch.fulfillRequest",
           {{"requestId", request_id}, {"responseCode", 404}, {"responseHeaders", headers},
            {"body", base64_encode("Not found")}},
           session, {});
      return;
    }
    header("Content-Type", asset->content_type);
    header("Content-Security-Policy", options.content_security_policy);
    send(b, "Fetch.fulfillRequest",
         {{"requestId", request_id}, {"responseCode", 200}, {"responseHeaders", headers},
          {"body", base64_encode(asset->body)}},
         session, {});
  }

  void window_event(Browser& b, const std::shared_ptr<WindowState>& w, const std::string& method, const Json& params) {
    const std::string& sid = w->session_id;
    // Paused requests come from the two Fetch patterns set in create_window: every request to the
    // application origin and every document request. A frame id equal to the target id marks the
    // top frame, and only its documents go to the navigation filter.
    if (method == "Fetch.requestPaused") {
      const std::string request_id = json_text_or_empty(params.value("requestId", Json()));
      const Json request = params.value("request", Json::object());
      const std::string url = json_text_or_empty(request.value("url", Json()));
      const bool document = json_text_or_empty(params.value("resourceType", Json())) == "Document";
      const bool top = json_text_or_empty(params.value("frameId", Json())) == w->target_id;
      // A refused navigation fails as Aborted, so no request leaves the browser and no asset is
      // served.
      if (document && top && w->options.on_navigation && !w->options.on_navigation(url)) {
        send(b, "Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Aborted"}}, sid, {});
        return;
      }
      if (is_app_url(url)) {
        serve_asset(b, sid, request_id, url);
      } else {
        send(b, "Fetch.continueRequest", {{"requestId", request_id}}, sid, {});
      }
      return;
    }
    if (method == "Page.frameRequestedNavigation") {
      // Addresses without a request (mailto:, about:, data:...) never reach
      // the request filter; they are decided here.
      const std::string url = json_text_or_empty(params.value("url", Json()));
      const std::string scheme = url_scheme(url);
      const bool top = json_text_or_empty(params.value("frameId", Json())) == w->target_id;
      const bool here = json_text_or_empty(params.value("disposition", Json())) == "currentTab";
      // Only top-frame, same-tab navigations to schemes other than http and https are checked
      // here; http and https ones reach the filter as paused requests, so the filter is not asked
      // twice.
      if (top && here && scheme != "http" && scheme != "https" && w->options.on_navigation &&
          !w->options.on_navigation(url)) {
        send(b, "Page.stopLoading", Json::object(), sid, {});
      }
      return;
    }
    if (method == "Page.windowOpen") {
      // Called directly on the I/O thread, not posted. The opened window itself is refused in
      // attached.
      if (w->options.on_new_window) w->options.on_new_window(json_text_or_empty(params.value("url", Json())));
      return;
    }
    // A new document gets a new default context, so calls still coming from a page that has been
    // replaced no longer match main_context.
    if (method == "Runtime.executionContextCreated") {
      const Json ctx = params.value("context", Json::object());
      const Json aux = ctx.value("auxData", Json::object());
      if (json_text_or_empty(aux.value("frameId", Json())) == w->target_id && json_bool_or_false(aux.value("isDefault", Json()))) {
        w->main_context = ctx.value("id", -1);
        w->main_origin = json_text_or_empty(ctx.value("origin", Json()));
      }
    } else if (method == "Runtime.bindingCalled") {
      if (json_text_or_empty(params.value("name", Json())) != kBinding) return;
      if (params.value("executionContextId", -2) != w->main_context) return;  // frames and stale pages
      Json call = Json::parse(json_text_or_empty(params.value("payload", Json())), nullptr, false);
      if (call.is_discarded() || !call.is_object() || !call.contains("id") || !call["id"].is_number_integer()) return;
      const auto id = call["id"].get<std::int64_t>();
      Invoke invoke;
      invoke.command = json_text_or_empty(call.value("command", Json()));
      invoke.args = call.value("args", Json());
      invoke.origin = w->main_origin;
      std::weak_ptr<WindowState> weak = w;
      invoke.reply = InvokeReply([weak, id](bool ok, const Json& value) {
        auto s = weak.lock();
        if (!s) return;
        Window(s).eval("window.__velmoraIpcSettle && window.__velmoraIpcSettle(" + std::to_string(id) + "," +
                       (ok ? "true" : "false") + "," + dump_json(value) + ")");
      });
      loop.post([w, invoke = std::move(invoke)]() mutable {
        Window handle(w);
        if (w->options.on_invoke) {
          w->options.on_invoke(handle, invoke);
        } else {
          invoke.reply.reject("no command handler");
        }
      });
      return;
    } else if (method == "Network.requestWillBeSent") {
      if (json_text_or_empty(params.value("type", Json())) == "Document" &&
          json_text_or_empty(params.value("frameId", Json())) == w->target_id) {
        w->main_documents.insert(json_text_or_empty(params.value("requestId", Json())));
        w->last_status = 0;
      }
    } else if (method == "Network.responseReceived") {
      if (w->main_documents.contains(json_text_or_empty(params.value("requestId", Json())))) {
        w->last_status = params.value("response", Json::object()).value("status", 0);
      }
    } else if (method == "Page.frameNavigated") {
      const Json frame = params.value("frame", Json::object());
      if (json_text_or_empty(frame.value("id", Json())) == w->target_id) w->mark_first_document();
    } else if (method == "Network.loadingFailed") {
      const std::string rid = json_text_or_empty(params.value("requestId", Json()));
      if (w->main_documents.erase(rid) > 0) {
        w->mark_first_document();
        completed(w, {false, w->last_status});
      }
    } else if (method == "Page.loadEventFired") {
      w->main_documents.clear();
      // As WebView2 reports it: an HTTP error page is not a success.
      completed(w, {w->last_status < 400, w->last_status});
    }
    // Events that returned earlier (paused requests, navigation requests, window opens, binding
    // calls) never reach this handler. The others are posted with a copy of their parameters.
    if (w->options.on_devtools_event) {
      loop.post([w, method, params] {
        Window handle(w);
        w->options.on_devtools_event(handle, method, params);
      });
    }
  }

  void completed(const std::shared_ptr<WindowState>& w, NavigationCompleted nav) {
    if (!w->options.on_navigation_completed) return;
    loop.post([w, nav] {
      Window handle(w);
      w->options.on_navigation_completed(handle, nav);
    });
  }

  // Extra arguments are appended unless the same text is already present. --remote-debugging-pipe
  // makes the browser speak DevTools over descriptors 3 and 4, and --no-startup-window leaves it
  // with no window until targets are created.
  std::vector<std::string> browser_command_line(const std::filesystem::path& data_dir,
                                                const std::vector<std::string>& extra) const {
    std::vector<std::string> argv = {
        options.browser.string(),
        "--remote-debugging-pipe",
        "--user-data-dir=" + data_dir.string(),
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--password-store=basic",
        "--no-startup-window",
    };
    if (headless) argv.push_back("--headless");
    if (running_as_root()) argv.push_back("--no-sandbox");
    for (const auto& a : extra) {
      if (std::find(argv.begin(), argv.end(), a) == argv.end()) argv.push_back(a);
    }
    return argv;
  }

  // I/O thread: the folder's browser, started when missing.
  std::expected<std::shared_ptr<Browser>, std::string> browser_for(const std::filesystem::path& dir,
                                                                   const std::vector<std::string>& extra) {
    if (auto it = browsers.find(dir); it != browsers.end() && !it->second->dead) return it->second;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected("cannot create the browser data folder: " + ec.message());
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    if (::pipe2(from, O_CLOEXEC) != 0) {
      ::close(to[0]);
      ::close(to[1]);
      return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    }
    auto b = std::make_shared<Browser>();
    b->data_dir = dir;
    b->args = browser_command_line(dir, extra);
    // The mute state of every window of this browser depends only on whether --mute-audio is on
    // its command line.
    b->muted = std::find(b->args.begin(), b->args.end(), "--mute-audio") != b->args.end();
    SpawnOptions spawn;
    spawn.argv = b->args;
    spawn.descriptors = {{3, to[0]}, {4, from[1]}};
    spawn.null_stdio = true;
    spawn.new_process_group = true;
    spawn.kill_with_parent = true;  // this thread lives as long as the layer
    auto child = spawn_process(spawn);
    ::close(to[0]);
    ::close(from[1]);
    b->to_browser = to[1];
    b->from_browser = from[0];
    if (!child) return std::unexpected("cannot start the browser: " + child.error().message());
    ::fcntl(b->to_browser, F_SETFL, O_NONBLOCK);
    ::fcntl(b->from_browser, F_SETFL, O_NONBLOCK);
    b->pid = child->pid();
    b->child = std::move(*child);
    {
      std::lock_guard lk(windows_mutex);
      pids.push_back(b->pid);
    }
    browsers[dir] = b;
    send(*b, "Target.setDiscoverTargets", {{"discover", true}}, "", {});
    send(*b, "Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}, "",
         {});
    return b;
  }
};

// ---- Window ----

namespace {

std::shared_ptr<Host::Impl> host_of(const std::shared_ptr<WindowState>& s) { return s ? s->host.lock() : nullptr; }

// Blocks the caller for up to call_timeout. A browser-level call is sent without a session, as the
// Browser and Target domains need.
std::expected<Json, std::string> window_call(const std::shared_ptr<WindowState>& s, const std::string& method,
                                             Json params, bool browser_level = false) {
  auto host = host_of(s);
  if (!host || s->gone) return std::unexpected(std::string("the window no longer exists"));
  std::weak_ptr<Browser> weak = s->browser;
  const std::string session = browser_level ? std::string() : s->session_id;
  return host->on_io<Json>(
      [host, weak, method, params = std::move(params), session](auto done) mutable {
        auto b = weak.lock();
        if (!b) return done(std::unexpected(std::string("the browser process has ended")));
        host->send(*b, method, std::move(params), session, [done](Result r) { done(std::move(r)); });
      },
      host->options.call_timeout);
}

// Two round trips: the window id of the target, then bounds that carry only the new state. A reply
// without windowId gives 0.
std::expected<void, std::string> set_window_state(const std::shared_ptr<WindowState>& s, const char* state) {
  auto win = window_call(s, "Browser.getWindowForTarget", {{"targetId", s->target_id}}, true);
  if (!win) return std::unexpected(win.error());
  auto r = window_call(s, "Browser.setWindowBounds",
                       {{"windowId", win->value("windowId", 0)}, {"bounds", {{"windowState", state}}}}, true);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

const std::string& Window::label() const { return s_->label; }
bool Window::exists() const { return s_ && !s_->gone; }
bool Window::visible() const { return s_ && !s_->gone && s_->visible; }
bool Window::muted() const { return s_ && s_->muted; }

// visible is updated only after the browser has accepted the change.
std::expected<void, std::string> Window::show() {
  if (auto r = set_window_state(s_, "normal"); !r) return r;
  s_->visible = true;
  return {};
}

// Hiding minimizes the browser window.
std::expected<void, std::string> Window::hide() {
  if (auto r = set_window_state(s_, "minimized"); !r) return r;
  s_->visible = false;
  return {};
}

std::expected<void, std::string> Window::unminimize() { return set_window_state(s_, "normal"); }

std::expected<void, std::string> Window::focus() {
  auto r = window_call(s_, "Target.activateTarget", {{"targetId", s_->target_id}}, true);
  if (!r) return std::unexpected(r.error());
  return {};
}

namespace {

// Scripts go to the window's first real document, not the blank page before it.
void wait_for_first_document(const std::shared_ptr<WindowState>& s) {
  auto host = host_of(s);
  if (!host || host->on_io_thread()) return;
  (void)s->first_document.wait_for(host->options.call_timeout);
}

}  // namespace

// Exceptions thrown by the script are not reported; only a failed call is.
std::expected<void, std::string> Window::eval(const std::string& script) {
  wait_for_first_document(s_);
  auto r = window_call(s_, "Runtime.evaluate", {{"expression", script}, {"silent", true}});
  if (!r) return std::unexpected(r.error());
  return {};
}

// Awaits promises and returns the value by copy. An exception is reported with its description,
// else the exception text, else a generic message; a missing result value gives null.
std::expected<Json, std::string> Window::evaluate(const std::string& expression) {
  wait_for_first_document(s_);
  auto r = window_call(s_, "Runtime.evaluate",
                       {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
  if (!r) return std::unexpected(r.error());
  if (auto e = r->find("exceptionDetails"); e != r->end()) {
    const Json ex = e->value("exception", Json::object());
    std::string text = json_text_or_empty(ex.value("description", Json()));
    if (text.empty()) text = json_text_or_empty(e->value("text", Json()));
    return std::unexpected(text.empty() ? std::string("the script failed") : text);
  }
  return r->value("result", Json::object()).value("value", Json());
}

// The event name is encoded as a JSON string: emit("ready", {"n":1}) evaluates
// window.__velmoraIpcEmit("ready",{"n":1}). The guard makes it a no-op in a page without the
// bridge.
std::expected<void, std::string> Window::emit(const std::string& event, const Json& payload) {
  return eval("window.__velmoraIpcEmit && window.__velmoraIpcEmit(" + dump_json(Json(event)) + "," +
              dump_json(payload) + ")");
}

// Runs on the event loop: the handler gets a close_requested it may prevent, and destroy follows
// only if it did not.
void Window::request_close() {
  auto host = host_of(s_);
  if (!host) return;
  auto s = s_;
  host->loop.post([s] {
    if (s->gone) return;
    Window handle(s);
    WindowEvent close{WindowEvent::Kind::close_requested, true};
    if (s->options.on_event) s->options.on_event(handle, close);
    if (!close.prevented()) (void)handle.destroy();
  });
}

// destroy_requested is set before the close, so window_gone reports only destroyed. The window
// leaves the registry at once, even when the close call then fails.
std::expected<void, std::string> Window::destroy() {
  auto host = host_of(s_);
  if (!host || s_->gone) return std::unexpected(std::string("the window no longer exists"));
  s_->destroy_requested = true;
  {
    std::lock_guard lk(host->windows_mutex);
    auto it = host->windows.find(s_->label);
    if (it != host->windows.end() && it->second == s_) host->windows.erase(it);
  }
  auto r = window_call(s_, "Target.closeTarget", {{"targetId", s_->target_id}}, true);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Looks for the entry of type "browser" in the process list the browser reports.
std::expected<pid_t, std::string> Window::browser_pid() {
  auto r = window_call(s_, "SystemInfo.getProcessInfo", Json::object(), true);
  if (!r) return std::unexpected(r.error());
  for (const auto& p : r->value("processInfo", Json::array())) {
    if (json_text_or_empty(p.value("type", Json())) == "browser") return static_cast<pid_t>(p.value("id", 0));
  }
  return std::unexpected(std::string("the browser reported no process id"));
}

// Succeeds only when the wanted state matches the one the browser was started with.
std::expected<void, std::string> Window::set_muted(bool muted) {
  if (!s_ || s_->gone) return std::unexpected(std::string("the window no longer exists"));
  if (muted != s_->muted) {
    return std::unexpected(std::string(muted ? "this window's browser was started with sound"
                                             : "this window's browser was started muted"));
  }
  return {};
}

std::expected<Json, std::string> Window::call_devtools(const std::string& method, const Json& params) {
  return window_call(s_, method, params);
}

// Page.captureScreenshot returns base64 data, which is decoded into raw PNG bytes.
std::expected<std::string, std::string> Window::screenshot_png() {
  auto r = window_call(s_, "Page.captureScreenshot", {{"format", "png"}});
  if (!r) return std::unexpected(r.error());
  auto bytes = base64_decode(json_text_or_empty(r->value("data", Json())));
  if (!bytes) return std::unexpected(std::string("the screenshot was not base64"));
  return std::string(bytes->begin(), bytes->end());
}

// ---- Host ----

Host::Host(EventLoop& loop, Options options) : impl_(std::make_shared<Impl>(loop, std::move(options))) {
  impl_->start();
}

// shutdown returns early when it has already run.
Host::~Host() { shutdown(); }

bool Host::headless() const { return impl_->headless; }
std::string Host::app_origin() const { return impl_->app_origin(); }

std::vector<pid_t> Host::browser_pids() const {
  std::lock_guard lk(impl_->windows_mutex);
  return impl_->pids;
}

// Finds only registered windows; one still in creation is only reserved.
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

// Reserves the label, creates the target paused on the I/O thread, sets it up and resumes it, then
// navigates and registers it. Every failure goes through release, which frees the label.
std::expected<Window, std::string> Host::create_window(WindowOptions options) {
  auto impl = impl_;
  if (impl->on_io_thread()) return std::unexpected(std::string("window call made on the window-layer thread"));
  auto state = std::make_shared<WindowState>();
  state->host = impl;
  state->label = options.label;
  {
    std::lock_guard lk(impl->windows_mutex);
    if (impl->shut) return std::unexpected(std::string("the window layer has shut down"));
    if (impl->windows.contains(options.label) || impl->reserved.contains(options.label)) {
      return std::unexpected("a window labelled \"" + options.label + "\" already exists");
    }
    impl->reserved.insert(options.label);  // found by label only once it is ready
  }
  // Marking the state gone makes late events and any handle treat the window as ended.
  auto release = [&](std::string error) -> std::expected<Window, std::string> {
    std::lock_guard lk(impl->windows_mutex);
    impl->reserved.erase(state->label);
    state->gone = true;
    return std::unexpected(std::move(error));
  };
  const std::filesystem::path dir = options.data_dir.empty() ? impl->options.default_data_dir : options.data_dir;
  if (dir.empty()) return release("no browser data folder");
  state->options = std::move(options);
  // A zero or negative size is raised to 1.
  const int width = std::max(state->options.width, 1);
  const int height = std::max(state->options.height, 1);

  // Start (or find) the browser and create the target paused.
  struct Created {
    std::string target;
    std::string session;
  };
  auto created = impl->on_io<Created>(
      [impl, state, dir, width, height](auto done) {
        auto b = impl->browser_for(dir, state->options.browser_args);
        if (!b) return done(std::unexpected(b.error()));
        auto browser = *b;
        state->browser = browser;
        state->muted = browser->muted;
        // Raised before Target.createTarget and lowered in its reply, so an attachment that
        // arrives before the reply is parked, not refused.
        ++browser->creating;
        Json params = {{"url", "about:blank"}, {"width", width}, {"height", height}, {"newWindow", true},
                       {"background", !state->options.visible}};
        impl->send(*browser, "Target.createTarget", std::move(params), "",
                   [impl, browser, state, done](Result r) {
                     --browser->creating;
                     // Once no creation is in flight, parked pages that no creation claimed are
                     // closed.
                     auto settle_unclaimed = [impl, browser] {
                       if (browser->creating > 0) return;
                       auto left = std::move(browser->unclaimed);
                       browser->unclaimed.clear();
                       for (auto& [target, sid] : left) {
                         impl->send(*browser, "Target.closeTarget", {{"targetId", target}}, "", {});
                       }
                     };
                     if (!r) {
                       settle_unclaimed();
                       return done(std::unexpected(r.error()));
                     }
                     const std::string target = json_text_or_empty(r->value("targetId", Json()));
                     // An empty session id comes from browser_gone. Registering the session in
                     // by_session routes the page's events to this window.
                     auto claim = [impl, browser, state, target, done](std::string sid) {
                       if (sid.empty()) return done(std::unexpected(std::string("the browser process has ended")));
                       state->target_id = target;
                       state->session_id = sid;
                       browser->by_session[sid] = state;
                       done(Created{target, sid});
                     };
                     // The attachment may already have come while the reply was on its way;
                     // otherwise the claim waits for attached.
                     if (auto it = browser->unclaimed.find(target); it != browser->unclaimed.end()) {
                       std::string sid = it->second;
                       browser->unclaimed.erase(it);
                       claim(sid);
                     } else {
                       browser->attach_waiters[target] = claim;
                     }
                     settle_unclaimed();
                   });
      },
      impl->options.call_timeout * 3);  // a browser's first start takes longest
  if (!created) return release(created.error());

  // Set the page up while it waits, then let it run.
  auto s = state;
  // With no init scripts and no background these are 8 commands. The two Fetch patterns send every
  // application request and every document through window_event's request filter.
  std::vector<std::pair<std::string, Json>> steps = {
      {"Page.enable", Json::object()},
      {"Runtime.enable", Json::object()},
      {"Network.enable", {{"maxTotalBufferSize", 1 << 20}, {"maxResourceBufferSize", 1 << 18}}},
      {"Fetch.enable",
       {{"patterns", Json::array({{{"urlPattern", impl->app_origin() + "/*"}, {"requestStage", "Request"}},
                                  {{"resourceType", "Document"}, {"requestStage", "Request"}}})}}},
      {"Runtime.addBinding", {{"name", kBinding}}},
      {"Page.addScriptToEvaluateOnNewDocument", {{"source", kBridgeScript}}},
  };
  for (const auto& script : s->options.init_scripts) {
    // Each script runs only in the top frame: "a()" becomes "if (window.top === window)
    // {\na()\n}".
    steps.push_back({"Page.addScriptToEvaluateOnNewDocument", {{"source", "if (window.top === window) {\n" + script + "\n}"}}});
  }
  steps.push_back({"Emulation.setDeviceMetricsOverride",
                   {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}}});
  if (s->options.background) {
    const auto& c = *s->options.background;
    // Alpha goes from 0–255 to 0–1: 255 gives 1.0 and 128 about 0.502.
    steps.push_back({"Emulation.setDefaultBackgroundColorOverride",
                     {{"color", {{"r", c.r}, {"g", c.g}, {"b", c.b}, {"a", c.a / 255.0}}}}});
  }
  steps.push_back({"Runtime.runIfWaitingForDebugger", Json::object()});
  // Sent together: the browser handles a session's commands in order, and the
  // page resumes only with the last one.
  auto set_up = impl->on_io<Json>(
      [impl, s, steps](auto done) {
        auto b = s->browser.lock();
        if (!b) return done(std::unexpected(std::string("the browser process has ended")));
        struct Progress {
          std::size_t left;
          std::optional<std::string> error;
        };
        // Counts the replies, keeps the first error, and completes only after every step has
        // answered.
        auto progress = std::make_shared<Progress>(Progress{steps.size(), std::nullopt});
        for (const auto& [method, params] : steps) {
          impl->send(*b, method, params, s->session_id, [progress, method, done](Result r) {
            if (!r && !progress->error) progress->error = method + ": " + r.error();
            if (--progress->left > 0) return;
            if (progress->error) return done(std::unexpected(*progress->error));
            done(Json::object());
          });
        }
      },
      impl->options.call_timeout);
  if (!set_up) {
    (void)window_call(s, "Target.closeTarget", {{"targetId", s->target_id}}, true);
    return release(set_up.error());
  }
  s->visible = s->options.visible;
  // A hidden window is minimized; headless browsers have no window to minimize.
  if (!s->options.visible && !impl->headless) (void)set_window_state(s, "minimized");

  const std::string url = s->options.app_page ? impl->app_origin() + "/" + *s->options.app_page : s->options.url;
  if (url == "about:blank") {
    // about:blank is never navigated, so the first document is marked now, on the I/O thread that
    // owns first_document_set.
    impl->post_io([s] { s->mark_first_document(); });
  } else {
    std::weak_ptr<Browser> weak = s->browser;
    const std::string session = s->session_id;
    // Navigation is posted without waiting; its outcome arrives as a navigation-completed event.
    impl->post_io([impl, weak, session, url] {
      if (auto b = weak.lock()) impl->send(*b, "Page.navigate", {{"url", url}}, session, {});
    });
  }
  {
    std::lock_guard lk(impl->windows_mutex);
    impl->reserved.erase(s->label);
    // A window that ended during setup was never registered, so window_gone could not remove it;
    // the creation reports the end instead.
    if (s->gone) return std::unexpected(std::string("the window closed while it was being created"));
    impl->windows.emplace(s->label, s);
  }
  return Window(s);
}

void Host::shutdown() {
  auto impl = impl_;
  // Called on the I/O thread, it would wait on itself, so it does nothing.
  if (impl->on_io_thread()) return;  // it cannot wait for itself
  {
    std::lock_guard lk(impl->windows_mutex);
    if (impl->shut_down) return;
    impl->shut_down = true;
    impl->shut = true;
    impl->windows.clear();
    impl->reserved.clear();
  }
  // Ask each browser to close, then give them the grace period.
  auto all = std::make_shared<std::vector<std::shared_ptr<Browser>>>();
  // Asks every browser to close. The grace period is one deadline shared by all of them, each
  // checked every 10 ms.
  auto asked = impl->on_io<int>(
      [impl, all](auto done) {
        for (auto& [dir, b] : impl->browsers) {
          all->push_back(b);
          impl->send(*b, "Browser.close", Json::object(), "", {});
        }
        done(0);
      },
      impl->options.call_timeout);
  if (asked) {
    const auto deadline = std::chrono::steady_clock::now() + impl->options.close_grace;
    for (auto& b : *all) {
      while (std::chrono::steady_clock::now() < deadline && !b->child.try_wait()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  {
    std::lock_guard lk(impl->tasks_mutex);
    // The I/O thread runs the tasks still queued, then leaves; the eventfd write wakes its poll.
    impl->stopping = true;
  }
  const std::uint64_t one = 1;
  (void)!::write(impl->wake_fd, &one, sizeof one);
  impl->io.join();
  // The I/O thread has ended: its browsers are ours now. What did not close
  // in time goes, with the renderers and helpers of its process group.
  for (auto& [dir, b] : impl->browsers) {
    // Kills the process group of each browser, including one that has already exited, then reaps
    // it.
    b->child.signal_group(SIGKILL);
    b->child.wait();
  }
  impl->browsers.clear();
}

}  // namespace velmora::platform::webview
