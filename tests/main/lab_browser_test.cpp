// The lab dashboard in headless Chromium against the real lab: probes started
// and stopped from the page, the counter, the 20-line log, refusals, and
// text that is never parsed as markup.
#include <algorithm>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "main/lab/lab.hpp"
#include "base/json_fields.hpp"
#include "main/lab/probe.hpp"
#include "main/lab/fixture_server.hpp"
#include "native/live/push_frame.hpp"
#include "support/headed_display.hpp"
#include "support/x_window_log.hpp"
#include "support/http_test_server.hpp"
#include "support/page_checks.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_tls.hpp"
#include "support/ws_test_server.hpp"

namespace velmora::cli {
namespace {

using platform::webview::Window;

// Builds one push frame holding a single chat message with the given text. The same id goes into
// both the message and the frame.
std::string chat_frame(std::string_view text, std::int64_t id) {
  live::Batch batch;
  batch.messages.push_back(live::RawMessage{"WebcastChatMessage", lab::encode_fixture_chat(text), id, false});
  return live::encode_push_frame("msg", live::encode_batch(batch), id);
}

using testing::text_of;
using testing::wait_for;

// Reads the log list's texts in document order. A failed evaluation gives a null Json, which the
// callers' size and array checks then reject.
Json log_items(Window& w) {
  return w.evaluate("[...document.querySelectorAll('#log li')].map(li => li.textContent)").value_or(Json());
}

// Polls for up to a minute until no live process is named by the needle. The tests pass a probe's
// profile folder to show that the probe's browser was ended.
bool no_process_naming(const std::string& needle) {
  return testing::eventually([&] { return testing::live_processes_naming(needle).empty(); }, std::chrono::seconds(60));
}

// The loopback LIVE page: its socket sends `count` chats, then stays open.
struct LivePeers {
  // The push peer sends chats numbered 1 to count, then reads until the client closes. Keeping the
  // socket open keeps the probe running until it is stopped.
  explicit LivePeers(int count)
      : push(
            [count](testing::WsTestPeer& peer) -> asio::awaitable<void> {
              for (int i = 1; i <= count; ++i) co_await peer.send_binary(chat_frame("chat " + std::to_string(i), i));
              while (co_await peer.read()) {
              }
            },
            {.tls = true}),
        web({.tls = true}) {
    // Both peers use TLS on localhost. The socket address is embedded in the page's script through
    // dump_json, so it arrives as a valid quoted JavaScript string.
    const std::string socket = "wss://localhost:" + std::to_string(push.port()) + "/webcast/im/push";
    web.route("/@creator.one/live", [socket](const testing::TestRequest&) {
      return testing::TestReply::text(
          200, "<!doctype html><script>new WebSocket(" + dump_json(Json(socket)) + ");</script>", "text/html");
    });
  }
  // Points the lab's web base and main domain at the loopback page server, so a probe for
  // creator.one loads the routed page.
  net::Endpoints endpoints() const {
    net::Endpoints e;
    e.tiktok_web_base = web.base_url("localhost");
    e.tiktok_main_domain = "localhost";
    return e;
  }
  testing::WsTestServer push;
  testing::HttpTestServer web;
};

// Runs the lab in process, with its profile and the shell's data folder redirected into a per-test
// temporary directory through the environment. A check runs on a separate thread.
class Dashboard : public ::testing::Test {
 protected:
  // The profile and the shell's default browser folder (the dashboard's) are the test's own.
  void SetUp() override {
    ::setenv("VELMORA_LAB_PROFILE_DIR", (dir_ / "profile").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  }
  // Removes the variables again so later tests in the same process do not inherit this test's
  // folders.
  void TearDown() override {
    ::unsetenv("VELMORA_LAB_PROFILE_DIR");
    ::unsetenv("XDG_DATA_HOME");
  }

  // Runs the lab with its dashboard; `check` runs on a thread of its own
  // with the dashboard loaded and ready, then the lab is closed.
  int run(std::function<void(desktop::App&, Window&)> check, net::Endpoints endpoints = {}, bool headless = true) {
    // The trust flag lets the probes' browser accept the loopback peers' test certificates.
    LabRunOptions options;
    options.headless = headless;
    options.lab.endpoints = std::move(endpoints);
    options.lab.capture_browser_args = {testing::chromium_trust_flag()};
    // The check blocks while waiting on the page, so it runs on its own thread, not the
    // application's. request_exit(0) follows whether the check passed or failed, which is why
    // every test expects exit code 0.
    options.after_setup = [this, check](desktop::App& app) {
      checker_ = std::thread([&app, check] {
        auto w = app.window(kDashboardLabel);
        // Ready means fully loaded with the fixture button enabled. Clicks sent before that could
        // be lost.
        if (!w || !wait_for(*w, "document.readyState === 'complete' && !document.getElementById('fixture').disabled")) {
          ADD_FAILURE() << "the dashboard did not become ready";
        } else {
          check(app, *w);
        }
        app.request_exit(0);
      });
    };
    // The check ends before the application does, even when the run ends first.
    options.before_teardown = [this](desktop::App&) {
      // Joining here keeps the app and its windows alive while the check may still be using them.
      if (checker_.joinable()) checker_.join();
    };
    const int code = lab_run_with(std::move(options));
    // Covers a run where before_teardown did not join. joinable() makes the second join a no-op
    // when the thread is already joined.
    if (checker_.joinable()) checker_.join();
    return code;
  }

  // Per-test folder; its profile and data subfolders receive the environment paths set in SetUp.
  testing::TempDir dir_;
  // Captures the app by reference, so it must be joined before the app is torn down.
  std::thread checker_;
};

TEST_F(Dashboard, FixtureProbeFromThePage) {
  const int code = run([&](desktop::App& app, Window& w) {
    EXPECT_EQ(w.evaluate("document.title"), Json("Velmora TT Nevri Lab"));
    EXPECT_EQ(text_of(w, "#status"), "Gotowy do próby");
    // Before any probe the counter shows zero events. The noun form is checked again after one
    // event and after twenty-two.
    EXPECT_EQ(text_of(w, ".counter"), "0 zdarzeń");
    EXPECT_EQ(w.evaluate("document.getElementById('stop').disabled"), Json(true));
    ASSERT_TRUE(w.eval("document.getElementById('fixture').click()"));
    ASSERT_TRUE(wait_for(w, "document.getElementById('status').textContent === 'Próba zakończona'"))
        << text_of(w, "#status") << " " << log_items(w).dump();
    // The noun agrees with the count.
    EXPECT_EQ(text_of(w, ".counter"), "1 zdarzenie");
    Json log = log_items(w);
    // At least four lines are needed for the checks that follow: the start line, the page-loaded
    // line, the received event and the pass line.
    ASSERT_TRUE(log.is_array() && log.size() >= 4) << log.dump();
    // Newest first, in plain words: no "CDP", "wynik true" or "protobuf".
    EXPECT_EQ(log.front(), "Test lokalny zaliczony: zdarzenie ze strony przesz\u0142o przez dekoder programu.");
    EXPECT_EQ(log[1], "Odebrano zdarzenie chat.");
    // The oldest line comes last, and after a fixture run it is the start line.
    EXPECT_EQ(log.back(), "Uruchomiono próbę fixture.");
    for (const auto& line : log) {
      const std::string text = line.get<std::string>();
      for (const char* jargon : {"CDP", "wynik true", "protobuf"}) {
        EXPECT_EQ(text.find(jargon), std::string::npos) << text;
      }
    }
    // The page-loaded line may sit anywhere among the others, so it is searched for rather than
    // indexed.
    EXPECT_NE(std::find(log.begin(), log.end(), Json("Strona wczytana (HTTP 200).")), log.end()) << log.dump();
    // After the run, only the last button in document order is still disabled.
    EXPECT_EQ(w.evaluate("[...document.querySelectorAll('button')].map(b => b.disabled)"),
              Json::array({false, false, false, true}));
    // Probe windows are numbered per run. The fixture run was probe 1, and its window must be
    // closed by now.
    EXPECT_FALSE(app.window(probe_label(1)).has_value());
    EXPECT_TRUE(no_process_naming((dir_ / "profile" / "fixture").string())) << "the probe's browser outlived it";

    // The page as laid out: its size, its dark scheme, its buttons.
    EXPECT_EQ(w.evaluate("[innerWidth, innerHeight]"), Json::array({710, 535}));
    // Computed styles come back as rgb() strings and pixel sizes, so the expected values use those
    // forms.
    EXPECT_EQ(w.evaluate("(() => { const s = getComputedStyle(document.documentElement); "
                         "return [s.colorScheme, s.backgroundColor, s.color, s.fontSize]; })()"),
              Json::array({"dark", "rgb(16, 23, 25)", "rgb(232, 239, 236)", "15px"}));
    EXPECT_EQ(w.evaluate("(() => { const b = getComputedStyle(document.getElementById('fixture')); "
                         "const s = getComputedStyle(document.getElementById('stop')); "
                         "return [b.backgroundColor, b.color, b.fontWeight, s.backgroundColor, s.opacity]; })()"),
              Json::array({"rgb(130, 215, 187)", "rgb(18, 45, 37)", "600", "rgb(34, 50, 45)", "0.55"}));
    EXPECT_EQ(w.evaluate("(() => { const l = getComputedStyle(document.getElementById('log')); "
                         "return [l.minHeight, l.maxHeight, l.overflowY]; })()"),
              Json::array({"92px", "162px", "auto"}));
  });
  EXPECT_EQ(code, 0);
}

// Twenty-two chats exceed the log's 20-line limit. The log keeps only the newest lines while the
// counter still counts all of them.
TEST_F(Dashboard, BrowserProbeCountsUntilStopped) {
  LivePeers peers(22);
  const int code = run(
      [&](desktop::App& app, Window& w) {
        // Enter in the nick field starts a browser probe.
        ASSERT_TRUE(w.eval("const i = document.getElementById('username'); i.value = '@creator.one'; i.focus();"));
        // Sends Enter as real key events through DevTools, so the page's keyboard handling starts
        // the probe rather than a scripted click. Only keyDown and char carry the text.
        for (const char* type : {"keyDown", "char", "keyUp"}) {
          Json key = {{"type", type}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}};
          if (std::string(type) != "keyUp") key["text"] = "\r";
          ASSERT_TRUE(w.call_devtools("Input.dispatchKeyEvent", key).has_value());
        }
        ASSERT_TRUE(wait_for(w, "document.getElementById('count').textContent === '22'"));
        EXPECT_EQ(text_of(w, "#status"), "Odbiór zdarzeń działa");
        Json log = log_items(w);
        // Exactly 20 lines, all chats: the earlier start and status lines have been pushed out of
        // the capped log.
        ASSERT_EQ(log.size(), 20u) << log.dump();
        for (const auto& line : log) EXPECT_EQ(line, "Odebrano zdarzenie chat.");
        // While a probe runs, the nick field is locked and stop is enabled.
        EXPECT_EQ(w.evaluate("[document.getElementById('username').disabled, document.getElementById('stop').disabled]"),
                  Json::array({true, false}));
        // The probe goes on while events flow, until it is stopped.
        ASSERT_TRUE(app.window(probe_label(1)).has_value());
        ASSERT_TRUE(w.eval("document.getElementById('stop').click()"));
        ASSERT_TRUE(wait_for(w, "document.getElementById('status').textContent === 'Próba zakończona'"));
        EXPECT_EQ(log_items(w).front(), kProbeStopped);
        EXPECT_EQ(text_of(w, ".counter"), "22 zdarzenia");  // kept until the next start
        EXPECT_FALSE(app.window(probe_label(1)).has_value());
        // The browser probe uses a profile subfolder of its own, separate from the fixture's.
        EXPECT_TRUE(no_process_naming((dir_ / "profile" / "tiktok").string())) << "the probe's browser outlived it";
      },
      peers.endpoints());
  EXPECT_EQ(code, 0);
}

TEST_F(Dashboard, RefusalsAreShownAsText) {
  LivePeers peers(0);
  const int code = run(
      [&](desktop::App&, Window& w) {
        // An invalid nick: refused, the controls come back.
        ASSERT_TRUE(w.eval("document.getElementById('username').value = 'ab-c';"
                           "document.querySelector('button[value=browser]').click()"));
        ASSERT_TRUE(wait_for(w, "document.getElementById('status').textContent === 'Błąd uruchomienia'"));
        // The invalid nick is refused before any probe starts, so the refusal is the log's only
        // line.
        EXPECT_EQ(log_items(w), Json::array({"Wpisz poprawny nick TikTok."}));
        EXPECT_EQ(w.evaluate("document.getElementById('fixture').disabled"), Json(false));

        // A refusal text carrying markup stays text.
        const std::string markup = "<img src=x onerror=\"window.__ran = 1\"><b>bold</b>";
        // Gives the standard button a value of raw markup, so that text is sent as the mode. The
        // refusal echoes it in quoted form, which the find below looks for.
        ASSERT_TRUE(w.eval("const b = document.querySelector('button[value=standard]'); b.value = " +
                           dump_json(Json(markup)) + "; document.getElementById('username').value = 'x'; b.click()"));
        ASSERT_TRUE(wait_for(w, "document.querySelectorAll('#log li').length === 1 && "
                                "document.getElementById('status').textContent === 'Błąd uruchomienia'"));
        // An empty log yields an empty string, so the find below fails plainly instead of indexing
        // an empty array.
        const Json shown_items = log_items(w);
        const std::string shown = shown_items.empty() ? "" : json_text_or_empty(shown_items[0]);
        EXPECT_NE(shown.find(dump_json(Json(markup))), std::string::npos) << shown;
        // No img or b element appeared in the log and the onerror handler never ran, so the
        // refusal was inserted as text, not parsed as HTML.
        EXPECT_EQ(w.evaluate("document.querySelectorAll('#log img, #log b').length"), Json(0));
        EXPECT_EQ(w.evaluate("String(window.__ran)"), Json("undefined"));

        // While a probe runs, a second start is refused and the first goes on.
        ASSERT_TRUE(w.eval("document.getElementById('username').value = 'creator.one';"
                           "document.querySelector('button[value=browser]').click()"));
        // Waits until the probe's page has connected to the push peer, so the probe is surely
        // running before the second start.
        ASSERT_TRUE(wait_for(w, "document.getElementById('stop').disabled === false && "
                                "[...document.querySelectorAll('#log li')].some(li => li.textContent === "
                                "'Strona po\u0142\u0105czy\u0142a si\u0119 z serwerem LIVE.')"));
        // Calls the IPC command directly, past the page's disabled buttons. The rejection reason
        // becomes the promise's value, so it can be compared with the busy text.
        auto busy = w.evaluate("window.__velmoraIpc.invoke('run_probe', {mode: 'fixture', username: ''})"
                               ".then(() => 'ok', e => e)");
        EXPECT_EQ(busy, Json(kProbeBusy));
        ASSERT_TRUE(w.eval("document.getElementById('stop').click()"));
        ASSERT_TRUE(wait_for(w, "document.getElementById('status').textContent === 'Próba zakończona'"));
      },
      peers.endpoints());
  EXPECT_EQ(code, 0);
}

// A LIVE page that cannot be reached ends the probe at once with the line
// that names its address and the network's error, as the command-line probe
// does; on a display, where the probe's window is a real one.
TEST_F(Dashboard, UnreachablePageEndsTheProbeWithItsAddress) {
  testing::HeadedDisplay display;
  // Skipped when no display can be started.
  if (const auto error = display.start(); !error.empty()) GTEST_SKIP() << error;
  testing::ScopedEnv on_display("DISPLAY", display.display());
  // nullopt removes WAYLAND_DISPLAY for this scope, so the browser uses the X display just
  // started.
  testing::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  std::uint16_t closed_port;
  {
    // The server is destroyed at the end of this block, leaving a port that nothing listens on, so
    // connecting to it is refused.
    testing::HttpTestServer gone;
    closed_port = gone.port();
  }
  net::Endpoints offline;
  offline.tiktok_web_base = "https://127.0.0.1:" + std::to_string(closed_port);
  offline.tiktok_main_domain = "127.0.0.1";
  const int code = run(
      [&](desktop::App& app, Window& w) {
        ASSERT_TRUE(w.eval("document.getElementById('username').value = '@creator';"
                           "document.querySelector('button[value=browser]').click()"));
        ASSERT_TRUE(wait_for(w, "document.getElementById('status').textContent === 'Pr\u00f3ba przerwana'"))
            << text_of(w, "#status") << " " << log_items(w).dump();
        // The expected line names the page address, built from the web base and the nick without
        // its '@', followed by the network's error name.
        const std::string line = "Nie uda\u0142o si\u0119 otworzy\u0107 podgl\u0105du strony: nie mo\u017cna "
                                 "otworzy\u0107 strony " + offline.tiktok_web_base +
                                 "/@creator/live (net::ERR_CONNECTION_REFUSED). Sprawd\u017a po\u0142\u0105czenie "
                                 "z internetem i spr\u00f3buj ponownie.";
        const Json log = log_items(w);
        ASSERT_TRUE(log.is_array()) << log.dump();
        // The line appears exactly once, and no page-loaded line appears, since the page never
        // loaded.
        EXPECT_EQ(std::count(log.begin(), log.end(), Json(line)), 1) << log.dump();
        for (const auto& item : log) {
          EXPECT_FALSE(json_text_or_empty(item).starts_with("Strona wczytana")) << log.dump();
        }
        // After the failure the controls come back: the nick field is enabled and stop is
        // disabled.
        EXPECT_EQ(w.evaluate("[document.getElementById('username').disabled, document.getElementById('stop').disabled]"),
                  Json::array({false, true}));
        EXPECT_FALSE(app.window(probe_label(1)).has_value());
        EXPECT_TRUE(no_process_naming((dir_ / "profile" / "tiktok").string())) << "the probe's browser outlived it";
      },
      offline, false);
  EXPECT_EQ(code, 0);
}

// With a display of the test's own: the dashboard and a visible browser
// probe's capture window are application windows of their sizes (no browser
// UI), and the hidden fixture probe's window is never on screen.
TEST_F(Dashboard, WithADisplayTheWindowsAreAppWindowsAndHiddenOnesStayHidden) {
  testing::HeadedDisplay display;
  if (const auto error = display.start(); !error.empty()) GTEST_SKIP() << error;
  ::setenv("DISPLAY", display.display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  // Records every window from the moment it is mapped. The records are checked only after the run.
  testing::XWindowLog log(display.display());
  ASSERT_TRUE(log.ok());
  // Screenshots go to test-output under the folder named by VELMORA_BUILD_DIR, or under the
  // working directory when it is unset.
  const char* build = std::getenv("VELMORA_BUILD_DIR");
  const auto out = std::filesystem::path(build ? build : ".") / "test-output";
  LivePeers peers(1);
  // The checker thread fills these, and they are compared only after the lab has ended and the
  // thread is joined.
  Json dashboard_size, probe_size;
  std::string front;
  std::vector<std::string> seen_during_fixture;
  std::string mapped_with_probe;
  LabRunOptions options;
  options.headless = false;
  options.lab.endpoints = peers.endpoints();
  options.lab.capture_browser_args = {testing::chromium_trust_flag()};
  options.after_setup = [&](desktop::App& app) {
    checker_ = std::thread([&] {
      auto w = app.window(kDashboardLabel);
      // Requiring innerWidth 710 waits for the window's final size, not just a loaded page.
      if (!w || !wait_for(*w, "document.readyState === 'complete' && !document.getElementById('fixture').disabled &&"
                              " innerWidth === 710")) {
        ADD_FAILURE() << "the dashboard did not become ready";
        return app.request_exit(0);
      }
      dashboard_size = w->evaluate("[outerWidth, outerHeight, innerWidth, innerHeight]").value_or(Json());
      (void)testing::eventually([&] { return (front = display.active_window_title()) == kLabTitle; });
      // The fixture probe: its capture window is hidden from start to end.
      (void)w->eval("document.getElementById('fixture').click()");
      (void)testing::eventually(
          [&] {
            // Every title mapped while the fixture runs is collected. All of them must be the
            // dashboard's, since the fixture probe's window stays hidden.
            for (const auto& t : display.mapped_window_titles()) seen_during_fixture.push_back(t);
            return text_of(*w, "#status") == "Próba zakończona";
          },
          std::chrono::seconds(60));
      // An empty string from screenshot_png means the picture was written.
      EXPECT_EQ(display.screenshot_png(out / "headed-lab-dashboard.png"), "");
      // A browser probe started from the dashboard shows its window.
      (void)w->eval("document.getElementById('username').value = 'creator.one';"
                    "document.querySelector('button[value=browser]').click()");
      // The browser probe is the run's second probe, hence label 2. Its window appears only after
      // the click is handled, so it is polled for.
      if (auto probe = [&] {
            std::optional<Window> found;
            (void)testing::eventually([&] { return (found = app.window(probe_label(2))).has_value(); });
            return found;
          }()) {
        (void)wait_for(*probe, "innerWidth === 920 && document.readyState === 'complete'");
        probe_size = probe->evaluate("[outerWidth, outerHeight, innerWidth, innerHeight]").value_or(Json());
        // Titles are joined with '|' so the check after the run can require the dashboard's title
        // to come first.
        for (const auto& t : display.mapped_window_titles()) mapped_with_probe += t + "|";
        EXPECT_EQ(display.screenshot_png(out / "headed-lab-probe.png"), "");
      }
      (void)w->eval("document.getElementById('stop').click()");
      (void)wait_for(*w, "document.getElementById('status').textContent === 'Próba zakończona'");
      app.request_exit(0);
    });
  };
  options.before_teardown = [this](desktop::App&) {
    if (checker_.joinable()) checker_.join();
  };
  const int code = lab_run_with(std::move(options));
  if (checker_.joinable()) checker_.join();
  EXPECT_EQ(code, 0);
  // Equal outer and inner sizes show that the window has no browser frame or toolbars around the
  // page.
  EXPECT_EQ(dashboard_size, Json::array({710, 535, 710, 535}));
  EXPECT_EQ(front, kLabTitle);
  for (const auto& t : seen_during_fixture) EXPECT_EQ(t, kLabTitle) << "a window other than the dashboard was shown";
  // The same holds for the visible probe's capture window at 920 by 710.
  EXPECT_EQ(probe_size, Json::array({920, 710, 920, 710}));
  // A position of 0 means the mapped list starts with the dashboard's title.
  EXPECT_EQ(mapped_with_probe.find(kLabTitle), 0u) << mapped_with_probe;
  // As the window manager saw them from the moment each was mapped: the
  // dashboard and the capture window at their sizes from their first frame,
  // under our class, never titled with an about:blank or data: address.
  std::set<std::pair<int, int>> first_sizes;
  // Each mapped window of the app's class must keep its first size through every later look, and
  // no title may be an about:blank or data: address.
  for (const auto& r : log.mapped_of_class("VelmoraTT")) {
    const auto& first = *r.first_mapped;
    first_sizes.insert({first.width, first.height});
    std::vector<testing::XWindowLook> all = {first};
    all.insert(all.end(), r.later.begin(), r.later.end());
    for (const auto& l : all) {
      EXPECT_EQ(std::make_pair(l.width, l.height), std::make_pair(first.width, first.height)) << l.title;
      EXPECT_EQ(l.title.find("about:blank"), std::string::npos);
      EXPECT_FALSE(l.title.starts_with("data:")) << l.title;
    }
  }
  // Exactly two distinct first sizes are allowed, the dashboard's and the probe's. A window first
  // mapped at any other size would add a third pair.
  EXPECT_EQ(first_sizes, (std::set<std::pair<int, int>>{{710, 535}, {920, 710}}));
}

}  // namespace
}  // namespace velmora::cli
