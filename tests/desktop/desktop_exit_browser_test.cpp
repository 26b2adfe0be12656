// How a desktop run ends with things still open: the close button with and
// without the tray flag, a LIVE session running at exit, and a session whose
// HTTP client cannot be built.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "desktop/startup_window.hpp"
#include "desktop/tray_menu.hpp"
#include "desktop_run_fixture.hpp"
#include "support/live_peers.hpp"
#include "support/obs_test_peer.hpp"
#include "support/processes.hpp"

namespace velmora::desktop {
namespace {

using namespace test;

// The window state the browser itself reports for the window's target.
std::string window_state(Window& w) {
  auto found = w.call_devtools("Browser.getWindowForTarget", Json::object());
  if (!found) return "error: " + found.error();
  return found->value("bounds", Json::object()).value("windowState", "");
}

testing::PushScript one_chat_then_listen() {
  return [](testing::PushPeer& p) -> boost::asio::awaitable<void> {
    auto enter = co_await p.read_frame();
    (void)enter;
    p.queue_batch(testing::chat_batch(1, 1), {.gzip = true});
    if (!co_await p.flush()) co_return;
    co_await p.read_until_closed();
  };
}

class DesktopExit : public DesktopApp {
 protected:
  // Through the page, as the web client does; true once the flag holds `on`.
  // The page's own tray switch tells the native side its stored choice (on,
  // in a fresh profile) when it is added, and that request may still be on
  // its way: the flag is set again until it holds.
  static bool set_tray_flag(App& app, Window& main, const app::NativeContext& ctx, bool on) {
    if (!page_true(main, "document.getElementById('desktopMinimizeToTray') !== null")) return false;
    return eventually([&] {
      if (app.state<Desktop>().minimize_to_tray.load() == on) return true;
      (void)rpc(main, ctx, "setMinimizeToTray", Json::array({on}));
      return false;
    });
  }
  static std::vector<Json> of_session(const std::vector<Json>& events, const std::string& id) {
    std::vector<Json> found;
    std::copy_if(events.begin(), events.end(), std::back_inserter(found),
                 [&](const Json& e) { return e.value("id", "") == id; });
    return found;
  }
};

// No tray icon is drawn here, so the close button minimises: the window stays,
// the browser reports it minimised, and the run goes on until a real close.
TEST_F(DesktopExit, CloseButtonWithTheTrayFlagMinimisesTheMainWindow) {
  std::string before, after;
  bool flag_on = false, still_there = false, still_running = false, flag_off = false;
  const int code = run(options(), [&](App& app) {
    auto ctx = context(app);
    auto main = window(app, kMainLabel);
    if (!ctx || !main) return app.request_exit(9);
    // The fixture reports "ready": the main window is shown first.
    if (!eventually([&] { return main->visible() && !app.window(kStartupLabel); })) return app.request_exit(8);
    before = window_state(*main);
    flag_on = set_tray_flag(app, *main, *ctx, true);
    main->request_close();
    eventually([&] { return window_state(*main) == "minimized"; });
    after = window_state(*main);
    still_there = app.window(kMainLabel).has_value() && main->exists();
    still_running = !app.loop().ended();
    flag_off = set_tray_flag(app, *main, *ctx, false);
    main->request_close();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(before, "normal");
  EXPECT_TRUE(flag_on);
  EXPECT_EQ(after, "minimized");
  EXPECT_TRUE(still_there);
  EXPECT_TRUE(still_running);
  EXPECT_TRUE(flag_off);
}

// The close button ends the run while a native session is connected: the
// session's close (1000) is published once, and no browser outlives the run.
TEST_F(DesktopExit, ClosingTheMainWindowWithARunningSessionClosesItOnce) {
  testing::LivePeers peers;
  peers.push.set_script(one_chat_then_listen());
  auto o = options();
  o.tuning.live_http = peers.http_options();
  o.tuning.live_connection = peers.connection_options();
  std::unique_ptr<EventTap> tap;
  bool flag_off = false, opened_session = false, messaged = false;
  const int code = run(o, [&](App& app) {
    auto ctx = context(app);
    auto main = window(app, kMainLabel);
    if (!ctx || !main) return app.request_exit(9);
    tap = std::make_unique<EventTap>(*ctx);
    (void)rpc(*main, *ctx, "connectLive", Json::array({"leaving", "creator"}));
    opened_session = !tap->wait_for(with_id("leaving", "open")).empty();
    messaged = !tap->wait_for(with_id("leaving", "message")).empty();
    // Outside smoke mode the tray flag starts on: the close would only minimise.
    flag_off = set_tray_flag(app, *main, *ctx, false);
    main->request_close();
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(flag_off);
  EXPECT_TRUE(opened_session);
  EXPECT_TRUE(messaged);
  ASSERT_TRUE(tap);
  const auto session = of_session(tap->events(), "leaving");
  std::vector<Json> closes;
  std::copy_if(session.begin(), session.end(), std::back_inserter(closes), with_id("leaving", "close"));
  EXPECT_EQ(closes, (std::vector<Json>{Json{{"id", "leaving"}, {"kind", "close"}, {"code", 1000}}}));
  // Nothing of the session after its close.
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(session.back(), closes.empty() ? Json() : closes.front());
  EXPECT_TRUE(eventually([&] { return testing::live_processes_naming(profile_.path().string()).empty(); }))
      << "a browser outlived the run";
}

// A session whose TLS set-up fails ends by itself with {1011, "http-client"}:
// published once, with no "open" before it, and the stop at exit adds only
// the stop's own 1000.
TEST_F(DesktopExit, SessionWhoseHttpClientFailsClosesWith1011Once) {
  auto o = options();
  o.tuning.live_http.ca_file = (profile_ / "no-such-ca.pem").string();
  std::unique_ptr<EventTap> tap;
  std::vector<Json> failed;
  const int code = run(o, [&](App& app) {
    auto ctx = context(app);
    auto main = window(app, kMainLabel);
    if (!ctx || !main) return app.request_exit(9);
    tap = std::make_unique<EventTap>(*ctx);
    (void)rpc(*main, *ctx, "connectLive", Json::array({"no-client", "creator"}));
    failed = tap->wait_for(with_id("no-client", "close"));
    app.request_exit(0);
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(tap);
  const Json expected{{"id", "no-client"}, {"kind", "close"}, {"code", 1011}, {"reason", "http-client"}};
  EXPECT_EQ(failed, (std::vector<Json>{expected}));
  const auto session = of_session(tap->events(), "no-client");
  // The ended session still sits in its slot: the exit's stop closes it with 1000.
  EXPECT_EQ(session, (std::vector<Json>{expected, Json{{"id", "no-client"}, {"kind", "close"}, {"code", 1000}}}));
}

// A signal to end (kill, log-out, Ctrl+C) runs the same orderly end as
// closing the main window: the OBS input the web client ducked gets its
// volume back before the process ends, and no browser outlives the run.
TEST_F(DesktopExit, SigtermRestoresADuckedObsInputBeforeTheEnd) {
  testing::ObsTestPeer obs;
  obs.add_input("Music", {.kind = "pulse_output_capture", .volume_mul = 1.0f});
  Json connected, ducked;
  float ducked_volume = -1;
  std::chrono::steady_clock::time_point signalled;
  const int code = run(options(), [&](App& app) {
    auto ctx = context(app);
    auto main = window(app, kMainLabel);
    if (!ctx || !main) return app.request_exit(9);
    (void)rpc(*main, *ctx, "obsConfigure", Json::array({Json{{"port", obs.port()}, {"autoConnect", false}}}));
    connected = rpc(*main, *ctx, "obsConnect", Json::array());
    ducked = rpc(*main, *ctx, "obsDuck", Json::array({"Music", 0.25}));
    ducked_volume = obs.input_volume("Music").value_or(-1);
    signalled = std::chrono::steady_clock::now();
    ::kill(::getpid(), SIGTERM);
  });
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(connected.value("ok", false), true) << dump_json(connected);
  EXPECT_EQ(ducked.value("depth", 0), 1) << dump_json(ducked);
  EXPECT_FLOAT_EQ(ducked_volume, 0.25f);
  EXPECT_FLOAT_EQ(obs.input_volume("Music").value_or(-1), 1.0f);
  EXPECT_FALSE(fs::exists(profile_.path() / "desktop-data" / "obs-audio-duck-state.json"));
  EXPECT_TRUE(eventually([&] { return testing::live_processes_naming(profile_.path().string()).empty(); }))
      << "a browser outlived the run";
  RecordProperty("sigterm_to_end_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(ended - signalled).count()));
}

}  // namespace
}  // namespace velmora::desktop
