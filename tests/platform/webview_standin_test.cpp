// The window layer against the stand-in browser (tests/support/standin_browser.cpp):
// what the layer sends and how it takes what a browser answers, crashes,
// stalls and garbage included. The same tests run on Linux and, under wine,
// on Windows, where they are the layer's only peer (no Edge there).
#include "platform/webview.hpp"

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
#include "webview_stage.hpp"

namespace velmora::platform::webview {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::Mailbox;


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

// A window its user closes while it is being created (at the first call of
// its set-up, or at the one that lets its page run) is handed out all the
// same, already gone: its handler hears the close, which cannot be refused,
// then the window's end, not its browser's, also where the browser ends with
// it (with a display the window is its start window, and the stand-in ends
// with it as Chromium does with its last window). A browser that dies at the
// same moment fails the creation instead, and nothing is heard.
TEST(StandinWebview, AWindowClosedWhileItIsCreatedIsHandedOutClosed) {
  struct Case {
    const char* method;
    bool display;
    bool crash;
  };
  const std::vector<Case> cases = {{"Page.enable", false, false},
                                   {"Runtime.runIfWaitingForDebugger", false, false},
                                   {"Page.enable", true, false},
                                   {"Runtime.runIfWaitingForDebugger", true, false},
                                   {"Runtime.runIfWaitingForDebugger", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.display ? " with a display" : " headless") + (c.crash ? ", crash" : ""));
    struct Heard {
      WindowEvent::Kind kind;
      bool preventable;
      bool browser_ended;
    };
    Mailbox<Heard> heard;
    Probe p;
    const Json scenario = c.crash ? Json{{"crash_on", c.method}} : Json{{"close_on", {{"method", c.method}}}};
    Stage stage(scenario, [&](Options& o) { o.headless = !c.display; });
    auto o = p.options(stage, "closing", "http://127.0.0.1:9/closing");
    o.visible = c.display;
    o.on_event = [&heard](Window&, WindowEvent& e) { heard.push({e.kind, e.preventable, e.browser_ended}); };
    auto w = stage.host().create_window(std::move(o));
    ASSERT_TRUE(stage.eventually_received(c.method));
    EXPECT_TRUE(stage.host().labels().empty());
    if (c.crash) {
      EXPECT_FALSE(w.has_value());
      stage.drain_loop();
      EXPECT_EQ(heard.size(), 0u);
      continue;
    }
    if (!w) {
      ADD_FAILURE() << w.error();
      continue;
    }
    EXPECT_FALSE(w->exists());
    EXPECT_EQ(w->label(), "closing");
    auto close = heard.pop();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->kind, WindowEvent::Kind::close_requested);
    EXPECT_FALSE(close->preventable);
    auto end = heard.pop();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, WindowEvent::Kind::destroyed);
    EXPECT_FALSE(end->browser_ended);
    stage.drain_loop();
    EXPECT_EQ(heard.size(), 0u);
  }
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


}  // namespace
}  // namespace velmora::platform::webview
