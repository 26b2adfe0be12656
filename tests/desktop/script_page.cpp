/*
 * Drives a hidden page in one shared headless browser and holds a scripted speech endpoint for
 * tests. A gtest environment creates the browser before any test and deletes it after all of them.
 * Each ScriptPage serves the fixture pages from its FakeLocalServer and opens a window whose init
 * scripts run in a fixed order: test clock, storage preset, optional test script, then the app's
 * injected script. Console calls arrive through devtools events and are stored under mu_, which
 * wakes wait_console. Promises started with start are tracked in window.__results, where null
 * means still pending.
 */
#include "script_page.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>

#include "base/json_fields.hpp"
#include "desktop/injected_scripts.hpp"
#include "native/http_handoff/http_rules.hpp"
#include "support/files.hpp"
#include "support/page_checks.hpp"
#include "support/webview_stage.hpp"

namespace velmora::testing {

namespace {

namespace webview = platform::webview;

// One browser per test process: the test's own profile folder, so page
// storage starts empty.
WebviewStage* browser = nullptr;

// SetUp runs before the first test and TearDown after the last, so every ScriptPage can use
// browser while tests run.
class BrowserEnv : public ::testing::Environment {
 public:
  void SetUp() override { browser = new WebviewStage(); }
  void TearDown() override {
    delete browser;
    browser = nullptr;
  }
};
// Registered during static initialisation; gtest takes ownership of the environment object.
const auto* env = ::testing::AddGlobalTestEnvironment(new BrowserEnv);

// Gives each window a unique label: the first is "page-1", the second "page-2".
std::atomic<int> windows{0};

// Joins console arguments with single spaces: string values as they are, other values as JSON, and
// otherwise the description. For example, values "a" and 3 give "a 3".
std::string text_of_arguments(const Json& args) {
  std::string out;
  if (!args.is_array()) return out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    if (a.contains("value") && a["value"].is_string()) out += a["value"].get<std::string>();
    else if (a.contains("value")) out += dump_json(a["value"]);
    else out += json_text_or_empty(a.value("description", Json()));
  }
  return out;
}

}  // namespace

std::string injected_fixture(const std::string& name) {
  return read_expected_file(std::string(VELMORA_TEST_SOURCE_DIR) + "/tests/fixtures/injected/" + name);
}

// Builds a 44-byte header followed by zeroed samples. With the default 400 samples the data is 800
// bytes and the RIFF size is 836; byte rate 16000 is 8000 Hz times 2 bytes, and block align is 2.
std::string wav(std::size_t samples) {
  auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  auto le16 = [](std::uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  const auto data = static_cast<std::uint32_t>(samples * 2);
  return "RIFF" + le32(36 + data) + "WAVEfmt " + le32(16) + le16(1) + le16(1) + le32(8000) + le32(16000) + le16(2) +
         le16(16) + "data" + le32(data) + std::string(data, '\0');
}

TestReply wav_reply(std::string content_type) { return TestReply::text(200, wav(), std::move(content_type)); }

// Replies are served first in, first out; held keeps each request that found no reply, in arrival
// order.
struct SpeechEndpoint::State {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<TestReply> replies;
  std::vector<ReplyControl> held;
};

SpeechEndpoint::SpeechEndpoint(FakeLocalServer& server) : s_(std::make_shared<State>()) {
  // The handler captures the shared state, not this, so it stays valid after the endpoint is
  // destroyed.
  server.http().route("/api/tts/synthesize", [s = s_](const TestRequest&) {
    std::lock_guard lk(s->mu);
    if (!s->replies.empty()) {
      TestReply r = s->replies.front();
      s->replies.erase(s->replies.begin());
      return r;
    }
    // With no scripted reply left, the request carries a new ReplyControl, and a copy is recorded
    // for held() to hand out.
    TestReply r;
    r.held = ReplyControl();
    s->held.push_back(*r.held);
    s->changed.notify_all();
    return r;
  });
}

void SpeechEndpoint::push(TestReply reply) {
  std::lock_guard lk(s_->mu);
  s_->replies.push_back(std::move(reply));
}

std::optional<ReplyControl> SpeechEndpoint::held(std::size_t n) {
  std::unique_lock lk(s_->mu);
  // Waits up to 20 s for more than n held requests; the predicate also guards against spurious
  // wakeups.
  if (!s_->changed.wait_for(lk, std::chrono::seconds(20), [&] { return s_->held.size() > n; })) return std::nullopt;
  return s_->held[n];
}

ScriptPage::ScriptPage()
    : server(FakeLocalServer::Options{.content_security_policy = std::string(server::kContentSecurityPolicy)}) {
  server.page("/app.html", injected_fixture("app.html"));
  server.page("/app.css", injected_fixture("app.css"), "text/css; charset=utf-8");
  server.page("/app.js", injected_fixture("app.js"), "text/javascript; charset=utf-8");
  server.page("/obs.html", injected_fixture("obs.html"));
}

// After the window is gone, posting a task to the browser loop and waiting for it means work
// queued earlier on the loop, such as the devtools handler that captures this, has run before the
// members are destroyed.
ScriptPage::~ScriptPage() {
  if (!window) return;
  if (window.exists()) (void)window.destroy();
  (void)velmora::testing::eventually([&] { return !window.exists(); });
  std::promise<void> drained;
  browser->loop->post([&] { drained.set_value(); });
  drained.get_future().wait();
}

void ScriptPage::open(PageSetup setup) {
  auto script = desktop::app_window_script({.label = setup.label,
                                            .origin = server.origin(),
                                            .session_token = server.token(),
                                            .smoke = setup.smoke,
                                            .smoke_creator = setup.creator});
  ASSERT_TRUE(script.has_value()) << script.error();
  // The preset is written once per tab, before anything of the page runs.
  const std::string preset = "if (!sessionStorage.getItem('__preset')) { sessionStorage.setItem('__preset', '1');"
                             " localStorage.clear(); for (const [k, v] of Object.entries(" +
                             dump_json(setup.storage) + ")) localStorage.setItem(k, v); }";
  webview::WindowOptions o;
  o.label = "page-" + std::to_string(++windows);
  o.url = server.url(setup.path);
  o.width = 1200;
  o.height = 800;
  o.visible = false;
  // Lets the hidden window play audio without a user gesture.
  o.browser_args = {"--autoplay-policy=no-user-gesture-required"};
  // The fake timers come first, so the page's own scripts see the test clock from their first
  // line.
  o.init_scripts = {injected_fixture("fake-timers.js"), preset};
  if (!setup.before.empty()) o.init_scripts.push_back(setup.before);
  o.init_scripts.push_back(*script);
  o.on_devtools_event = [this](webview::Window&, const std::string& method, const Json& params) {
    if (method != "Runtime.consoleAPICalled") return;
    std::lock_guard lk(mu_);
    console_.emplace_back(json_text_or_empty(params.value("type", Json())),
                          text_of_arguments(params.value("args", Json())));
    changed_.notify_all();
  };
  auto w = browser->host->create_window(std::move(o));
  ASSERT_TRUE(w.has_value()) << w.error();
  window = *w;
  // A failed ASSERT here only returns from open; the test continues with whatever window it has.
  ASSERT_TRUE(wait("document.readyState === 'complete'"));
}

Json ScriptPage::eval(const std::string& expression) {
  auto r = window.evaluate(expression);
  // On error the result is null, so callers keep running after the recorded failure.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error()) << "\n  in: " << expression;
  return r ? *r : Json();
}

bool ScriptPage::wait(const std::string& condition) {
  // Boolean() makes any truthy value count as true.
  if (velmora::testing::wait_for(window, "Boolean(" + condition + ")", std::chrono::seconds(30))) return true;
  ADD_FAILURE() << "never true: " << condition;
  return false;
}

void ScriptPage::start(const std::string& name, const std::string& expression) {
  const std::string key = dump_json(Json(name));
  // The name is JSON-escaped into a key. Running the expression inside then() turns a synchronous
  // throw into a rejection, and an undefined value is stored as null inside an object, so a
  // settled entry never looks pending.
  eval("(() => { window.__results = window.__results || {}; const key = " + key +
       "; window.__results[key] = null; Promise.resolve().then(() => " + expression +
       ").then(value => { window.__results[key] = { ok: true, value: value === undefined ? null : value }; }, "
       "error => { window.__results[key] = { ok: false, error: String(error && error.message !== undefined ? "
       "error.message : error), name: String(error && error.name) }; }); return true; })()");
}

Json ScriptPage::result(const std::string& name) {
  const std::string at = "window.__results[" + dump_json(Json(name)) + "]";
  if (!wait(at + " !== null")) return Json();
  return eval(at);
}

bool ScriptPage::pending(const std::string& name) {
  // Settled promises have had every turn they need once a message round-trip has passed.
  eval("new Promise(r => { const c = new MessageChannel(); c.port1.onmessage = () => r(true); c.port2.postMessage(0); })");
  return eval("window.__results[" + dump_json(Json(name)) + "] === null") == Json(true);
}

// The expression resolves to true only after the clock's advance promise settles.
void ScriptPage::advance(int ms) { eval("window.__testClock.advance(" + std::to_string(ms) + ").then(() => true)"); }

std::vector<std::string> ScriptPage::console(const std::string& type) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [t, text] : console_) {
    if (t == type) out.push_back(text);
  }
  return out;
}

bool ScriptPage::wait_console(const std::string& type, const std::string& text) {
  std::unique_lock lk(mu_);
  // Scans every stored line under the lock for up to 20 s; a line seen earlier also counts.
  return changed_.wait_for(lk, std::chrono::seconds(20), [&] {
    for (const auto& [t, line] : console_) {
      if (t == type && line.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

}  // namespace velmora::testing
