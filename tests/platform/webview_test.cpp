// The window layer in real headless Chromium, against real loopback pages.
#include "platform/webview.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <future>
#include <memory>
#include <thread>

#include "base/encoding.hpp"
#include "support/files.hpp"
#include "support/loopback_server.hpp"
#include "support/mailbox.hpp"
#include "support/processes.hpp"
#include "support/run_process.hpp"
#include "support/scoped_env.hpp"
#include "support/xvfb.hpp"
#include "platform/webview/browser_launch.hpp"
#include "support/temp_dir.hpp"
#include "support/webview_stage.hpp"
#include "support/eventually.hpp"

namespace velmora::platform::webview {
namespace {

using testing::live_processes_naming;
using testing::LoopbackServer;
using testing::Mailbox;
using testing::TempDir;

// Run as a child by BrowsersEndWhenWeCrash, before any test: opens a window,
// says so, then dies at once as a crash would.
const bool crash_helper_ran = [] {
  const char* dir = std::getenv("VELMORA_WEBVIEW_CRASH_HELPER");
  if (dir == nullptr) return false;
  Options o;
  o.headless = true;
  o.default_data_dir = dir;
  auto* host = new Host(EventLoop::create(), o);
  WindowOptions w;
  w.label = "doomed";
  if (!host->create_window(w)) std::_Exit(3);
  std::printf("ready\n");
  std::fflush(stdout);
  ::raise(SIGKILL);
  return true;
}();

// Every test of this binary shares one browser: starting Chromium is the slow part.
// The pages' servers outlive the browser that talks to them.
struct Shared {
  LoopbackServer server;
  LoopbackServer foreign;
  testing::WebviewStage stage{options()};
  TempDir& dir = stage.dir;
  std::shared_ptr<EventLoop>& loop = stage.loop;
  std::unique_ptr<Host>& host = stage.host;

  static Options options() {
    Options o;
    o.content_security_policy = "default-src 'self'; script-src 'self'; style-src 'self'";
    o.assets = [](std::string_view path) -> std::optional<Asset> {
      if (path == "/inline.html") {
        return Asset{"text/html; charset=utf-8",
                     "<!doctype html><title>t</title><script>window.__inline = true;</script>"
                     "<script src=\"/external.js\"></script>"};
      }
      if (path == "/external.js") return Asset{"text/javascript", "window.__external = 'ran';"};
      return std::nullopt;
    };
    return o;
  }
};

Shared* shared = nullptr;

class WebviewEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    shared = new Shared();
  }
  void TearDown() override { delete shared; }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new WebviewEnv);

// A window whose navigations and events land in mailboxes.
struct Probe {
  Mailbox<NavigationCompleted> navigations;
  Mailbox<std::string> filtered;
  Mailbox<std::string> new_windows;
  Mailbox<std::pair<std::string, Json>> devtools;
  Window window;

  WindowOptions options(const std::string& label, const std::string& url) {
    WindowOptions o;
    o.label = label;
    o.url = url;
    o.width = 400;
    o.height = 300;
    o.visible = false;
    o.on_navigation_completed = [this](Window&, const NavigationCompleted& n) { navigations.push(n); };
    o.on_new_window = [this](const std::string& u) { new_windows.push(u); };
    return o;
  }
  void open(WindowOptions o) {
    auto w = shared->host->create_window(std::move(o));
    ASSERT_TRUE(w.has_value()) << w.error();
    window = *w;
  }
  // Callbacks may still be on their way: wait for the window to be gone and
  // for the event loop to have run everything queued for it.
  ~Probe() {
    if (window.exists()) (void)window.destroy();
    (void)testing::eventually([&] { return !(window && window.exists()); }, std::chrono::seconds(60));
    std::promise<void> drained;
    shared->loop->post([&] { drained.set_value(); });
    drained.get_future().wait();
  }
};

TEST(Webview, InitScriptIsInPlaceForTheFirstDocument) {
  shared->server.page("/init", {200, "text/html", "<script>document.title = String(window.__early);</script>"});
  Probe p;
  auto o = p.options("init", shared->server.url("/init"));
  o.init_scripts = {"window.__early = 'seen ' + location.pathname;"};
  p.open(std::move(o));
  auto nav = p.navigations.pop();
  ASSERT_TRUE(nav);
  EXPECT_TRUE(nav->success);
  EXPECT_EQ(nav->http_status, 200);
  auto title = p.window.evaluate("document.title");
  ASSERT_TRUE(title.has_value()) << title.error();
  EXPECT_EQ(*title, "seen /init");
  ASSERT_TRUE(shared->host->window("init").has_value());
  EXPECT_EQ(shared->host->window("init")->label(), "init");
}

TEST(Webview, PageCallsNativeAndGetsAnswers) {
  shared->server.page("/ipc", {200, "text/html", "<p>ipc</p>"});
  Mailbox<std::string> origins;
  Probe p;
  auto o = p.options("ipc", shared->server.url("/ipc"));
  o.on_invoke = [&](Window& w, Invoke& call) {
    origins.push(call.origin + " " + w.label());
    if (call.command == "add") {
      call.reply.resolve(call.args.value("a", 0) + call.args.value("b", 0));
    } else if (call.command == "ignore") {
      // dropped unanswered
    } else {
      call.reply.reject("unknown command: " + call.command);
    }
  };
  p.open(std::move(o));
  ASSERT_TRUE(p.navigations.pop());
  auto sum = p.window.evaluate("window.__velmoraIpc.invoke('add', {a: 2, b: 40})");
  ASSERT_TRUE(sum.has_value()) << sum.error();
  EXPECT_EQ(*sum, 42);
  auto refused = p.window.evaluate("window.__velmoraIpc.invoke('nope').then(() => 'ok', e => 'refused: ' + e)");
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_EQ(*refused, "refused: unknown command: nope");
  auto dropped = p.window.evaluate("window.__velmoraIpc.invoke('ignore').then(() => 'ok', e => 'refused: ' + e)");
  ASSERT_TRUE(dropped.has_value()) << dropped.error();
  EXPECT_EQ(*dropped, "refused: the command was not answered");
  EXPECT_EQ(origins.pop(), "http://127.0.0.1:" + std::to_string(shared->server.port()) + " ipc");
  // The raw binding is not left lying around for page scripts.
  EXPECT_EQ(p.window.evaluate("typeof window.__velmoraIpcPost"), Json("undefined"));
}

TEST(Webview, NativeEventReachesThePage) {
  shared->server.page("/events", {200, "text/html", "<p>events</p>"});
  Probe p;
  p.open(p.options("events", shared->server.url("/events")));
  ASSERT_TRUE(p.navigations.pop());
  ASSERT_TRUE(p.window.evaluate("window.__got = []; window.__velmoraIpc.listen('ping', e => __got.push(e.payload)).then(() => 1)"));
  ASSERT_TRUE(p.window.emit("ping", Json{{"text", "a \"quoted\"\\ line\nnext"}}).has_value());
  ASSERT_TRUE(p.window.emit("other", Json(1)).has_value());
  auto got = p.window.evaluate("window.__got");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, Json::array({Json{{"text", "a \"quoted\"\\ line\nnext"}}}));
}

TEST(Webview, ApplicationPageCarriesItsPolicyAndInlineScriptIsBlocked) {
  Mailbox<Json> documents;
  Probe p;
  auto o = p.options("app", "");
  o.app_page = "inline.html";
  o.on_devtools_event = [&](Window&, const std::string& method, const Json& params) {
    if (method == "Network.responseReceived" && params.value("type", "") == "Document") documents.push(params);
  };
  p.open(std::move(o));
  auto nav = p.navigations.pop();
  ASSERT_TRUE(nav);
  EXPECT_TRUE(nav->success);
  auto doc = documents.pop();
  ASSERT_TRUE(doc);
  const Json response = doc->value("response", Json::object());
  EXPECT_EQ(response.value("url", ""), "http://velmora.localhost/inline.html");
  EXPECT_EQ(response["headers"].value("Content-Security-Policy", ""),
            "default-src 'self'; script-src 'self'; style-src 'self'");
  EXPECT_EQ(p.window.evaluate("String(window.__inline)"), Json("undefined"));
  EXPECT_EQ(p.window.evaluate("window.__external"), Json("ran"));
  EXPECT_EQ(p.window.evaluate("fetch('/missing.css').then(r => r.status)"), Json(404));
  EXPECT_EQ(p.window.evaluate("isSecureContext"), Json(true));
}

TEST(Webview, NavigationToAForeignOriginIsCancelledAndReported) {
  shared->server.page("/home", {200, "text/html", "<p>home</p>"});
  shared->foreign.page("/elsewhere", {200, "text/html", "<p>foreign</p>"});
  Probe p;
  const std::string own = "http://127.0.0.1:" + std::to_string(shared->server.port()) + "/";
  auto o = p.options("guarded", shared->server.url("/home"));
  o.on_navigation = [&p, own](const std::string& url) {
    p.filtered.push(url);
    return url.rfind(own, 0) == 0;
  };
  p.open(std::move(o));
  EXPECT_EQ(p.filtered.pop(), shared->server.url("/home"));
  ASSERT_TRUE(p.navigations.pop());
  ASSERT_TRUE(p.window.eval("location.href = " + dump_json(Json(shared->foreign.url("/elsewhere")))));
  EXPECT_EQ(p.filtered.pop(), shared->foreign.url("/elsewhere"));
  auto nav = p.navigations.pop();
  ASSERT_TRUE(nav);
  EXPECT_FALSE(nav->success);
  EXPECT_EQ(nav->http_status, 0);
  // Links without a request are decided too.
  ASSERT_TRUE(p.window.eval("location.href = 'mailto:someone@example.org'"));
  EXPECT_EQ(p.filtered.pop(), "mailto:someone@example.org");
  EXPECT_FALSE(shared->foreign.requested("/elsewhere"));
  EXPECT_EQ(p.window.evaluate("location.pathname"), Json("/home"));
}

TEST(Webview, NavigationResultsCarryTheHttpStatus) {
  shared->server.page("/ok", {200, "text/html", "<p>ok</p>"});
  shared->server.page("/gone", {404, "text/html", "<p>gone</p>"});
  shared->server.page("/broken", {500, "text/html", "<p>broken</p>"});
  Probe p;
  p.open(p.options("statuses", "about:blank"));
  struct Case {
    std::string path;
    bool success;
    int status;
  };
  for (const Case& c : {Case{"/ok", true, 200}, Case{"/gone", false, 404}, Case{"/broken", false, 500}}) {
    auto r = p.window.call_devtools("Page.navigate", {{"url", shared->server.url(c.path)}});
    ASSERT_TRUE(r.has_value()) << r.error();
    auto nav = p.navigations.pop();
    ASSERT_TRUE(nav) << c.path;
    EXPECT_EQ(nav->success, c.success) << c.path;
    EXPECT_EQ(nav->http_status, c.status) << c.path;
  }
}

// A filter runs on the layer's own thread: a window call from there would wait
// for itself, so it is refused at once instead.
TEST(Webview, WindowCallsFromTheLayerThreadAreRefusedNotDeadlocked) {
  shared->server.page("/self", {200, "text/html", "<p>self</p>"});
  Mailbox<std::string> errors;
  Probe p;
  auto o = p.options("reentrant", shared->server.url("/self"));
  o.on_navigation = [&](const std::string&) {
    WindowOptions inner;
    inner.label = "never";
    auto r = shared->host->create_window(inner);
    errors.push(r ? std::string("created") : r.error());
    return true;
  };
  p.open(std::move(o));
  EXPECT_EQ(errors.pop(), "window call made on the window-layer thread");
  auto nav = p.navigations.pop();
  ASSERT_TRUE(nav);
  EXPECT_TRUE(nav->success);
  EXPECT_FALSE(shared->host->window("never").has_value());
}

// Clicks like a user, so the popup blocker lets the page's windows through to us.
void click(Window& w, const std::string& selector) {
  auto at = w.evaluate("(() => { const r = document.querySelector(" + dump_json(Json(selector)) +
                       ").getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()");
  ASSERT_TRUE(at.has_value()) << at.error();
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    auto r = w.call_devtools("Input.dispatchMouseEvent",
                             {{"type", type}, {"x", (*at)[0]}, {"y", (*at)[1]}, {"button", "left"}, {"clickCount", 1}});
    ASSERT_TRUE(r.has_value()) << r.error();
  }
}

TEST(Webview, NewWindowsAreRefusedBeforeTheyRunScript) {
  shared->server.page("/opener", {200, "text/html",
                                  "<a id=blank target=_blank href=/popup-link style='display:block;height:40px'>x</a>"
                                  "<button id=open style='display:block;height:40px' "
                                  "onclick=\"window.open('/popup-script')\">o</button>"
                                  "<script>window.__popupRan = []; new BroadcastChannel('popups').onmessage = "
                                  "e => window.__popupRan.push(e.data);</script>"});
  // A popup that runs tells its opener, with no request needed.
  const std::string tell = "<script>new BroadcastChannel('popups').postMessage(location.pathname); "
                           "fetch('/popup-ran')</script>";
  shared->server.page("/popup-link", {200, "text/html", tell});
  shared->server.page("/popup-script", {200, "text/html", tell});
  Probe p;
  p.open(p.options("opener", shared->server.url("/opener")));
  ASSERT_TRUE(p.navigations.pop());
  click(p.window, "#blank");
  EXPECT_EQ(p.new_windows.pop(), shared->server.url("/popup-link"));
  click(p.window, "#open");
  EXPECT_EQ(p.new_windows.pop(), shared->server.url("/popup-script"));
  // Wait until the browser has no page but ours left.
  int pages = -1;
  std::optional<std::string> failed;
  (void)testing::eventually(
      [&] {
        auto targets = p.window.call_devtools("Target.getTargets", Json::object());
        if (!targets) {
          failed = targets.error();
          return true;
        }
        pages = 0;
        for (const auto& t : (*targets)["targetInfos"]) pages += t.value("type", "") == "page";
        return pages == 1;
      },
      std::chrono::seconds(10));
  ASSERT_FALSE(failed.has_value()) << *failed;
  EXPECT_EQ(pages, 1);
  // The popups' own document requests may have left already; their script never ran.
  EXPECT_FALSE(shared->server.requested("/popup-ran"));
  EXPECT_EQ(p.window.evaluate("location.pathname"), Json("/opener"));
  EXPECT_EQ(p.window.evaluate("new Promise(r => setTimeout(() => r(window.__popupRan), 50))"), Json::array());
}

TEST(Webview, WebSocketFramesArriveAsBase64) {
  const std::vector<std::string> frames = {std::string("\x00\x01\x02\xff", 4), "hello", std::string(70000, 'x')};
  shared->server.websocket("/push", frames);
  shared->server.page("/socket", {200, "text/html", "<p>socket</p>"});
  Mailbox<std::string> payloads;
  Probe p;
  auto o = p.options("socket", shared->server.url("/socket"));
  o.on_devtools_event = [&](Window&, const std::string& method, const Json& params) {
    if (method == "Network.webSocketFrameReceived" && params["response"].value("opcode", 0) == 2) {
      payloads.push(params["response"].value("payloadData", ""));
    }
  };
  p.open(std::move(o));
  ASSERT_TRUE(p.navigations.pop());
  ASSERT_TRUE(p.window.eval("window.__ws = new WebSocket('ws://127.0.0.1:" + std::to_string(shared->server.port()) +
                            "/push')"));
  for (const auto& f : frames) EXPECT_EQ(payloads.pop(), base64_encode(f));
  (void)p.window.eval("window.__ws.close()");
}

std::vector<std::string> command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

bool has(const std::vector<std::string>& args, const std::string& a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}

TEST(Webview, ReportsTheBrowserProcessId) {
  Probe p;
  p.open(p.options("pid", "about:blank"));
  auto pid = p.window.browser_pid();
  ASSERT_TRUE(pid.has_value()) << pid.error();
  const auto pids = shared->host->browser_pids();
  EXPECT_EQ(std::count(pids.begin(), pids.end(), *pid), 1);
  // The id is the browser we started, not one of its helpers.
  EXPECT_TRUE(has(command_line(*pid), "--remote-debugging-pipe"));
}

TEST(Webview, EachDataFolderHasItsOwnBrowserWithItsArguments) {
  TempDir dir;
  Probe p;
  auto o = p.options("muted", "about:blank");
  o.data_dir = dir / "capture";
  o.browser_args = {"--mute-audio", "--autoplay-policy=no-user-gesture-required"};
  p.open(std::move(o));
  EXPECT_TRUE(p.window.muted());
  EXPECT_TRUE(p.window.set_muted(true).has_value());
  EXPECT_FALSE(p.window.set_muted(false).has_value());
  // A second window of the folder shares its browser, whatever it asks for.
  Probe q;
  auto o2 = q.options("muted-too", "about:blank");
  o2.data_dir = dir / "capture";
  q.open(std::move(o2));
  EXPECT_TRUE(q.window.muted());
  auto pid = p.window.browser_pid();
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(q.window.browser_pid(), pid);

  const auto args = command_line(*pid);
  EXPECT_EQ(has(args, "--headless"), shared->host->headless());
  for (const char* flag : {"--remote-debugging-pipe", "--disable-background-networking",
                           "--disable-component-update", "--disable-sync", "--no-first-run", "--mute-audio",
                           "--autoplay-policy=no-user-gesture-required"}) {
    EXPECT_TRUE(has(args, flag)) << flag;
  }
  EXPECT_TRUE(has(args, "--user-data-dir=" + (dir / "capture").string()));
  EXPECT_EQ(has(args, "--no-sandbox"), ::geteuid() == 0);
  for (const auto& a : args) EXPECT_EQ(a.find("--remote-debugging-port"), std::string::npos) << a;
  // The shared browser of the other tests plays sound.
  Probe r;
  r.open(r.options("loud", "about:blank"));
  EXPECT_FALSE(r.window.muted());
  auto loud_pid = r.window.browser_pid();
  ASSERT_TRUE(loud_pid.has_value());
  EXPECT_NE(*loud_pid, *pid);
  const auto pids = shared->host->browser_pids();
  EXPECT_EQ(std::count(pids.begin(), pids.end(), *pid), 1);
  EXPECT_EQ(std::count(pids.begin(), pids.end(), *loud_pid), 1);
  EXPECT_FALSE(has(command_line(*loud_pid), "--mute-audio"));
  // The folder goes with the test: its browser ends first, or it would write
  // on into the folder as it is removed.
  ASSERT_TRUE(p.window.destroy().has_value());
  ASSERT_TRUE(q.window.destroy().has_value());
  shared->host->close_browser(dir / "capture");
  const auto left = shared->host->browser_pids();
  EXPECT_EQ(std::count(left.begin(), left.end(), *pid), 0);
}

std::vector<pid_t> wait_until_none_naming(const std::string& needle) {

  std::vector<pid_t> left;
  (void)testing::eventually(
      [&] {
        left = live_processes_naming(needle);
        return left.empty();
      },
      std::chrono::seconds(60));
  return left;
}

TEST(Webview, WindowWithoutPageApiHasNoBridge) {
  shared->server.page("/remote", {200, "text/html", "<p>remote</p>"});
  Mailbox<std::string> calls;
  Probe p;
  auto o = p.options("no-api", shared->server.url("/remote"));
  o.page_api = false;
  o.on_invoke = [&](Window&, Invoke& call) { calls.push(call.command); };
  p.open(std::move(o));
  ASSERT_TRUE(p.navigations.pop());
  EXPECT_EQ(p.window.evaluate("typeof window.__velmoraIpc + ' ' + typeof window.__velmoraIpcPost + ' ' + "
                              "typeof window.__velmoraIpcEmit"),
            Json("undefined undefined undefined"));
  EXPECT_EQ(calls.size(), 0u);
}

TEST(Webview, DevtoolsMessagesComeAsSentAndAnswersOnTheLoopInOrder) {
  shared->server.page("/raw", {200, "text/html", "<p>raw</p>"});
  Mailbox<std::string> seen;  // method, or "answer:" + the answer, as they reach the loop
  Probe p;
  auto o = p.options("raw", "about:blank");
  o.devtools_messages = {"Runtime.consoleAPICalled"};
  o.on_devtools_message = [&](Window&, const std::string& method, const std::string& message) {
    EXPECT_TRUE(shared->loop->in_loop_thread());
    auto parsed = Json::parse(message, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << message;
    EXPECT_EQ(parsed.value("method", ""), method);
    seen.push(method + ":" + parsed["params"]["args"][0].value("value", ""));
  };
  p.open(std::move(o));
  auto answer = [&](const char* tag) {
    return [&seen, tag](std::expected<Json, std::string> r) {
      EXPECT_TRUE(shared->loop->in_loop_thread());
      seen.push(std::string("answer:") + tag + ":" + (r ? r->value("result", Json::object()).value("type", "") : "error " + r.error()));
    };
  };
  p.window.call_devtools_async("Runtime.evaluate", {{"expression", "console.log('first')"}}, answer("a"));
  p.window.call_devtools_async("Runtime.evaluate", {{"expression", "console.log('second')"}}, answer("b"));
  p.window.call_devtools_async("No.suchMethod", Json::object(), answer("c"));
  // Each call's console event is sent before its answer, and both keep that order on the loop.
  EXPECT_EQ(seen.pop(), "Runtime.consoleAPICalled:first");
  EXPECT_EQ(seen.pop(), "answer:a:undefined");
  EXPECT_EQ(seen.pop(), "Runtime.consoleAPICalled:second");
  EXPECT_EQ(seen.pop(), "answer:b:undefined");
  auto failed = seen.pop();
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->starts_with("answer:c:error ")) << *failed;
}

TEST(Webview, PostedEventsKeepTheirOrderAndMemberOrder) {
  shared->server.page("/posted", {200, "text/html", "<p>posted</p>"});
  Probe p;
  p.open(p.options("posted", shared->server.url("/posted")));
  ASSERT_TRUE(p.navigations.pop());
  ASSERT_TRUE(p.window.evaluate(
      "window.__got = []; window.__velmoraIpc.listen('update', e => __got.push(JSON.stringify(e.payload))).then(() => 1)"));
  OrderedJson update = OrderedJson::object();
  update["kind"] = "status";
  update["message"] = "<b>not markup</b>";
  update["count"] = 0;
  p.window.post_emit("update", update);
  p.window.post_emit("update", Json{{"z", 1}, {"a", 2}});
  p.window.post_emit("other", Json(3));
  ASSERT_TRUE(p.window.evaluate("new Promise(r => { const t = () => __got.length >= 2 ? r(1) : setTimeout(t, 10); t(); })"));
  EXPECT_EQ(p.window.evaluate("__got"),
            (Json::array({R"({"kind":"status","message":"<b>not markup</b>","count":0})", R"({"a":2,"z":1})"})));
}

TEST(WebviewLifetime, AFoldersBrowserEndsWhenClosedAndANewOneStartsForTheNextWindow) {
  TempDir dir;
  const auto folder = dir / "probe";
  auto open_in_folder = [&](Probe& p, const std::string& label) {
    auto o = p.options(label, "about:blank");
    o.data_dir = folder;
    p.open(std::move(o));
  };
  Probe first;
  open_in_folder(first, "folder-1");
  auto pid = first.window.browser_pid();
  ASSERT_TRUE(pid.has_value());
  // A browser that still has a window is left alone.
  shared->host->close_browser(folder);
  EXPECT_EQ(first.window.evaluate("1 + 1"), Json(2));
  ASSERT_TRUE(first.window.destroy().has_value());
  shared->host->close_browser(folder);
  EXPECT_EQ(wait_until_none_naming(folder.string()), std::vector<pid_t>{});
  const auto pids = shared->host->browser_pids();
  EXPECT_EQ(std::count(pids.begin(), pids.end(), *pid), 0);

  // A window asked for while the folder's browser is ending waits and gets a new one.
  Probe second;
  open_in_folder(second, "folder-2");
  ASSERT_TRUE(second.window.destroy().has_value());
  std::thread closer([&] { shared->host->close_browser(folder); });
  Probe third;
  open_in_folder(third, "folder-3");
  closer.join();
  EXPECT_EQ(third.window.evaluate("2 + 2"), Json(4));
  ASSERT_TRUE(third.window.destroy().has_value());
  shared->host->close_browser(folder);
  EXPECT_EQ(wait_until_none_naming(folder.string()), std::vector<pid_t>{});
}


// A browser program that stands in front of Chromium, to start slowly, die
// at once or never answer.
std::filesystem::path browser_script(const TempDir& dir, const std::string& body) {
  const auto path = dir / "browser.sh";
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// A browser's start waits as long as its process lives (up to the start
// limit), however short the limit of calls on a running browser is.
TEST(WebviewStart, AStartingBrowserGetsAsLongAsItLivesUpToTheStartLimit) {
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds start_timeout;
    std::optional<std::string> error;  // nothing: the window is made
  };
  const Case cases[] = {
      {"slow start", "sleep 2\nexec /usr/bin/chromium \"$@\"", std::chrono::seconds(60), std::nullopt},
      {"dies at once", "exit 3", std::chrono::seconds(60), "the browser process has ended"},
      {"never answers", "sleep 60", std::chrono::seconds(1), "the browser did not answer in time"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Options o;
    o.headless = true;
    o.browser = browser_script(dir, c.script);
    o.default_data_dir = dir / "data";
    // Still far below the slow start (a 2 s sleep before Chromium), but a
    // loaded machine may take a few hundred ms for the hops before the start.
    o.call_timeout = std::chrono::seconds(1);
    o.start_timeout = c.start_timeout;
    o.close_grace = std::chrono::milliseconds(100);
    o.exit_when_last_window_closes = false;
    Host host(EventLoop::create(), o);
    WindowOptions w;
    w.label = "first";
    auto window = host.create_window(w);
    if (c.error) {
      ASSERT_FALSE(window.has_value()) << c.name;
      EXPECT_EQ(window.error(), *c.error) << c.name;
      EXPECT_FALSE(host.window("first").has_value()) << c.name;
    } else {
      ASSERT_TRUE(window.has_value()) << c.name << ": " << window.error();
      EXPECT_TRUE(window->exists()) << c.name;
    }
    host.shutdown();
    EXPECT_EQ(wait_until_none_naming(dir.path().string()), std::vector<pid_t>{}) << c.name;
  }
}

// The browser's socket folders in a temporary folder.
std::vector<std::string> socket_folders_in(const std::filesystem::path& temp) {
  std::vector<std::string> out;
  for (const auto& name : testing::entry_names(temp)) {
    if (name.starts_with("org.chromium.Chromium.")) out.push_back(name);
  }
  return out;
}

// A browser that does not close in time is ended at the shutdown, and the
// folder it keeps its socket in (in the temporary folder, where it would
// stay) goes with it.
TEST(WebviewLifetime, ABrowserEndedAtTheShutdownLeavesNothingInTheTemporaryFolder) {
  TempDir dir;
  const auto temp = dir / "tmp";
  std::filesystem::create_directory(temp);
  testing::ScopedEnv tmpdir("TMPDIR", temp.string());
  Options o;
  o.headless = true;
  o.default_data_dir = dir / "data";
  o.close_grace = std::chrono::milliseconds(100);
  o.exit_when_last_window_closes = false;
  Host host(EventLoop::create(), o);
  WindowOptions w;
  w.label = "stopped";
  auto window = host.create_window(w);
  ASSERT_TRUE(window.has_value()) << window.error();
  const auto pid = window->browser_pid();
  ASSERT_TRUE(pid.has_value());
  ASSERT_TRUE(testing::eventually([&] { return socket_folders_in(temp).size() == 1; }));
  // Stopped, it answers nothing and cannot end by itself.
  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGSTOP), 0);
  host.shutdown();
  EXPECT_EQ(wait_until_none_naming(dir.path().string()), std::vector<pid_t>{});
  EXPECT_EQ(socket_folders_in(temp), std::vector<std::string>{});
}

TEST(WebviewHeadless, FollowsTheDisplayUnlessToldOtherwise) {
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  auto loop = EventLoop::create();
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  EXPECT_TRUE(Host(loop, Options{}).headless());
  ::setenv("DISPLAY", ":99", 1);
  EXPECT_FALSE(Host(loop, Options{}).headless());
  Options forced;
  forced.headless = true;
  EXPECT_TRUE(Host(loop, forced).headless());
  if (display) {
    ::setenv("DISPLAY", saved.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

TEST(Webview, WindowsAreFoundByLabelShownHiddenAndCloseCanBeRefused) {
  Mailbox<std::string> events;
  std::atomic<bool> refuse{true};
  Probe p;
  auto o = p.options("closing", "about:blank");
  o.on_event = [&](Window&, WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::close_requested) {
      events.push("close");
      if (refuse) e.prevent();
    } else {
      events.push("destroyed");
    }
  };
  p.open(std::move(o));
  EXPECT_FALSE(p.window.visible());
  ASSERT_TRUE(p.window.show()) << p.window.show().error();
  EXPECT_TRUE(p.window.visible());
  ASSERT_TRUE(p.window.focus());
  ASSERT_TRUE(p.window.hide());
  EXPECT_FALSE(p.window.visible());
  auto again = shared->host->create_window(p.options("closing", "about:blank"));
  EXPECT_FALSE(again.has_value());
  p.window.request_close();
  EXPECT_EQ(events.pop(), "close");
  ASSERT_TRUE(shared->host->window("closing").has_value());
  EXPECT_TRUE(p.window.exists());
  refuse = false;
  p.window.request_close();
  EXPECT_EQ(events.pop(), "close");
  EXPECT_EQ(events.pop(), "destroyed");
  EXPECT_FALSE(shared->host->window("closing").has_value());
  EXPECT_FALSE(p.window.exists());
  EXPECT_FALSE(p.window.eval("1").has_value());
}



TEST(WebviewLifetime, ClosingTheLastWindowEndsTheLoopAndLeavesNoBrowser) {
  TempDir dir;
  auto loop = EventLoop::create();
  Options o;
  o.headless = true;
  o.default_data_dir = dir / "own-browser";
  Host host(loop, o);
  int code = -1;
  std::thread runner([&] { code = loop->run(); });
  WindowOptions w;
  w.label = "only";
  auto window = host.create_window(w);
  ASSERT_TRUE(window.has_value()) << window.error();
  EXPECT_FALSE(live_processes_naming(dir.path().string()).empty());
  window->request_close();
  runner.join();
  EXPECT_EQ(code, 0);
  host.shutdown();
  EXPECT_EQ(wait_until_none_naming(dir.path().string()), std::vector<pid_t>{});
}

// Chromium with a display starts each run on a metrics file of 4 MiB under
// the folder's BrowserMetrics/ and leaves it there: eight starts and quits
// through the layer leave at most two (the last run's and Chromium's spare).
TEST(WebviewLifetime, StartsDoNotPileUpMetricsFiles) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) {
    GTEST_SKIP() << "/usr/bin/Xvfb is missing (scripts/install-deps.sh installs xvfb)";
  }
  auto xvfb = testing::start_xvfb("/usr/bin/Xvfb", "1280x800x24", std::chrono::seconds(60));
  ASSERT_TRUE(xvfb.has_value()) << xvfb.error();
  testing::ScopedEnv display("DISPLAY", ":" + std::to_string(xvfb->display));
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  TempDir dir;
  const auto folder = dir / "windows";
  auto metrics_files = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with("BrowserMetrics") && it->path().extension() == ".pma") ++n;
    }
    return n;
  };
  for (int start = 1; start <= 8; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    Options o;
    o.headless = false;
    o.default_data_dir = folder;
    o.exit_when_last_window_closes = false;
    Host host(EventLoop::create(), o);
    WindowOptions w;
    w.label = "run-" + std::to_string(start);
    w.url = "about:blank";
    w.visible = true;  // a window never shown gets a headless browser
    auto window = host.create_window(w);
    ASSERT_TRUE(window.has_value()) << window.error();
    EXPECT_EQ(window->evaluate("1 + 1"), Json(2));
    // Chromium makes a run's file in the background some time after its
    // start, and on a busy machine a run can quit first: the first run waits
    // for it, which shows that Chromium writes them in this mode at all
    // (else the bound below proves nothing).
    if (start == 1) {
      EXPECT_TRUE(testing::eventually([&] { return metrics_files() >= 1; }, std::chrono::seconds(60)))
          << "Chromium wrote no metrics file in this mode";
    }
    host.shutdown();
  }
  EXPECT_LE(metrics_files(), 2u);
  xvfb->process.kill();
  xvfb->process.wait();
}

TEST(WebviewLifetime, BrowsersEndWhenWeCrash) {
  TempDir dir;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // Nothing ends in order here: what the browser keeps in the temporary
  // folder stays in the test's own.
  std::filesystem::create_directory(dir / "tmp");
  auto r = testing::run_process({self}, {{"VELMORA_WEBVIEW_CRASH_HELPER", (dir / "crash").string()},
                                         {"TMPDIR", (dir / "tmp").string()}});
  EXPECT_NE(r.out.find("ready"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.exit_code, -1);  // killed
  EXPECT_EQ(wait_until_none_naming(dir.path().string()), std::vector<pid_t>{});
}

}  // namespace
}  // namespace velmora::platform::webview

namespace velmora::platform::webview {
namespace {

// What a browser with a display is started with: its first window an app
// window on a blank page of the window's title and shade, or no window.
TEST(BrowserLaunch, AppWindowStartAndBlankPage) {
  const auto with_app = browser_command_line("/usr/bin/chromium", "/d", false, {"--mute-audio"}, "data:x");
  EXPECT_NE(std::find(with_app.begin(), with_app.end(), "--app=data:x"), with_app.end());
  EXPECT_EQ(std::find(with_app.begin(), with_app.end(), "--no-startup-window"), with_app.end());
  EXPECT_EQ(std::find(with_app.begin(), with_app.end(), "--test-type") != with_app.end(), ::geteuid() == 0);
  const auto plain = browser_command_line("/usr/bin/chromium", "/d", true, {});
  EXPECT_NE(std::find(plain.begin(), plain.end(), "--no-startup-window"), plain.end());
  EXPECT_EQ(std::find(plain.begin(), plain.end(), "--test-type"), plain.end());

  EXPECT_EQ(blank_app_page("A<b&c \xc2\xb7", std::array<int, 3>{23, 23, 27}),
            "<!doctype html><title>A&lt;b&amp;c \xc2\xb7</title><body style=\"margin:0;background:rgb(23,23,27)\">");
}

// The start page lies in the browser's folder under the window's title, so
// the name Chromium makes of its address is a short path of ours.
TEST(BrowserLaunch, StartPageIsAFileNamedAfterTheTitle) {
  testing::TempDir dir;
  auto url = write_start_page(dir.path() / "folder", "Velmora TT \xc2\xb7 OBS/x", "<title>T</title>");
  ASSERT_TRUE(url.has_value()) << url.error().code.message();
  EXPECT_EQ(*url, "file://" + (dir.path() / "folder").string() + "/Velmora%20TT%20%20OBSx.html");
  std::ifstream in(dir.path() / "folder" / "Velmora TT  OBSx.html");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "<title>T</title>");
}

// With a display every window gets the class asked for; headless, none.
TEST(BrowserLaunch, WindowClassWithADisplayOnly) {
  const auto headed = browser_command_line("/usr/bin/chromium", "/d", false, {}, "data:x", "VelmoraTT");
  EXPECT_NE(std::find(headed.begin(), headed.end(), "--class=VelmoraTT"), headed.end());
  const auto headless = browser_command_line("/usr/bin/chromium", "/d", true, {}, std::nullopt, "VelmoraTT");
  EXPECT_EQ(std::find(headless.begin(), headless.end(), "--class=VelmoraTT"), headless.end());
  const auto unnamed = browser_command_line("/usr/bin/chromium", "/d", false, {}, "data:x");
  EXPECT_EQ(std::count_if(unnamed.begin(), unnamed.end(), [](const std::string& a) { return a.starts_with("--class"); }),
            0);
}

// The window a browser starts with is placed in Chromium's own settings, by
// the name Chromium gives the application of its start address: its size
// from the first frame, centred where Chromium last saw the work area.
TEST(BrowserLaunch, AppWindowPlacedBeforeTheStart) {
  testing::TempDir dir;
  // A data address: Chromium's name for its application has no dots, so the
  // settings hold it under one key.
  const std::string url = "data:text/html,VelmoraTT";
  auto placement = [&] {
    std::ifstream in(dir.path() / "Default" / "Preferences");
    const Json prefs = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    return prefs["browser"]["app_window_placement"]["_text/html,VelmoraTT"];
  };
  place_app_window(dir.path(), url, 340, 260);
  EXPECT_EQ(placement(), Json::parse(R"({"left":0,"top":0,"right":340,"bottom":260,"maximized":false})"));
  // A fresh profile on a display that gave its work area (a panel on the left): centred on it.
  testing::TempDir fresh;
  place_app_window(fresh.path(), url, 340, 260, std::array<int, 4>{40, 0, 1920, 1080});
  {
    std::ifstream in(fresh.path() / "Default" / "Preferences");
    const Json prefs = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    EXPECT_EQ(prefs["browser"]["app_window_placement"]["_text/html,VelmoraTT"],
              Json::parse(R"({"left":810,"top":410,"right":1150,"bottom":670,"maximized":false,"work_area_left":40,
                              "work_area_top":0,"work_area_right":1920,"work_area_bottom":1080})"));
  }
  // Chromium saved where it was on a 1920 x 1200 screen (a later start).
  Json saved = Json::parse(R"({"left":5,"top":7,"right":1505,"bottom":907,"maximized":false,"work_area_left":0,
                               "work_area_top":0,"work_area_right":1920,"work_area_bottom":1200})");
  {
    std::ifstream in(dir.path() / "Default" / "Preferences");
    Json prefs = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    prefs["browser"]["app_window_placement"]["_text/html,VelmoraTT"] = saved;
    std::ofstream(dir.path() / "Default" / "Preferences", std::ios::trunc) << prefs.dump();
  }
  place_app_window(dir.path(), url, 340, 260);
  EXPECT_EQ(placement(), Json::parse(R"({"left":790,"top":470,"right":1130,"bottom":730,"maximized":false,
                                         "work_area_left":0,"work_area_top":0,"work_area_right":1920,
                                         "work_area_bottom":1200})"));
  // The display's area now, over the one Chromium saw before.
  place_app_window(dir.path(), url, 340, 260, std::array<int, 4>{0, 0, 1280, 1024});
  EXPECT_EQ(placement(), Json::parse(R"({"left":470,"top":382,"right":810,"bottom":642,"maximized":false,
                                         "work_area_left":0,"work_area_top":0,"work_area_right":1280,
                                         "work_area_bottom":1024})"));
  // A file address of a folder with dots: one key, as Chromium reads it.
  place_app_window(dir.path(), "file:///a/b.c/VelmoraTT", 710, 535);
  {
    std::ifstream in(dir.path() / "Default" / "Preferences");
    const Json prefs = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    const Json nested = prefs["browser"]["app_window_placement"]["_/a/b.c/VelmoraTT"];
    EXPECT_EQ(nested.value("right", 0) - nested.value("left", 0), 710) << nested.dump();
    EXPECT_EQ(nested.value("bottom", 0) - nested.value("top", 0), 535) << nested.dump();
  }
  std::ofstream(dir.path() / "Default" / "Preferences", std::ios::trunc) << "{broken";
  place_app_window(dir.path(), url, 340, 260);
  std::ifstream kept(dir.path() / "Default" / "Preferences");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "{broken");
}

// Chromium's profile settings get translation off; an unreadable file is left alone.
TEST(BrowserLaunch, TranslationOffInTheProfileSettings) {
  testing::TempDir dir;
  turn_off_translation(dir.path());
  EXPECT_EQ(testing::read_file(dir.path() / "Default" / "Preferences"), R"({"translate":{"enabled":false}})");
  std::ofstream(dir.path() / "Default" / "Preferences", std::ios::trunc) << R"({"a":1,"translate":{"x":2}})";
  turn_off_translation(dir.path());
  EXPECT_EQ(Json::parse(testing::read_file(dir.path() / "Default" / "Preferences")),
            Json::parse(R"({"a":1,"translate":{"x":2,"enabled":false}})"));
  std::ofstream(dir.path() / "Default" / "Preferences", std::ios::trunc) << "{broken";
  turn_off_translation(dir.path());
  EXPECT_EQ(testing::read_file(dir.path() / "Default" / "Preferences"), "{broken");
}

}  // namespace
}  // namespace velmora::platform::webview
