// The whole desktop run in headless Chromium: the start-up task, the window
// controller and its requests (sent by the page through the real command
// endpoint), the app windows and their guards, the LIVE session against the
// loopback TikTok peers, and the exit paths.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/json.hpp"
#include "base/net/websocket_client.hpp"
#include "desktop/app_windows.hpp"
#include "desktop/desktop.hpp"
#include "desktop/startup_window.hpp"
#include "desktop/tray_menu.hpp"
#include "desktop/window_controller.hpp"
#include "native/app/native_context.hpp"
#include "desktop_run_fixture.hpp"
#include "support/live_peers.hpp"
#include "support/processes.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
namespace dr = app::desktop_request;
using namespace test;

TEST_F(DesktopApp, PageRequestsDriveTheWindowsAndTheCloseButtonFollowsTheTrayFlag) {
  bool revealed = false, shown_script = false, startup_gone = false;
  Json obs_reply, tray_reply, phase_reply, bad_phase_reply;
  std::string obs_url, obs_url_after, obs_title;
  bool obs_visible = false, one_obs_window = false;
  const int code = run(options(), [&](App& app) {
    auto ctx = context(app);
    auto main = window(app, kMainLabel);
    if (!ctx || !main) return app.request_exit(9);
    // The fixture sends "account" and then "ready": the main window replaces the start-up window.
    revealed = eventually([&] { return main->visible() && !app.window(kStartupLabel); });
    startup_gone = !app.window(kStartupLabel).has_value();
    shown_script = page_true(*main, "window.__velmoraDesktopShown === true");
    phase_reply = rpc(*main, *ctx, "startupPhase", Json::array({"ready"}));
    bad_phase_reply = rpc(*main, *ctx, "startupPhase", Json::array({"Ready"}));

    obs_reply = rpc(*main, *ctx, "openObsSettings", Json::array({"de-AT"}));
    if (auto obs = window(app, "velmora-obs")) {
      obs_visible = obs->visible();
      obs_url = obs->evaluate("location.href").value_or(Json()).get<std::string>();
      obs_title = obs->evaluate("document.title").value_or(Json()).get<std::string>();
      // A second request focuses the same window and keeps its page.
      (void)rpc(*main, *ctx, "openObsSettings", Json::array({"en"}));
      (void)rpc(*main, *ctx, "startupPhase", Json::array({"account"}));  // a request after it, to wait on
      obs_url_after = obs->evaluate("location.href").value_or(Json()).get<std::string>();
      one_obs_window = app.webview().labels().size() == 2;
    }

    tray_reply = rpc(*main, *ctx, "setMinimizeToTray", Json::array({true}));
    eventually([&] { return app.state<Desktop>().minimize_to_tray.load(); });
    // The close with the flag on is checked in desktop_exit_browser_test.cpp.
    (void)rpc(*main, *ctx, "setMinimizeToTray", Json::array({false}));
    eventually([&] { return !app.state<Desktop>().minimize_to_tray.load(); });
    main->request_close();  // now the close goes ahead, and the run ends with 0
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(revealed);
  EXPECT_TRUE(startup_gone);
  EXPECT_TRUE(shown_script);
  EXPECT_EQ(phase_reply, Json(true));
  EXPECT_EQ(bad_phase_reply, Json(false));
  EXPECT_EQ(obs_reply, Json(nullptr));
  EXPECT_TRUE(obs_visible);
  EXPECT_TRUE(obs_url.ends_with("/obs-settings.html?lang=de-AT")) << obs_url;
  EXPECT_EQ(obs_url_after, obs_url);
  EXPECT_EQ(obs_title, "Velmora TT \u00b7 OBS");
  EXPECT_TRUE(one_obs_window);
  EXPECT_EQ(tray_reply, (Json{{"enabled", true}, {"ok", true}}));
}

TEST_F(DesktopApp, GuardsKeepThePageOnItsOriginAndHandForeignLinksOn) {
  const std::string origin = "http://127.0.0.1:47931/?platform=desktop";
  struct Case {
    std::string target;
    bool allowed;
    bool handed_on;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:47931/obs-settings.html?lang=pl", true, false},
      {"http://127.0.0.1:47931", true, false},
      {"HTTP://127.0.0.1:47931/x", true, false},
      {"http://127.0.0.1:47932/", false, false},
      {"https://127.0.0.1:47931/", false, true},
      {"http://localhost:47931/", false, false},
      {"https://example.org/help", false, true},
      {"mailto:help@example.org", false, true},
      {"http://example.org/", false, false},
      {"file:///etc/passwd", false, false},
      {"about:blank", false, false},
      {"data:text/html,x", false, false},
      {"javascript:alert(1)", false, false},
  };
  std::vector<bool> allowed;
  std::vector<std::size_t> handed;
  std::vector<std::string> new_window;
  std::string after;
  bool clicked = false;
  const int code = run(options(), [&](App& app) {
    for (const auto& c : cases) {
      const std::size_t before = opened().size();
      allowed.push_back(on_navigation_request(app, origin, c.target));
      handed.push_back(opened().size() - before);
    }
    const std::size_t before = opened().size();
    for (const auto& c : cases) on_new_window_request(app, origin, c.target);
    for (std::size_t i = before; i < opened().size(); ++i) new_window.push_back(opened()[i]);

    // The same guards on a real page: a foreign link and a new window go to the opener.
    auto main = window(app, kMainLabel);
    if (!main || !page_true(*main, "document.readyState === 'complete'")) return app.request_exit(9);
    const std::size_t seen = opened().size();
    (void)main->eval("document.getElementById('external').click()");
    (void)main->eval("window.open('https://example.org/new')");
    clicked = eventually([&] { return opened().size() >= seen + 2; });
    after = main->evaluate("location.pathname + location.search").value_or(Json()).get<std::string>();
    app.request_exit(0);
  });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(allowed.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].target);
    EXPECT_EQ(allowed[i], cases[i].allowed);
    EXPECT_EQ(handed[i], cases[i].handed_on ? 1u : 0u);
  }
  // New windows are never opened; foreign https and mailto targets are handed on.
  EXPECT_EQ(new_window, (std::vector<std::string>{"https://127.0.0.1:47931/", "https://example.org/help",
                                                  "mailto:help@example.org"}));
  EXPECT_TRUE(clicked);
  const auto all = opened();
  EXPECT_NE(std::find(all.begin(), all.end(), "https://example.org/help"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), "https://example.org/new"), all.end());
  EXPECT_EQ(after, "/?platform=desktop&appVersion=1.1.2");
}

// The controller checks a ConnectLive again: a refused one closes with 1011
// for the id as received and leaves the running session alone.
TEST_F(DesktopApp, LiveSessionRunsAgainstTheLoopbackPeersAndStopsOnce) {
  testing::LivePeers peers;
  peers.push.set_script([](testing::PushPeer& p) -> boost::asio::awaitable<void> {
    auto enter = co_await p.read_frame();
    (void)enter;
    p.queue_batch(testing::chat_batch(1, 2), {.gzip = true});
    if (!co_await p.flush()) co_return;
    co_await p.read_until_closed();
  });
  auto o = options();
  o.tuning.live_http = peers.http_options();
  o.tuning.live_connection = peers.connection_options();
  std::vector<Json> opens, messages, refusals, closes_a, closes_b, browser_mode;
  Json connect_reply, refused_reply;
  bool running_after_refusals = false, no_capture_window = false;
  std::unique_ptr<EventTap> tap;
  const int code = run(o, [&](App& app) {
    auto ctx = context(app);
    auto main = window(app, kMainLabel);
    if (!ctx || !main) return app.request_exit(9);
    tap = std::make_unique<EventTap>(*ctx);
    connect_reply = rpc(*main, *ctx, "connectLive", Json::array({"session-a", "@creator"}));
    opens = tap->wait_for(with_id("session-a", "open"));
    messages = tap->wait_for(with_id("session-a", "message"), 2);
    refused_reply = rpc(*main, *ctx, "connectLive", Json::array({"bad id", "creator"}));

    // Straight into the channel, past the dispatcher's own checks.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"", "creator"}, {std::string(81, 'x'), "creator"}, {"a b", "creator"}, {"a.b", "creator"},
        {"ok-id", "@creator"}, {"ok-id2", " creator"}, {"ok-id3", "bad nick!"}};
    for (const auto& [id, nick] : refused) {
      (void)ctx->desktop_requests.try_send(app::DesktopRequest(dr::ConnectLive{id, nick, live::LiveMode::standard}));
    }
    (void)ctx->desktop_requests.try_send(app::DesktopRequest(dr::DisconnectLive{"someone-else"}));
    refusals = tap->wait_for([](const Json& e) { return e.value("code", 0) == 1011 && !e.contains("reason"); },
                             refused.size());
    // The refusals came after any stop they could have made: none was made.
    const auto so_far = tap->events();
    running_after_refusals = std::none_of(so_far.begin(), so_far.end(), with_id("session-a", "close")) &&
                             app.state<Desktop>().live_session.lock()->has_value();

    // "Browser" is not "browser": a native session, no capture window.
    const live::LiveMode stored_capital = live::live_mode_or_standard("Browser");
    (void)ctx->desktop_requests.try_send(app::DesktopRequest(dr::ConnectLive{"session-b", "creator", stored_capital}));
    closes_a = tap->wait_for(with_id("session-a", "close"));
    browser_mode = tap->wait_for(with_id("session-b", "open"));
    no_capture_window = !app.window("live-session-b").has_value();
    (void)rpc(*main, *ctx, "disconnectLive", Json::array({"session-b"}));
    closes_b = tap->wait_for(with_id("session-b", "close"));
    app.request_exit(0);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(connect_reply, Json(true));
  EXPECT_EQ(refused_reply, Json(false));
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].value("roomId", ""), std::to_string(peers.creator.room_id));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["data"].value("event", ""), "chat");
  EXPECT_EQ(refusals.size(), 7u);
  EXPECT_TRUE(running_after_refusals);
  ASSERT_EQ(closes_a.size(), 1u);
  EXPECT_EQ(closes_a[0], (Json{{"id", "session-a"}, {"kind", "close"}, {"code", 1000}}));
  EXPECT_EQ(browser_mode.size(), 1u);
  EXPECT_TRUE(no_capture_window);
  ASSERT_EQ(closes_b.size(), 1u);
  EXPECT_EQ(closes_b[0], (Json{{"id", "session-b"}, {"kind", "close"}, {"code", 1000}}));
  // Nothing of either session after its stop, and no second close at exit.
  const auto all = tap->events();
  std::size_t after_stop = 0;
  bool stopped_a = false;
  for (const auto& e : all) {
    if (stopped_a && e.value("id", "") == "session-a") ++after_stop;
    if (e == closes_a[0]) stopped_a = true;
  }
  EXPECT_EQ(after_stop, 0u);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), with_id("session-b", "close")), 1);
}

TEST_F(DesktopApp, LocalPortTakenSaysWhichPortAndWhatToDo) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto o = options();
  const auto port = taken.local_endpoint().port();
  o.tuning.port = port;
  ::testing::internal::CaptureStderr();
  const int code = run(o, [](App&) {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "Velmora TT Nevri: port " + std::to_string(port) +
                     " na 127.0.0.1 jest zaj\u0119ty. Czy VelmoraTT ju\u017c dzia\u0142a? Zamknij drug\u0105 kopi\u0119 "
                     "programu (albo program, kt\u00f3ry zaj\u0105\u0142 ten port) i uruchom ponownie.\n");
}

// The user closes the start-up window just as the main window replaces it:
// the program quits as at any other moment, with code 0 and nothing said.
TEST_F(DesktopApp, ClosingTheStartupWindowAtTheHandOverQuits) {
  auto o = options();
  bool closed_by_user = false, main_was_shown = false;
  // On the controller thread, once the main window is shown and before the
  // start-up window is closed: the browser closes it as for its user.
  o.tuning.before_startup_close = [&](App& app) {
    auto startup = app.window(kStartupLabel);
    auto main = app.window(kMainLabel);
    if (!startup || !main) return;
    main_was_shown = main->visible();
    (void)startup->call_devtools("Page.close", Json::object());
    closed_by_user = eventually([&] { return !startup->exists(); });
  };
  bool ended = false;
  ::testing::internal::CaptureStderr();
  const int code = run(o, [&](App& app) {
    // Nothing here ends the run: the close must.
    ended = eventually([&] { return app.loop().ended(); }, std::chrono::seconds(60));
    if (!ended) app.request_exit(7);
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(main_was_shown);
  EXPECT_TRUE(closed_by_user);
  EXPECT_TRUE(ended);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(err, "");
}

TEST_F(DesktopApp, RelayPortTakenIsReportedAndStartupGoesOn) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  write_live_tools(Json{{"mode", "standard"}, {"relayEnabled", true}, {"token", std::string(64, 'a')}});
  auto o = options();
  o.tuning.services.relay.port = taken.local_endpoint().port();
  Json status;
  const int code = run(o, [&](App& app) {
    auto ctx = context(app);
    auto main = window(app, kMainLabel);
    if (!ctx || !main) return app.request_exit(9);
    status = rpc(*main, *ctx, "getLiveTools", Json::array());
    app.request_exit(0);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(status.value("error", ""), "relay-unavailable") << status;
  EXPECT_EQ(status.value("relayEnabled", true), false) << status;
}

// The fenced blocks of the README's section `heading`, in order.
std::vector<std::string> readme_blocks(const std::string& heading) {
  std::ifstream in(fs::path(VELMORA_TEST_SOURCE_DIR) / "README.md");
  std::string line, block;
  std::vector<std::string> blocks;
  bool in_section = false, in_block = false;
  while (std::getline(in, line)) {
    if (line.starts_with("## ")) in_section = line == heading;
    if (!in_section) continue;
    if (line.starts_with("```")) {
      if (in_block) blocks.push_back(block);
      in_block = !in_block;
      block.clear();
    } else if (in_block) {
      block += (block.empty() ? "" : "\n") + line;
    }
  }
  return blocks;
}

// The README's relay section followed as a user would: its settings file,
// its address (on the test's port), and the config message it promises.
TEST_F(DesktopApp, ReadmeRelaySectionWorksAsWritten) {
  const auto blocks = readme_blocks("## The relay: LIVE events for other local programs");
  ASSERT_EQ(blocks.size(), 3u);
  const std::string& settings = blocks[0];
  const std::string& address = blocks[1];
  const std::string& config = blocks[2];
  fs::create_directories(profile_.path() / "desktop-data");
  std::ofstream(profile_.path() / "desktop-data" / "live-tools.json") << settings;
  auto o = options();
  o.tuning.services.relay.port = 0;  // 21225 may be in use on a shared machine
  Json status;
  std::string first_message;
  const int code = run(o, [&](App& app) {
    auto ctx = context(app);
    auto main = window(app, kMainLabel);
    if (!ctx || !main) return app.request_exit(9);
    status = rpc(*main, *ctx, "getLiveTools", Json::array());
    const std::string endpoint = status.value("endpoint", "");
    Runtime runtime(1);
    first_message = runtime.block_on([](std::string url) -> asio::awaitable<std::string> {
      auto ex = co_await asio::this_coro::executor;
      auto connecting = net::WebSocketClient::connect(ex, url, {});
      auto client = co_await std::move(connecting);
      if (!client) co_return "connect failed: " + client.error().message;
      auto reading = (*client)->next();
      auto event = co_await std::move(reading);
      co_return event.kind == net::WebSocketEvent::Kind::text ? event.data : "no text message";
    }(endpoint));
    app.request_exit(0);
  });
  EXPECT_EQ(code, 0);
  const std::string endpoint = status.value("endpoint", "");
  const auto colon = endpoint.find(':', 5);
  const auto slash = endpoint.find('/', colon);
  ASSERT_NE(slash, std::string::npos) << status;
  EXPECT_EQ(endpoint.substr(0, colon + 1) + "21225" + endpoint.substr(slash), address) << status;
  EXPECT_EQ(status.value("relayEnabled", false), true) << status;
  EXPECT_EQ(first_message, config);
}

// The README's desktop section on the minimise-to-tray switch: the switch it
// quotes is in the stand-in's settings, on in a fresh profile, and the
// choice made there holds at the next start.
TEST_F(DesktopApp, ReadmeTraySwitchWorksAsWritten) {
  std::ifstream in(fs::path(VELMORA_TEST_SOURCE_DIR) / "README.md");
  std::string readme(std::istreambuf_iterator<char>(in), {}), said;
  for (char c : readme.substr(readme.find("\n## The desktop application in one command\n"))) {
    if ((c == ' ' || c == '\n') && (said.empty() || said.back() == ' ')) continue;
    said += c == '\n' ? ' ' : c;
  }
  const std::string before = "the web client's settings (\"Ustawienia\"; on the stand-in too): \"";
  const auto at = said.find(before);
  ASSERT_NE(at, std::string::npos);
  const std::string label = said.substr(at + before.size(), said.find('"', at + before.size()) - at - before.size());
  ASSERT_NE(said.find("\"" + label + "\", on until you switch it off; your choice is kept in the profile and holds "
                      "at the next start"),
            std::string::npos);

  // The switch whose label the README quotes, within the settings section.
  const std::string the_switch = "[...document.querySelectorAll('#settings label')].find(l => l.querySelector('strong')"
                                 " && l.querySelector('strong').textContent === " + dump_json(Json(label)) +
                                 ")?.querySelector('input[type=checkbox]')";
  // Page storage is kept per origin: the next start serves on the port of
  // the first, as the program always does on its own port.
  std::uint16_t port = 0;
  auto one_run = [&](bool switch_off) {
    std::pair<bool, bool> seen{false, false};  // checked, the native flag
    bool found = false;
    auto o = options();
    o.tuning.port = port;
    const int code = run(o, [&](App& app) {
      auto ctx = context(app);
      auto main = window(app, kMainLabel);
      if (!ctx || !main) return app.request_exit(9);
      port = static_cast<std::uint16_t>(std::stoi(ctx->host.substr(ctx->host.rfind(':') + 1)));
      found = page_true(*main, "document.querySelector('#settings').textContent.includes('Ustawienia') && !!(" +
                                   the_switch + ")");
      if (!found) return app.request_exit(8);
      const auto read = main->evaluate(the_switch + ".checked");
      const bool checked = read && *read == Json(true);
      // The page tells the native side its stored choice when it adds the switch.
      eventually([&] { return app.state<Desktop>().minimize_to_tray.load() == checked; });
      seen = {checked, app.state<Desktop>().minimize_to_tray.load()};
      if (switch_off) {
        (void)main->evaluate(the_switch + ".click(); true");
        eventually([&] { return !app.state<Desktop>().minimize_to_tray.load(); });
      }
      app.request_exit(0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(found) << label;
    return seen;
  };
  EXPECT_EQ(one_run(true), std::make_pair(true, true));
  EXPECT_EQ(one_run(false), std::make_pair(false, false));
}

// Smoke mode: steps are printed with control characters replaced, Quit and
// the tray flag are ignored, and the watchdog ends a run that never passes.
TEST_F(DesktopApp, SmokeRunThatNeverPassesEndsByTheWatchdog) {
  fs::remove(resources_ / "web-client" / "app.js");  // the page never reports "ready"
  auto o = options(true);
  // Room for a start-up on a loaded machine: the checks below run before it fires.
  o.tuning.smoke_watchdog = std::chrono::seconds(10);
  bool main_hidden = false, flag_false = false, still_running = false;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int code = run(o, [&](App& app) {
    auto ctx = context(app);
    auto main = window(app, kMainLabel);
    if (!ctx || !main) return;
    (void)ctx->desktop_requests.try_send(app::DesktopRequest(dr::SmokeStep{"krok \x1b[2J\nnowy"}));
    (void)ctx->desktop_requests.try_send(app::DesktopRequest(dr::Quit{}));
    (void)ctx->desktop_requests.try_send(app::DesktopRequest(dr::SetMinimizeToTray{true}));
    (void)ctx->desktop_requests.try_send(app::DesktopRequest(dr::SmokeReady{"main", true}));
    main_hidden = !main->visible();
    flag_false = !app.state<Desktop>().minimize_to_tray.load();
    still_running = !app.loop().ended();
  });
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(main_hidden);
  EXPECT_TRUE(flag_false);
  EXPECT_TRUE(still_running);
  EXPECT_EQ(out, "krok \xEF\xBF\xBD[2J\xEF\xBF\xBDnowy\n");
  EXPECT_EQ(err, "Interfejs desktopowy nie potwierdzi\u0142 uruchomienia.\n");
}

// A browser that dies is not a user's close: the smoke run fails at once.
TEST_F(DesktopApp, BrowserThatDiesBeforeTheSmokeLineFailsTheRun) {
  fs::remove(resources_ / "web-client" / "app.js");
  auto o = options(true);
  ::testing::internal::CaptureStderr();
  const int code = run(o, [&](App& app) {
    auto main = window(app, kMainLabel);
    if (!main) return;
    for (pid_t pid : app.webview().browser_pids()) ::kill(pid, SIGKILL);
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(err.starts_with("Velmora TT Nevri: ")) << err;
  EXPECT_EQ(err.find("Interfejs desktopowy"), std::string::npos) << err;
}

TEST_F(DesktopApp, SmokeReadyNotVerifiedEndsTheRunNamingTheRole) {
  fs::remove(resources_ / "web-client" / "app.js");
  ::testing::internal::CaptureStderr();
  const int code = run(options(true), [&](App& app) {
    auto ctx = context(app);
    if (!ctx || !window(app, kMainLabel)) return;
    (void)ctx->desktop_requests.try_send(app::DesktopRequest(dr::SmokeReady{"ktoś", false}));
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "Velmora TT Nevri: Most desktopowy nie jest gotowy w oknie ktoś.\n");
}

}  // namespace
}  // namespace velmora::desktop
