// The desktop set-up, start-up window and tray, run in headless Chromium.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "desktop/desktop.hpp"
#include "desktop/startup_window.hpp"
#include "desktop/tray_menu.hpp"
#include "desktop/window_controller.hpp"
#include "png_info.hpp"
#include "support/page_checks.hpp"
#include "support/temp_dir.hpp"

namespace velmora::desktop {
namespace {

using platform::webview::Window;
using testing::TempDir;

// Each run gets its own profile folder through the lab variable.
class DesktopRun : public ::testing::Test {
 protected:
  // Before each run, points the lab variable at a fresh temporary profile folder and copies the
  // fixture web client into `resources_`. It then deletes `app.js`, so the page never reports
  // "ready". The start-up window therefore stays up, the main window stays hidden, and smoke runs
  // can only end by their watchdog.
  void SetUp() override {
    ::setenv("VELMORA_LAB_PROFILE_DIR", dir_.path().c_str(), 1);
    // A web client that never reports "ready": the start-up window stays.
    std::filesystem::copy(std::filesystem::path(VELMORA_TEST_SOURCE_DIR) / "tests" / "fixtures" / "web-client",
                          resources_ / "web-client");
    std::filesystem::remove(resources_ / "web-client" / "app.js");
  }
  // Unsets the variable after each test so the temporary profile path does not carry over into
  // later tests in the same process.
  void TearDown() override { ::unsetenv("VELMORA_LAB_PROFILE_DIR"); }

  // Runs the desktop; `check` runs on a thread of its own once set-up is done.
  // With `on_loop`, `check` runs right on the event loop instead (it must not wait).
  int run(bool smoke, std::function<void(App&)> check, bool on_loop = false) {
    // Options are built fresh for each call. Only `smoke`, the check and `on_loop` differ between
    // tests; every tuning value is the same.
    DesktopRunOptions options;
    options.smoke = smoke;
    options.headless = true;
    options.tuning.port = 0;
    options.tuning.resources_dir = resources_.path();
    // The main-window fallback is set far beyond any test's length, so it cannot reveal the main
    // window during a run and change what the checks see.
    options.tuning.show_main_fallback = std::chrono::minutes(10);
    // A short smoke watchdog: with no "ready" from the page, a smoke run ends with code 1 after
    // about two seconds instead of hanging the test.
    options.tuning.smoke_watchdog = std::chrono::seconds(2);
    // With `on_loop` the check runs synchronously inside `after_setup`. Otherwise it runs on
    // `checker_`, which holds `app` by reference. That is why the thread is joined in
    // `before_teardown`, while the App still exists.
    options.after_setup = [this, check, on_loop](App& app) {
      if (on_loop) return check(app);
      checker_ = std::thread([&app, check] { check(app); });
    };
    // The check ends before the application does, even when the run ends first.
    options.before_teardown = [this](App&) {
      // Waits for the check before teardown begins. A check that called `request_exit` has
      // returned by then, so it never touches a torn-down App.
      if (checker_.joinable()) checker_.join();
    };
    const int code = desktop_run_with(options);
    // Joins a checker that `before_teardown` did not reach. A joinable `std::thread` destroyed at
    // the next `run` or at fixture teardown would call `std::terminate`.
    if (checker_.joinable()) checker_.join();
    return code;
  }

  // `dir_` is the profile folder named by the lab variable. `resources_` holds the copied web
  // client, passed as `resources_dir`. `checker_` is the check's thread for one run.
  TempDir dir_;
  TempDir resources_;
  std::thread checker_;
};

using testing::text_of;
using testing::wait_for;

// Reads computed style values through the page. The selector and pseudo-element are JSON-encoded
// into the script, so quotes in them cannot break it; an empty pseudo becomes `null`. The result
// is an object from property name to `getPropertyValue` string, or an empty Json when evaluation
// gives nothing.
Json styles(Window& w, const std::string& selector, const std::string& pseudo,
            const std::vector<std::string>& properties) {
  std::string props = dump_json(Json(properties));
  auto r = w.evaluate("(() => { const s = getComputedStyle(document.querySelector(" + dump_json(Json(selector)) + "), " +
                      (pseudo.empty() ? "null" : dump_json(Json(pseudo))) + "); const o = {}; for (const p of " +
                      props + ") o[p] = s.getPropertyValue(p); return o; })()");
  return r ? *r : Json();
}

// Checks the start-up window's first status, its status updates, its markup, its computed styles,
// its reduced-motion look, its screenshot size and the tray tooltip. Every value is gathered on
// the checker thread and asserted after the run ends.
TEST_F(DesktopRun, StartupWindowShowsItsStatusAndLooksAsSpecified) {
  std::string before_load, tricky_after, page_title, lang;
  bool visible = false, loaded = false, html_ok = false;
  Json body, root, heading, image, bar, fill, status, fill_still;
  std::string png;
  bool tray_ok = false;
  // A quote, a backslash and a newline: the status must come back exactly as set, which would fail
  // if the text were pasted into a script without escaping.
  const std::string tricky = "Cudzysłów \" i \\ ukośnik\nnowa linia";
  const int code = run(false, [&](App& app) {
    auto w = app.window(kStartupLabel);
    if (!w) return app.request_exit(9);
    visible = w->visible();
    loaded = wait_for(*w, "document.readyState === 'complete' && document.images[0].complete");
    // The window controller's first status, whether it came before the page had loaded or after.
    (void)velmora::testing::eventually([&] { return (before_load = text_of(*w, "#startup-status")) == kLoadingStatus; });
    set_startup_status(app, tricky);
    tricky_after = text_of(*w, "#startup-status");
    // `dump()` keeps the JSON quoting, hence the expected strings `"\"VelmoraTT\""` and
    // `"\"pl\""`.
    page_title = w->evaluate("document.title").value_or(Json()).dump();
    lang = w->evaluate("document.documentElement.lang").value_or(Json()).dump();
    // One script checks the children of `main.startup` in order (`IMG H1 DIV.startup-progress
    // P#startup-status`), an empty alt, a 192-pixel natural image width, `aria-hidden` on the bar,
    // `role=status` and the heading text. Anything but `true` counts as a failure.
    html_ok = w->evaluate(
                   "(() => { const m = document.querySelector('main.startup'); const k = [...m.children].map(e => "
                   "e.tagName + (e.id ? '#' + e.id : '') + (e.className ? '.' + e.className : '')).join(' '); "
                   "const img = m.querySelector('img'); return k === 'IMG H1 DIV.startup-progress P#startup-status' "
                   "&& img.getAttribute('alt') === '' && img.naturalWidth === 192 && "
                   "m.querySelector('.startup-progress').getAttribute('aria-hidden') === 'true' && "
                   "m.querySelector('p').getAttribute('role') === 'status' && m.querySelector('h1').textContent === "
                   "'VelmoraTT'; })()")
                  .value_or(Json(false)) == Json(true);
    root = styles(*w, "html", "", {"color-scheme", "font-family", "color", "background-color"});
    body = styles(*w, "body", "", {"display", "margin-top", "padding-left", "border-top-width", "border-top-style",
                                    "border-top-color", "background-image", "min-height", "place-items"});
    heading = styles(*w, "h1", "", {"margin-top", "font-size", "font-weight"});
    image = styles(*w, "img", "", {"width", "height", "object-fit"});
    bar = styles(*w, ".startup-progress", "",
                 {"width", "height", "overflow-x", "border-top-left-radius", "background-color"});
    fill = styles(*w, ".startup-progress", "::before",
                  {"width", "height", "background-color", "border-top-left-radius", "animation-duration",
                   "animation-timing-function", "animation-iteration-count", "animation-direction"});
    status = styles(*w, "#startup-status", "", {"min-height", "margin-top", "color", "font-size"});
    (void)w->call_devtools("Emulation.setEmulatedMedia",
                           {{"features", Json::array({{{"name", "prefers-reduced-motion"}, {"value", "reduce"}}})}});
    // Read while reduced motion is emulated. The expectations below want no animation and a fixed
    // transform; emulation is cleared right after, before the screenshot.
    fill_still = styles(*w, ".startup-progress", "::before", {"animation-name", "transform"});
    (void)w->call_devtools("Emulation.setEmulatedMedia", {{"features", Json::array()}});
    if (auto shot = w->screenshot_png()) png = *shot;
    auto tray = app.trays().find(kTrayId);
    // The tray found by `kTrayId` must exist and carry this exact tooltip; a missing tray leaves
    // `tray_ok` false.
    tray_ok = tray && tray->options().tooltip == "VelmoraTT 1.1.2 \u2022 Orvane";
    app.request_exit(0);
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(visible);
  EXPECT_TRUE(loaded);
  EXPECT_TRUE(tray_ok);
  EXPECT_EQ(before_load, kLoadingStatus);
  EXPECT_EQ(tricky_after, tricky);
  EXPECT_EQ(page_title, "\"VelmoraTT\"");
  EXPECT_EQ(lang, "\"pl\"");
  EXPECT_TRUE(html_ok);
  EXPECT_EQ(root, (Json{{"color-scheme", "dark"}, {"font-family", "\"Segoe UI\", sans-serif"},
                        {"color", "rgb(244, 243, 252)"}, {"background-color", "rgb(23, 23, 27)"}}));
  EXPECT_EQ(body, (Json{{"display", "grid"}, {"margin-top", "0px"}, {"padding-left", "20px"},
                        {"border-top-width", "1px"}, {"border-top-style", "solid"},
                        {"border-top-color", "rgb(54, 54, 66)"},
                        {"background-image", "radial-gradient(at 50% 0%, rgb(38, 35, 59), rgba(0, 0, 0, 0) 75%)"},
                        {"min-height", "260px"}, {"place-items", "center"}}));
  EXPECT_EQ(heading, (Json{{"margin-top", "0px"}, {"font-size", "23px"}, {"font-weight", "650"}}));
  EXPECT_EQ(image, (Json{{"width", "88px"}, {"height", "88px"}, {"object-fit", "contain"}}));
  EXPECT_EQ(bar, (Json{{"width", "112px"}, {"height", "3px"}, {"overflow-x", "hidden"},
                       {"border-top-left-radius", "10px"}, {"background-color", "rgb(60, 58, 80)"}}));
  // 45 % of 112 px, as laid out (to 1/64 px).
  const double fill_width = std::stod(fill.value("width", "0px"));
  // The fill is 45 % of the 112 px bar: 0.45 × 112 = 50.4 px, compared within 0.02 px to allow for
  // layout rounding.
  EXPECT_NEAR(fill_width, 50.4, 0.02);
  // Width is dropped after its tolerant check so the rest of the object can be compared exactly.
  fill.erase("width");
  EXPECT_EQ(fill, (Json{{"height", "3px"}, {"background-color", "rgb(163, 154, 255)"},
                        {"border-top-left-radius", "10px"}, {"animation-duration", "1.2s"},
                        {"animation-timing-function", "ease-in-out"}, {"animation-iteration-count", "infinite"},
                        {"animation-direction", "alternate"}}));
  EXPECT_EQ(fill_still.value("animation-name", ""), "none");
  // Standing at translateX(61%) of its own width.
  const std::string still = fill_still.value("transform", "");
  ASSERT_TRUE(still.starts_with("matrix(1, 0, 0, 1, ")) << still;
  // `substr(19)` skips the 19 characters of `matrix(1, 0, 0, 1, `, and `stod` reads the x offset
  // up to the next comma. For example, 0.61 × 50.4 ≈ 30.74 px.
  EXPECT_NEAR(std::stod(still.substr(19)), 0.61 * fill_width, 0.01) << still;
  EXPECT_EQ(status, (Json{{"min-height", "16.25px"}, {"margin-top", "0px"}, {"color", "rgb(192, 191, 208)"},
                          {"font-size", "13px"}}));
  auto info = testing::png_info(png);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->width, 340u);
  EXPECT_EQ(info->height, 260u);
  // For a person to look at.
  const char* build = std::getenv("VELMORA_BUILD_DIR");
  // The screenshot goes under `VELMORA_BUILD_DIR` when it is set, else under the current
  // directory.
  const std::filesystem::path out = std::filesystem::path(build ? build : ".") / "test-output";
  std::filesystem::create_directories(out);
  std::ofstream(out / "startup-window.png", std::ios::binary) << png;
}

TEST_F(DesktopRun, ClosingTheStartupWindowEndsWithCodeZero) {
  const int code = run(false, [](App& app) {
    auto w = app.window(kStartupLabel);
    // Closes the start-up window as its user would; the expected outcome is an ordinary exit with
    // code 0.
    if (w) w->request_close();
  });
  EXPECT_EQ(code, 0);
}

TEST_F(DesktopRun, TrayBringsBackTheRightWindowAndQuits) {
  bool main_hidden_while_startup = false, main_shown_after = false, right_click_shows = true;
  bool left_opens_menu = true, right_opens_menu = false, startup_gone = false;
  const int code = run(false, [&](App& app) {
    auto tray = app.trays().find(kTrayId);
    if (!tray) return app.request_exit(9);
    using namespace platform::tray;
    left_opens_menu = tray->opens_menu(MouseButton::left, ButtonState::up);
    right_opens_menu = tray->opens_menu(MouseButton::right, ButtonState::up);
    // The window controller's hidden main window.
    std::optional<Window> main;
    (void)velmora::testing::eventually([&] { return (main = app.window(kMainLabel)).has_value(); });
    if (!main) return app.request_exit(9);
    // Tray handlers run on the event loop. This posts a task and blocks until it runs, so handlers
    // queued before it are taken to have run by then.
    auto settle = [&] {  // the handlers run on the event loop; wait for them to pass
      std::promise<void> p;
      app.loop().post([&] { p.set_value(); });
      p.get_future().wait();
    };
    // A left click while the start-up window exists must leave the hidden main window hidden.
    tray->click_icon({IconEvent::Kind::click, MouseButton::left, ButtonState::up});
    settle();
    main_hidden_while_startup = !main->visible();
    (void)app.window(kStartupLabel)->destroy();  // as when the main window is revealed
    // Called after the start-up window is destroyed; the test only requires that this is harmless
    // and that the run goes on.
    set_startup_status(app, "too late");         // no window: nothing happens
    startup_gone = !app.window(kStartupLabel).has_value();
    // Neither a right click nor a left button-down may show the main window; only the "show" menu
    // item does below.
    tray->click_icon({IconEvent::Kind::click, MouseButton::right, ButtonState::up});
    tray->click_icon({IconEvent::Kind::click, MouseButton::left, ButtonState::down});
    settle();
    right_click_shows = main->visible();
    tray->click_menu_item("show");
    settle();
    main_shown_after = main->visible();
    // "quit" from the tray menu ends the run, with code 0 expected.
    tray->click_menu_item("quit");
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(left_opens_menu);
  EXPECT_TRUE(right_opens_menu);
  EXPECT_TRUE(main_hidden_while_startup);
  EXPECT_TRUE(startup_gone);
  EXPECT_FALSE(right_click_shows);
  EXPECT_TRUE(main_shown_after);
}

// A start-up window that cannot be made fails the set-up: one line, code 1.
TEST_F(DesktopRun, SetupFailureEndsWithOneLineAndCodeOne) {
  // A plain file where the profile folder is expected, so the start-up window cannot be made and
  // set-up fails.
  const auto file = dir_ / "not-a-folder";
  std::ofstream(file) << "x";
  ::setenv("VELMORA_LAB_PROFILE_DIR", file.c_str(), 1);
  bool setup_passed = false;
  ::testing::internal::CaptureStderr();
  // On the loop, the check would run only if set-up passed; `setup_passed` staying false shows it
  // never did.
  const int code = run(false, [&](App&) { setup_passed = true; }, true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_FALSE(setup_passed);
  EXPECT_TRUE(err.starts_with("Velmora TT Nevri: ")) << err;
  // Exactly one newline in stderr: the failure is reported as a single line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(DesktopRun, SmokeModeHasAHiddenStartupWindowAndNoTray) {
  bool exists = false, visible = true, no_tray = false, minimize = true;
  ::testing::internal::CaptureStderr();
  // Runs on the loop, directly after set-up and before the two-second watchdog can end the run.
  const int code = run(true, [&](App& app) {
    auto w = app.window(kStartupLabel);
    exists = w.has_value();
    visible = w && w->visible();
    no_tray = app.trays().size() == 0;
    // In smoke mode the minimise-to-tray flag must be off, with no tray at all.
    minimize = app.state<Desktop>().minimize_to_tray;
  }, true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(exists);
  EXPECT_FALSE(visible);
  EXPECT_TRUE(no_tray);
  EXPECT_FALSE(minimize);
  // The page never reports "ready": the (shortened) watchdog ends the run.
  EXPECT_EQ(code, 1);
  // The watchdog's message, the only stderr output expected from a smoke run whose page never
  // reports "ready".
  EXPECT_EQ(err, "Interfejs desktopowy nie potwierdzi\u0142 uruchomienia.\n");
}

}  // namespace
}  // namespace velmora::desktop
