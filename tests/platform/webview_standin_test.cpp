// The window layer against the stand-in browser (tests/support/standin_browser.cpp):
// what the layer sends and how it takes what a browser answers, crashes,
// stalls and garbage included. The same tests run on Linux and, under wine,
// on Windows, where they are the layer's only peer (no Edge there).
#include "platform/webview.hpp"

#if defined(_WIN32)
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "support/eventually.hpp"
#include "support/mailbox.hpp"
#include "support/process_alive.hpp"
#include "support/temp_dir.hpp"

namespace velmora::platform::webview {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::Mailbox;

// One layer on its own event-loop thread, whose browser is the stand-in with
// the given scenario; every message the stand-in received is in its log.
// What its windows' callbacks use must outlive it: declare that first.
class Stage {
 public:
  explicit Stage(const Json& scenario = Json::object(), const std::function<void(Options&)>& tweak = {}) {
    // A folder name with a space and a non-ASCII letter: it must reach the
    // browser as one argument, unchanged.
    data_dir_ = dir_.path() / fs::path(u8"okna ż");
    std::ofstream(dir_ / "scenario.json", std::ios::binary) << scenario.dump();
    Options o;
    o.browser = VELMORA_STANDIN_EXE;
    o.headless = true;
    o.default_data_dir = data_dir_;
    o.exit_when_last_window_closes = false;
    if (tweak) tweak(o);
    host_ = std::make_unique<Host>(loop_, std::move(o));
    thread_ = std::thread([this] { loop_->run(); });
  }
  ~Stage() {
    host_->shutdown();
    loop_->request_exit(0);
    thread_.join();
  }

  Host& host() { return *host_; }
  const fs::path& data_dir() const { return data_dir_; }

  // The arguments the stand-in takes its scenario and log from.
  std::vector<std::string> standin_args() const {
    return {"--standin-script=" + utf8(dir_ / "scenario.json"), "--standin-log=" + utf8(log_path())};
  }
  fs::path log_path() const { return dir_ / "received.log"; }

  // The command line the stand-in was started with.
  std::vector<std::string> command_line() const {
    auto lines = log_lines();
    if (lines.empty()) return {};
    return Json::parse(lines.front()).get<std::vector<std::string>>();
  }
  // The messages it received so far.
  std::vector<Json> received() const {
    auto lines = log_lines();
    std::vector<Json> out;
    for (std::size_t i = 1; i < lines.size(); ++i) out.push_back(Json::parse(lines[i], nullptr, false));
    return out;
  }
  // The first received message of `method` whose text holds `part`.
  std::optional<Json> find(const std::string& method, const std::string& part = {}) const {
    for (auto& m : received()) {
      if (m.is_object() && m.value("method", "") == method && (part.empty() || m.dump().find(part) != std::string::npos)) {
        return m;
      }
    }
    return std::nullopt;
  }
  bool eventually_received(const std::string& method, const std::string& part = {}) const {
    return eventually([&] { return find(method, part).has_value(); });
  }
  // The position of a message in the log; -1 when it never came.
  long index_of(const std::string& method, const std::string& part = {}) const {
    const auto all = received();
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto& m = all[i];
      if (m.is_object() && m.value("method", "") == method && (part.empty() || m.dump().find(part) != std::string::npos)) {
        return static_cast<long>(i);
      }
    }
    return -1;
  }

  // Whatever the event loop had queued has run.
  void drain_loop() {
    Mailbox<bool> done;
    loop_->post([&] { done.push(true); });
    ASSERT_TRUE(done.pop());
  }

 private:
  static std::string utf8(const fs::path& p) {
    const auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
  }
  std::vector<std::string> log_lines() const {
    std::ifstream in(log_path(), std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // A line still being written has no end yet.
    if (!lines.empty() && Json::parse(lines.back(), nullptr, false).is_discarded()) lines.pop_back();
    return lines;
  }

  testing::TempDir dir_;
  fs::path data_dir_;
  std::shared_ptr<EventLoop> loop_ = EventLoop::create();
  std::unique_ptr<Host> host_;
  std::thread thread_;
};

struct Probe {
  Mailbox<NavigationCompleted> navigations;
  Mailbox<std::string> new_windows;
  Mailbox<std::string> filtered;
  Mailbox<bool> destroyed;  // browser_ended of the destruction

  WindowOptions options(const Stage& stage, const std::string& label, const std::string& url) {
    WindowOptions o;
    o.label = label;
    o.url = url;
    o.width = 400;
    o.height = 300;
    o.visible = false;
    o.browser_args = stage.standin_args();
    o.on_navigation_completed = [this](Window&, const NavigationCompleted& n) { navigations.push(n); };
    o.on_new_window = [this](const std::string& u) { new_windows.push(u); };
    o.on_event = [this](Window&, WindowEvent& e) {
      if (e.kind == WindowEvent::Kind::destroyed) destroyed.push(e.browser_ended);
    };
    return o;
  }
};

TEST(StandinWebview, WindowIsSetUpBeforeItsFirstNavigation) {
  Probe p;
  Stage stage;
  auto o = p.options(stage, "first", "http://127.0.0.1:9/page");
  o.init_scripts = {"window.__early = 1;"};
  o.browser_args.push_back("--mute-audio");
  auto w = stage.host().create_window(std::move(o));
  ASSERT_TRUE(w.has_value()) << w.error();
  auto nav = p.navigations.pop();
  ASSERT_TRUE(nav);
  EXPECT_TRUE(nav->success);
  EXPECT_EQ(nav->http_status, 200);

  // The browser got its pipe, its folder (one argument, as it was) and the
  // window's extra argument.
  const auto argv = stage.command_line();
  auto has = [&](const std::string& a) { return std::find(argv.begin(), argv.end(), a) != argv.end(); };
  EXPECT_TRUE(has("--remote-debugging-pipe"));
  const auto folder = stage.data_dir().u8string();
  EXPECT_TRUE(has("--user-data-dir=" + std::string(folder.begin(), folder.end())));
  EXPECT_TRUE(has("--headless"));
  EXPECT_TRUE(has("--mute-audio"));
  EXPECT_TRUE(w->muted());
  EXPECT_TRUE(fs::is_directory(stage.data_dir()));

  // Binding, page script, the window's script and the filter are in place
  // before the page may run, and the page runs before it navigates.
  const long binding = stage.index_of("Runtime.addBinding");
  const long script = stage.index_of("Page.addScriptToEvaluateOnNewDocument", "window.__early = 1;");
  const long fetch = stage.index_of("Fetch.enable");
  const long resume = stage.index_of("Runtime.runIfWaitingForDebugger");
  const long navigate = stage.index_of("Page.navigate", "http://127.0.0.1:9/page");
  EXPECT_GE(binding, 0);
  EXPECT_LT(binding, script);
  EXPECT_LT(script, fetch);
  EXPECT_LT(fetch, resume);
  EXPECT_LT(resume, navigate);

  auto pid = w->browser_pid();
  ASSERT_TRUE(pid.has_value()) << pid.error();
  EXPECT_EQ(stage.host().browser_pids(), std::vector<ProcessId>{*pid});
}

// What a navigation ends with: the filter's refusal, the server's status, a
// network failure.
TEST(StandinWebview, NavigationResults) {
  const Json scenario = {{"status", Json::array({{{"contains", "/missing"}, {"status", 404}},
                                                 {{"contains", "/down"}, {"error", "net::ERR_CONNECTION_REFUSED"}}})}};
  std::deque<Probe> probes;
  Stage stage(scenario);
  struct Case {
    std::string path;
    bool success;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/fine", true, 200, ""},
      {"/blocked", false, 0, "net::ERR_ABORTED"},
      {"/missing", false, 404, ""},
      {"/down", false, 0, "net::ERR_CONNECTION_REFUSED"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Probe& p = probes.emplace_back();
    auto o = p.options(stage, "nav" + std::to_string(n++), "http://127.0.0.1:9" + c.path);
    o.on_navigation = [&p](const std::string& url) {
      p.filtered.push(url);
      return url.find("blocked") == std::string::npos;
    };
    auto w = stage.host().create_window(std::move(o));
    ASSERT_TRUE(w.has_value()) << w.error();
    EXPECT_EQ(p.filtered.pop(), "http://127.0.0.1:9" + c.path);
    auto nav = p.navigations.pop();
    ASSERT_TRUE(nav);
    EXPECT_EQ(nav->success, c.success);
    EXPECT_EQ(nav->http_status, c.status);
    EXPECT_EQ(nav->error, c.error);
    ASSERT_TRUE(w->destroy().has_value());
    stage.drain_loop();
  }
}

TEST(StandinWebview, ApplicationPagesComeFromTheAssetSource) {
  std::deque<Probe> probes;
  Stage stage(Json::object(), [](Options& o) {
    o.content_security_policy = "default-src 'self'";
    o.assets = [](std::string_view path) -> std::optional<Asset> {
      if (path == "/start.html") return Asset{"text/html; charset=utf-8", "<p>start</p>"};
      return std::nullopt;
    };
  });
  for (const std::string page : {"start.html", "gone.html"}) {
    SCOPED_TRACE(page);
    Probe& p = probes.emplace_back();
    auto o = p.options(stage, page, "");
    o.app_page = page;
    auto w = stage.host().create_window(std::move(o));
    ASSERT_TRUE(w.has_value()) << w.error();
    auto nav = p.navigations.pop();
    ASSERT_TRUE(nav);
    ASSERT_TRUE(stage.eventually_received("Page.navigate", "http://velmora.localhost/" + page));
    ASSERT_TRUE(stage.eventually_received("Fetch.fulfillRequest", page == "start.html" ? "\"responseCode\":200"
                                                                                       : "\"responseCode\":404"));
  }
  const Json served = stage.find("Fetch.fulfillRequest", "\"responseCode\":200")->at("params");
  auto body = base64_decode(served.value("body", ""));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(std::string(body->begin(), body->end()), "<p>start</p>");
  bool policy = false;
  for (const auto& h : served.value("responseHeaders", Json::array())) {
    policy = policy || (h.value("name", "") == "Content-Security-Policy" && h.value("value", "") == "default-src 'self'");
  }
  EXPECT_TRUE(policy) << served.dump();
}

TEST(StandinWebview, PageCallReachesTheProgramAndItsAnswerThePage) {
  const Json call = {{"id", 7}, {"command", "add"}, {"args", {{"a", 2}, {"b", 40}}}};
  const Json scenario = {
      {"after_load",
       Json::array({{{"contains", "/ipc"},
                     {"events", Json::array({{{"method", "Runtime.bindingCalled"},
                                              {"params",
                                               {{"name", "__velmoraIpcPost"},
                                                {"executionContextId", "$context"},
                                                {"payload", call.dump()}}}}})}}})}};
  Probe p;
  Mailbox<std::string> origins;
  Stage stage(scenario);
  auto o = p.options(stage, "ipc", "http://127.0.0.1:9/ipc");
  o.on_invoke = [&](Window&, Invoke& invoke) {
    origins.push(invoke.origin + " " + invoke.command);
    invoke.reply.resolve(invoke.args.value("a", 0) + invoke.args.value("b", 0));
  };
  auto w = stage.host().create_window(std::move(o));
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_EQ(origins.pop(), "http://127.0.0.1:9 add");
  EXPECT_TRUE(stage.eventually_received("Runtime.evaluate", "__velmoraIpcSettle(7,true,42)"));
}

TEST(StandinWebview, EvaluateGivesTheValueOrTheScriptsError) {
  const Json scenario = {{"evaluate", Json::array({{{"contains", "document.title"}, {"value", "Tytuł"}},
                                                   {{"contains", "boom()"}, {"exception", "Error: boom"}}})}};
  Probe p;
  Stage stage(scenario);
  auto w = stage.host().create_window(p.options(stage, "eval", "http://127.0.0.1:9/eval"));
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_EQ(w->evaluate("document.title"), Json("Tytuł"));
  auto failed = w->evaluate("boom()");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Error: boom");
}

TEST(StandinWebview, WindowThePageOpensIsRefusedAndClosed) {
  const Json scenario = {{"after_load", Json::array({{{"contains", "/opener"},
                                                      {"events", Json::array({{{"open_window", "https://example.com/x"}}})}}})}};
  Probe p;
  Stage stage(scenario);
  auto w = stage.host().create_window(p.options(stage, "opener", "http://127.0.0.1:9/opener"));
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_EQ(p.new_windows.pop(), "https://example.com/x");
  // The new page never runs script and goes; the window that opened it stays.
  ASSERT_TRUE(stage.eventually_received("Target.closeTarget"));
  EXPECT_LT(stage.index_of("Emulation.setScriptExecutionDisabled"), stage.index_of("Target.closeTarget"));
  // Anything the browser said about the window came before this answer.
  EXPECT_TRUE(w->evaluate("1").has_value());
  EXPECT_TRUE(w->exists());
  EXPECT_EQ(stage.host().labels(), std::vector<std::string>{"opener"});
}

// A browser that dies answers every wait at once and ends its windows; one
// that stops answering is given up on after the call limit; bytes that are no
// message are skipped.
TEST(StandinWebview, BrowserThatCrashesEndsItsWindowsAtOnce) {
  Probe p;
  Stage stage(Json{{"crash_on", "Runtime.evaluate"}});
  auto w = stage.host().create_window(p.options(stage, "crash", "http://127.0.0.1:9/c"));
  ASSERT_TRUE(w.has_value()) << w.error();
  ASSERT_TRUE(p.navigations.pop());
  auto r = w->evaluate("1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "the browser process has ended");
  EXPECT_EQ(p.destroyed.pop(), true);
  EXPECT_FALSE(w->exists());
}

TEST(StandinWebview, BrowserThatStallsIsGivenUpOnAndEndedAtShutdown) {
  Probe p;
  Stage stage(Json{{"stall_on", "Runtime.evaluate"}}, [](Options& o) {
    o.call_timeout = std::chrono::milliseconds(300);
    o.close_grace = std::chrono::milliseconds(300);
  });
  auto w = stage.host().create_window(p.options(stage, "stall", "http://127.0.0.1:9/s"));
  ASSERT_TRUE(w.has_value()) << w.error();
  ASSERT_TRUE(p.navigations.pop());
  auto r = w->evaluate("1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "the browser did not answer in time");
  // It does not answer Browser.close either: the shutdown ends it.
  const auto pids = stage.host().browser_pids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(testing::process_alive(pids[0]));
  stage.host().shutdown();
  EXPECT_TRUE(stage.eventually_received("Browser.close"));
  EXPECT_FALSE(testing::process_alive(pids[0]));
}

TEST(StandinWebview, GarbageFromTheBrowserIsSkipped) {
  Probe p;
  Stage stage({{"garbage_on", "Runtime.evaluate"},
               {"evaluate", Json::array({{{"contains", "answer"}, {"value", 42}}})}});
  auto w = stage.host().create_window(p.options(stage, "garbage", "http://127.0.0.1:9/g"));
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_EQ(w->evaluate("answer"), Json(42));
  EXPECT_EQ(w->evaluate("answer + 0"), Json(42));
  EXPECT_TRUE(w->exists());
}

// With a display the first window is the one the browser starts with, and
// the next ones are pop-ups opened from a page of ours.
TEST(StandinWebview, WithADisplayWindowsAreTheStartWindowAndItsPopups) {
  Probe first;
  Probe second;
  Stage stage(Json::object(), [](Options& o) { o.headless = false; });
  auto a = first.options(stage, "main", "http://127.0.0.1:9/main");
  a.visible = true;
  a.title = "Okno";
  auto main = stage.host().create_window(std::move(a));
  ASSERT_TRUE(main.has_value()) << main.error();
  ASSERT_TRUE(first.navigations.pop());
  const auto argv = stage.command_line();
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--headless"), argv.end());
  // It starts on a page file of ours in its folder, named after the title.
  const auto app = std::find_if(argv.begin(), argv.end(), [](const std::string& x) { return x.starts_with("--app="); });
  ASSERT_NE(app, argv.end());
  ASSERT_TRUE(app->starts_with("--app=file:///")) << *app;
  std::string path = percent_decode(app->substr(std::string_view("--app=file://").size())).value_or("");
  if (path.size() > 2 && path[2] == ':') path.erase(0, 1);  // "/C:/..." on Windows
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(fs::path(std::u8string(path.begin(), path.end())), stage.data_dir() / "Okno.html", ec))
      << *app;
  EXPECT_EQ(stage.index_of("Target.createTarget"), -1);

  auto b = second.options(stage, "later", "http://127.0.0.1:9/later");
  b.shown_later = true;
  auto later = stage.host().create_window(std::move(b));
  ASSERT_TRUE(later.has_value()) << later.error();
  ASSERT_TRUE(second.navigations.pop());
  EXPECT_GE(stage.index_of("Runtime.evaluate", "window.open(\\\"http"), 0);
  EXPECT_EQ(stage.index_of("Target.createTarget"), -1);
  // Hidden until shown: minimised, and shown on request.
  EXPECT_GE(stage.index_of("Browser.setWindowBounds", "minimized"), 0);
  EXPECT_FALSE(later->visible());
  ASSERT_TRUE(later->show().has_value());
  EXPECT_TRUE(later->visible());
  EXPECT_GE(stage.index_of("Browser.setWindowBounds", "\"normal\""), 0);
}

TEST(StandinWebview, ABrowserThatCannotStartFailsTheWindow) {
  Probe p;
  // The layer hands the failure over as a value; the words are the caller's.
  auto seen = std::make_shared<std::optional<StartFailure>>();
  std::filesystem::path browser;
  Stage stage(Json::object(), [&](Options& o) {
    browser = o.browser = o.default_data_dir / "no-such-browser";
    o.start_failure_text = [seen](const StartFailure& f) {
      *seen = f;
      return std::string("said by the caller");
    };
  });
  auto w = stage.host().create_window(p.options(stage, "none", "http://127.0.0.1:9/"));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), "said by the caller");
  ASSERT_TRUE(seen->has_value());
  EXPECT_EQ((*seen)->step, StartFailure::Step::start);
  EXPECT_EQ((*seen)->path, browser);
  EXPECT_EQ((*seen)->code, std::errc::no_such_file_or_directory) << (*seen)->code.message();
  EXPECT_TRUE(stage.host().labels().empty());
}

#if defined(_WIN32)
// The stand-in's own top-level window in process `pid` (it makes one a page).
HWND standin_window(ProcessId pid) {
  struct Search {
    DWORD pid;
    HWND found = nullptr;
  } search{static_cast<DWORD>(pid)};
  ::EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        wchar_t name[64] = {};
        ::GetClassNameW(window, name, 64);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        if (owner != s->pid || std::wstring_view(name) != L"VelmoraStandinPage") return TRUE;
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// A window asked for without decorations loses its browser window's title
// bar and borders, one that is not resizable its sizing border and maximise
// box; the outer size stays. The stand-in's windows are real ones, framed
// and resizable as a browser's are.
TEST(StandinWebview, WindowsWithoutFrameOrResizingLoseThemOnTheBrowsersWindow) {
  struct Case {
    bool decorations;
    bool resizable;
    bool caption;  // WS_CAPTION kept
    bool sizing;   // WS_THICKFRAME and WS_MAXIMIZEBOX kept
  };
  for (const Case c : {Case{false, false, false, false}, Case{true, false, true, false}, Case{false, true, false, false},
                       Case{true, true, true, true}}) {
    SCOPED_TRACE(std::string("decorations ") + (c.decorations ? "on" : "off") + ", resizable " +
                 (c.resizable ? "on" : "off"));
    Probe p;
    Stage stage(Json{{"windows", true}}, [](Options& o) { o.headless = false; });
    auto o = p.options(stage, "startup", "http://127.0.0.1:9/startup");
    o.visible = true;
    o.width = 340;
    o.height = 260;
    o.decorations = c.decorations;
    o.resizable = c.resizable;
    auto w = stage.host().create_window(std::move(o));
    ASSERT_TRUE(w.has_value()) << w.error();
    const auto pid = w->browser_pid();
    ASSERT_TRUE(pid.has_value()) << pid.error();
    HWND native = nullptr;
    ASSERT_TRUE(eventually([&] { return (native = standin_window(*pid)) != nullptr; }));
    auto bits = [&](LONG_PTR which) { return ::GetWindowLongPtrW(native, GWL_STYLE) & which; };
    const LONG_PTR caption = c.caption ? WS_CAPTION : 0;
    const LONG_PTR sizing = c.sizing ? WS_THICKFRAME | WS_MAXIMIZEBOX : 0;
    // The change does not wait for the browser: wait for it.
    EXPECT_TRUE(eventually([&] {
      return bits(WS_CAPTION) == caption && bits(WS_THICKFRAME | WS_MAXIMIZEBOX) == sizing;
    }));
    EXPECT_EQ(bits(WS_CAPTION), caption);  // title bar and border both
    EXPECT_EQ(bits(WS_THICKFRAME | WS_MAXIMIZEBOX), sizing);
    RECT r{};
    ASSERT_TRUE(::GetWindowRect(native, &r));
    EXPECT_EQ(r.right - r.left, 340);
    EXPECT_EQ(r.bottom - r.top, 260);
  }
}
#endif

}  // namespace
}  // namespace velmora::platform::webview
