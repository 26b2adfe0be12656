// The desktop's windows on a display of the test's own, with a window manager,
// as a user sees them: application windows without browser UI, the sizes
// their settings give, the start-up window in front of the hidden main
// window, and in smoke mode nothing on screen. Screenshots of the whole
// screen go to build/test-output/ for a person to look at.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include "desktop/app_windows.hpp"
#include "desktop/injected_scripts.hpp"
#include "desktop/tray_menu.hpp"
#include "desktop/startup_window.hpp"
#include "desktop_run_fixture.hpp"
#include "support/headed_display.hpp"
#include "support/processes.hpp"
#include "support/x_window_log.hpp"

namespace velmora::desktop {
namespace {

using namespace test;

std::filesystem::path output_dir() {
  const char* build = std::getenv("VELMORA_BUILD_DIR");
  return std::filesystem::path(build ? build : ".") / "test-output";
}

// [outerWidth, outerHeight, innerWidth, innerHeight] of the page's window.
Json sizes(Window& w) {
  return w.evaluate("[outerWidth, outerHeight, innerWidth, innerHeight]").value_or(Json());
}

// The inner size asked for, and nothing of the browser around the page: an
// outer height above the inner one would be a tab strip or a toolbar.
void expect_app_window(const Json& s, int width, int height, const char* which) {
  ASSERT_TRUE(s.is_array() && s.size() == 4) << which << " " << s.dump();
  EXPECT_EQ(s[2], width) << which << " " << s.dump();
  EXPECT_EQ(s[3], height) << which << " " << s.dump();
  EXPECT_EQ(s[0], s[2]) << which << " " << s.dump();
  EXPECT_EQ(s[1], s[3]) << which << " " << s.dump();
}

class HeadedDesktop : public DesktopApp {
 protected:
  void SetUp() override {
    DesktopApp::SetUp();
    const std::string error = display_.start();
    if (!error.empty()) GTEST_SKIP() << error;
    ::setenv("DISPLAY", display_.display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }
  void shot(const std::string& name) {
    const auto error = display_.screenshot_png(output_dir() / name);
    EXPECT_EQ(error, "");
  }
  testing::HeadedDisplay display_;
};

TEST_F(HeadedDesktop, WindowsHaveNoBrowserUiTheirSizesAndTheStartupWindowInFront) {
  // The page says "account" only: the start-up window stays until the test says "ready".
  std::ofstream(resources_.path() / "web-client" / "app.js", std::ios::trunc)
      << "if (window.velmoraDesktop) window.velmoraDesktop.startupPhase('account').catch(() => {});\n";
  auto o = options();
  o.headless = false;
  Json startup_size, main_size, obs_size, main_hidden;
  std::string front, mapped_while_startup;
  std::vector<std::string> mapped_after;
  bool revealed = false;
  const int code = run(o, [&](App& app) {
    auto ctx = context(app);
    auto startup = window(app, kStartupLabel);
    auto main = window(app, kMainLabel);
    if (!ctx || !startup || !main) return app.request_exit(9);
    (void)page_true(*main, "document.readyState === 'complete'");
    (void)page_true(*startup, "document.readyState === 'complete' && innerWidth === 340");
    startup_size = sizes(*startup);
    main_hidden = main->evaluate("document.visibilityState").value_or(Json());
    (void)testing::eventually([&] { return (front = display_.active_window_title()) == "VelmoraTT"; });
    for (const auto& t : display_.mapped_window_titles()) mapped_while_startup += t + "|";
    shot("headed-startup.png");

    (void)rpc(*main, *ctx, "startupPhase", Json::array({"ready"}));
    revealed = testing::eventually([&] { return main->visible() && !app.window(kStartupLabel); });
    (void)page_true(*main, "document.visibilityState === 'visible' && innerWidth === 1500");
    main_size = sizes(*main);
    (void)rpc(*main, *ctx, "openObsSettings", Json::array({"pl"}));
    if (auto obs = window(app, std::string(kObsSettingsLabel))) {
      (void)page_true(*obs, "document.readyState === 'complete' && innerWidth === 1320");
      obs_size = sizes(*obs);
    }
    // The browser retitles a window a moment after its page has its title
    // (it gathers such changes): until then the OBS window is titled by its address.
    (void)testing::eventually([&] {
      mapped_after = display_.mapped_window_titles();
      std::sort(mapped_after.begin(), mapped_after.end());
      return mapped_after == std::vector<std::string>{"Velmora TT", "Velmora TT \u00b7 OBS"};
    });
    shot("headed-main-and-obs.png");
    (void)rpc(*main, *ctx, "setMinimizeToTray", Json::array({false}));
    (void)testing::eventually([&] { return !app.state<Desktop>().minimize_to_tray.load(); });
    main->request_close();
  });
  EXPECT_EQ(code, 0);
  expect_app_window(startup_size, 340, 260, "startup");
  EXPECT_EQ(main_hidden, Json("hidden"));
  EXPECT_EQ(front, "VelmoraTT");
  EXPECT_EQ(mapped_while_startup, "VelmoraTT|");
  EXPECT_TRUE(revealed);
  expect_app_window(main_size, 1500, 900, "main");
  expect_app_window(obs_size, 1320, 900, "obs");
  EXPECT_EQ(mapped_after, (std::vector<std::string>{"Velmora TT", "Velmora TT \u00b7 OBS"}));
}

std::string looks(const testing::XWindowRecord& r) {
  auto one = [](const testing::XWindowLook& l) {
    return "\"" + l.title + "\" " + std::to_string(l.width) + "x" + std::to_string(l.height) + "+" +
           std::to_string(l.x) + "+" + std::to_string(l.y);
  };
  std::string out = r.instance + "/" + r.klass + ": " + (r.first_mapped ? one(*r.first_mapped) : "never mapped");
  for (const auto& l : r.later) out += " -> " + one(l);
  return out;
}

// On a fresh profile, as the window manager sees them from the moment each is
// mapped: every window of ours already has the size it keeps and its place
// (the start-up window centred on the screen), under our class; no title is ever an about:blank or data: address; the
// start-up window shows its page; the main window is not on screen before
// the web client is ready.
TEST_F(HeadedDesktop, EveryWindowHasItsSizeAndPlaceFromItsFirstFrame) {
  std::ofstream(resources_.path() / "web-client" / "app.js", std::ios::trunc)
      << "if (window.velmoraDesktop) window.velmoraDesktop.startupPhase('account').catch(() => {});\n";
  testing::XWindowLog log(display_.display());
  ASSERT_TRUE(log.ok());
  auto o = options();
  o.headless = false;
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point ready_at;
  std::optional<std::size_t> startup_colours;
  Json startup_page;
  bool main_on_screen_before_ready = true, main_mapped_before_ready = false;
  std::vector<testing::XWindowRecord> before_ready;
  bool revealed = false, obs_loaded = false, settled = false;
  const int code = run(o, [&](App& app) {
    auto ctx = context(app);
    auto startup = window(app, kStartupLabel);
    auto main = window(app, kMainLabel);
    if (!ctx || !startup || !main) return app.request_exit(9);
    (void)page_true(*main, "document.readyState === 'complete'");
    // The start-up page itself, as a page (its logo, heading and status line).
    startup_page = startup->evaluate("[document.contentType, !!document.querySelector('main.startup img'), "
                                     "document.querySelector('h1') && document.querySelector('h1').textContent]")
                       .value_or(Json());
    std::optional<testing::XWindowRecord> shown;
    (void)testing::eventually([&] {
      for (const auto& r : log.mapped_of_class("VelmoraTT")) {
        if (r.mapped && r.now().title == "VelmoraTT") shown = r;
      }
      return shown.has_value();
    });
    if (shown) {
      const auto at = shown->now();
      startup_colours = display_.colours_in(at.x, at.y, at.width, at.height);
    }
    shot("headed-first-frame-startup.png");
    // The main window is the one of its size; its page has loaded by now.
    before_ready = log.mapped_of_class("VelmoraTT");
    main_on_screen_before_ready = false;
    for (const auto& r : before_ready) {
      if (r.now().width == 1500) {
        main_mapped_before_ready = true;
        main_on_screen_before_ready = main_on_screen_before_ready || r.mapped;
      }
    }
    (void)rpc(*main, *ctx, "startupPhase", Json::array({"ready"}));
    revealed = testing::eventually([&] { return main->visible() && !app.window(kStartupLabel); });
    ready_at = std::chrono::steady_clock::now();
    (void)rpc(*main, *ctx, "openObsSettings", Json::array({"pl"}));
    // The start page a pop-up opens on already carries the OBS page's title:
    // the window has settled only once the OBS page itself has loaded and the
    // browser has given the window its title.
    auto obs = window(app, std::string(kObsSettingsLabel));
    obs_loaded = obs && page_true(*obs, "document.readyState === 'complete' && "
                                        "location.pathname === '/obs-settings.html'");
    settled = testing::eventually([&] {
      int count = 0;
      for (const auto& r : log.mapped_of_class("VelmoraTT")) {
        count += r.mapped && ((r.now().title == "Velmora TT" && r.now().width == 1500) ||
                            (r.now().title == "Velmora TT \u00b7 OBS" && r.now().width == 1320));
      }
      return count == 2;
    });
    shot("headed-first-frame-main-and-obs.png");
    (void)rpc(*main, *ctx, "setMinimizeToTray", Json::array({false}));
    (void)testing::eventually([&] { return !app.state<Desktop>().minimize_to_tray.load(); });
    main->request_close();
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(revealed);
  EXPECT_TRUE(obs_loaded);
  EXPECT_TRUE(settled);
  // The start-up page itself is on screen (logo, text, progress bar), not a blank window.
  EXPECT_EQ(startup_page, Json::array({"text/html", true, "VelmoraTT"}));
  ASSERT_TRUE(startup_colours.has_value());
  EXPECT_GT(*startup_colours, 20u);
  EXPECT_FALSE(main_on_screen_before_ready);
  std::cout << "[ window ] the main window was mapped before the web client was ready: "
            << (main_mapped_before_ready ? "yes (then minimised)" : "no") << "\n";
  const auto windows = log.mapped_of_class("VelmoraTT");
  // For a person reading the log: how long a fresh profile takes (not checked).
  auto ms = [&](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - started).count();
  };
  if (!windows.empty()) std::cout << "[ window ] first window after " << ms(windows.front().first_mapped_at) << " ms\n";
  std::cout << "[ window ] web client shown after " << ms(ready_at) << " ms (this test says ready once the page loaded)\n";
  std::map<std::string, std::pair<int, int>> sizes = {
      {"VelmoraTT", {340, 260}}, {"Velmora TT", {1500, 900}}, {"Velmora TT \u00b7 OBS", {1320, 900}}};
  std::set<std::string> seen;
  for (const auto& r : windows) {
    SCOPED_TRACE(looks(r));
    std::cout << "[ window ] " << looks(r) << "\n";
    const auto& first = *r.first_mapped;
    const std::string final_title = r.now().title;
    seen.insert(final_title);
    ASSERT_TRUE(sizes.contains(final_title));
    EXPECT_EQ(first.width, sizes[final_title].first);
    EXPECT_EQ(first.height, sizes[final_title].second);
    if (final_title == "VelmoraTT") {
      // Centred on the screen from its first frame, though the profile is fresh.
      EXPECT_EQ(first.x, (display_.width() - first.width) / 2);
      EXPECT_EQ(first.y, (display_.height() - first.height) / 2);
    }
    for (const auto& l : r.later) {
      EXPECT_EQ(std::make_pair(l.width, l.height), std::make_pair(first.width, first.height));
    }
    std::vector<testing::XWindowLook> all = {first};
    all.insert(all.end(), r.later.begin(), r.later.end());
    for (const auto& l : all) {
      EXPECT_EQ(l.title.find("about:blank"), std::string::npos);
      EXPECT_FALSE(l.title.starts_with("data:"));
    }
  }
  EXPECT_EQ(seen.size(), 3u);
}

// The close button of the main window's frame, pressed as a user does: with
// minimise-to-tray on the window is minimised (it stays in the task bar) and
// the program goes on; switched off, the program ends with code 0.
TEST_F(HeadedDesktop, CloseButtonFollowsTheMinimiseToTraySetting) {
  testing::XWindowLog log(display_.display());
  ASSERT_TRUE(log.ok());
  auto o = options();
  o.headless = false;
  bool minimised = false, still_running = false, shown_again = false;
  const int code = run(o, [&](App& app) {
    auto ctx = context(app);
    auto main = window(app, kMainLabel);
    if (!ctx || !main) return app.request_exit(9);
    auto main_on_screen = [&]() -> std::optional<testing::XWindowRecord> {
      for (const auto& r : log.mapped_of_class("VelmoraTT")) {
        if (r.mapped && r.now().title == "Velmora TT") return r;
      }
      return std::nullopt;
    };
    std::optional<testing::XWindowRecord> shown;
    (void)testing::eventually([&] { return (shown = main_on_screen()).has_value() && !app.window(kStartupLabel); });
    if (!shown) return app.request_exit(8);
    (void)page_true(*main, "document.readyState === 'complete'");
    // A person has used the page before closing it; the close works either way.
    ASSERT_TRUE(testing::XWindowLog::ask_to_close(display_.display(), shown->id));
    minimised = testing::eventually([&] { return !main_on_screen().has_value(); });
    still_running = main->exists() && !app.loop().ended() && app.state<Desktop>().minimize_to_tray.load();
    shot("headed-close-minimised.png");
    (void)main->unminimize();
    shown_again = testing::eventually([&] { return (shown = main_on_screen()).has_value(); });
    (void)rpc(*main, *ctx, "setMinimizeToTray", Json::array({false}));
    (void)testing::eventually([&] { return !app.state<Desktop>().minimize_to_tray.load(); });
    if (shown) (void)testing::XWindowLog::ask_to_close(display_.display(), shown->id);
  });
  EXPECT_TRUE(minimised);
  EXPECT_TRUE(still_running);
  EXPECT_TRUE(shown_again);
  EXPECT_EQ(code, 0);
}

// The user closes the start-up window, the browser's only window, at each
// moment of its life: while the window layer still sets it up (its page
// paused, or its set-up sent and not yet answered), and once its page has
// loaded. Chromium ends with its last window; the program ends with 0 and
// says nothing.
TEST_F(HeadedDesktop, ClosingTheStartupWindowAtAnyMomentQuitsSilently) {
  using platform::webview::CreationStep;
  struct Case {
    const char* moment;
    std::optional<CreationStep> step;  // none: once its page has loaded
  };
  const std::vector<Case> cases = {{"its page paused", CreationStep::attached},
                                   {"its set-up unanswered", CreationStep::set_up_sent},
                                   {"its page loaded", std::nullopt}};
  const std::string folder = (profile_.path() / "desktop-webview").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moment);
    testing::XWindowLog log(display_.display());
    ASSERT_TRUE(log.ok());
    // Its close button, pressed once it is on screen (titled `title` when given).
    auto close_startup = [&](const std::string& title) {
      std::optional<testing::XWindowRecord> shown;
      const bool on_screen = testing::eventually([&] {
        for (const auto& r : log.mapped_of_class("VelmoraTT")) {
          if (r.mapped && (title.empty() || r.now().title == title)) shown = r;
        }
        return shown.has_value();
      });
      return on_screen && testing::XWindowLog::ask_to_close(display_.display(), shown->id);
    };
    bool closed = false, browser_ended = false, ended = false;
    auto o = options();
    o.headless = false;
    // The creation waits meanwhile: the close lands in this step.
    o.tuning.on_window_creation_step = [&](const std::string& label, CreationStep step) {
      if (label != kStartupLabel || step != c.step) return;
      closed = close_startup("");
      browser_ended = testing::eventually([&] { return testing::live_processes_naming(folder).empty(); });
    };
    ::testing::internal::CaptureStderr();
    const int code = run(o, [&](App& app) {
      if (!c.step) closed = close_startup("VelmoraTT");
      // Nothing here ends the run: the close must.
      ended = testing::eventually([&] { return app.loop().ended(); }, std::chrono::seconds(60));
      if (!ended) app.request_exit(7);
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed);
    if (c.step) {
      EXPECT_TRUE(browser_ended);
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(err, "");
  }
}

// Smoke mode with a display: every window is hidden, and none is shown (the
// windows' browser runs headless).
TEST_F(HeadedDesktop, SmokeRunShowsNoWindow) {
  auto o = options(true);
  o.headless = false;
  std::vector<std::string> seen;
  bool passed = false, browser_seen = false, browser_headless = true;
  const std::string folder = (profile_.path() / "desktop-webview").string();
  const int code = run(o, [&](App& app) {
    // Until the run ends (it ends by itself once the smoke checks pass).
    auto& desktop = app.state<Desktop>();
    while (!desktop.ended.load() && !desktop.smoke_passed.load()) {
      for (const auto& t : display_.mapped_window_titles()) seen.push_back(t);
      for (pid_t pid : testing::live_processes_naming(folder)) {
        const std::string args = testing::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
        if (args.find("--user-data-dir=" + folder) == std::string::npos) continue;
        browser_seen = true;
        if (args.find("--type=") == std::string::npos && args.find("--headless") == std::string::npos) {
          browser_headless = false;
        }
      }
    }
    passed = desktop.smoke_passed.load();
  });
  shot("headed-smoke.png");
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(passed);
  EXPECT_TRUE(browser_seen);
  EXPECT_TRUE(browser_headless);
  EXPECT_EQ(seen, std::vector<std::string>{});
}

}  // namespace
}  // namespace velmora::desktop
