// The lab's commands and the probe window's callback, without a browser: the
// lab state on an application whose loop does not run.
#include <gtest/gtest.h>

#include <thread>

#include "base/async/runtime.hpp"
#include "main/lab/lab.hpp"
#include "main/lab/probe.hpp"
#include "support/temp_dir.hpp"

namespace velmora::cli {
namespace {

using namespace std::chrono_literals;

TEST(LabModes, TextsAreExact) {
  EXPECT_EQ(parse_mode("fixture"), Mode::fixture);
  EXPECT_EQ(parse_mode("browser"), Mode::browser);
  EXPECT_EQ(parse_mode("standard"), Mode::standard);
  // Every near miss (changed case, an unknown name, the empty text, a trailing space) must give
  // nullopt, so parse_mode neither trims nor folds case.
  for (const char* bad : {"Fixture", "native", "", "browser ", "STANDARD"}) EXPECT_EQ(parse_mode(bad), std::nullopt);
  // mode_text and parse_mode must be inverses for each of the three modes, so a mode written out
  // by the lab reads back as the same mode.
  for (Mode m : {Mode::fixture, Mode::browser, Mode::standard}) EXPECT_EQ(parse_mode(mode_text(m)), m);
}

TEST(LabDashboard, GoesOnlyToApplicationPages) {
  for (const char* ok : {"http://velmora.localhost/index.html", "http://velmora.localhost/", "http://VELMORA.localhost/x",
                         "http://velmora.localhost:80/index.html"}) {
    EXPECT_TRUE(dashboard_navigation_allowed(ok)) << ok;
  }
  // Refused: https, any other port, a subdomain, a raw loopback address, non-http schemes, "http:"
  // without slashes, and the empty text.
  for (const char* bad : {"https://velmora.localhost/index.html", "http://velmora.localhost:8080/",
                          "http://evil.velmora.localhost/", "http://127.0.0.1/", "about:blank",
                          "mailto:a@velmora.localhost", "http:velmora.localhost", ""}) {
    EXPECT_FALSE(dashboard_navigation_allowed(bad)) << bad;
  }
}

TEST(LabLive, EndTexts) {
  // With a reason, the text carries the reason and then the close code in parentheses.
  EXPECT_EQ(live_close_text({4404, "offline"}), "LIVE: offline (4404).");
  // With no reason, a fixed text is used, still followed by the code.
  EXPECT_EQ(live_close_text({4410, std::nullopt}), "Zamknięto połączenie LIVE (4410).");
}

// A lab whose preset flag is set prints its updates; the test reads them.
class LabState : public ::testing::Test {
 protected:
  // Builds a headless application whose event loop is never run, with browser data kept under the
  // test's temporary directory, and registers a Lab built with true as its first argument so that
  // updates go to standard output.
  void SetUp() override {
    platform::webview::Options o;
    o.headless = true;
    o.default_data_dir = dir / "webview";
    app = std::make_unique<desktop::App>(platform::EventLoop::create(), desktop::AppContext{}, o);
    app->manage(std::make_shared<Lab>(true, rt.executor(), LabOptions{}));
  }
  // Marks probe id as running in browser mode by writing straight into the locked running slot
  // with an empty task handle. This lets the tests act as if a probe were under way without
  // starting one.
  void run_as(std::uint64_t id) { *app->state<Lab>().running.lock() = RunningProbe{TaskHandle(), id, Mode::browser}; }

  testing::TempDir dir;
  std::unique_ptr<desktop::App> app;
  // Declared after the application: its tasks refer to it, so it ends first.
  Runtime rt{1};
};

// Each case below must be refused with exactly its error text; label is the calling window and
// defaults to "dashboard".
TEST_F(LabState, RunProbeArguments) {
  struct Case {
    Json args;
    std::string error;
    std::string label = "dashboard";
  };
  const std::string prefix = "invalid arguments for command run_probe: ";
  // Shape is checked first (an array is refused), then mode before username, then each value's
  // type. A numeric mode is printed as JSON (1), and a null username is called not a text. The
  // last two cases have valid arguments but come from "probe-1" or an empty label, so they are
  // refused as not coming from the dashboard.
  const std::vector<Case> cases = {
      {Json::array({"fixture", ""}), prefix + "expected an object {mode, username}"},
      {Json{{"username", ""}}, prefix + "missing required key mode"},
      {Json{{"mode", "fixture"}}, prefix + "missing required key username"},
      {Json{{"mode", "Fixture"}, {"username", ""}},
       prefix + "mode \"Fixture\" is not one of \"fixture\", \"browser\", \"standard\""},
      {Json{{"mode", "native"}, {"username", "x"}},
       prefix + "mode \"native\" is not one of \"fixture\", \"browser\", \"standard\""},
      {Json{{"mode", 1}, {"username", "x"}}, prefix + "mode 1 is not one of \"fixture\", \"browser\", \"standard\""},
      {Json{{"mode", "browser"}, {"username", nullptr}}, prefix + "username null is not a text"},
      // Decoded first, then the calling window; the nick before the busy check.
      {Json{{"mode", "Fixture"}, {"username", ""}},
       prefix + "mode \"Fixture\" is not one of \"fixture\", \"browser\", \"standard\"", "probe-1"},
      {Json{{"mode", "fixture"}, {"username", ""}}, kDashboardOnly, "probe-1"},
      {Json{{"mode", "fixture"}, {"username", ""}}, kDashboardOnly, ""},
  };
  for (const auto& c : cases) {
    auto r = run_probe(*app, c.label, c.args);
    ASSERT_FALSE(r.has_value()) << c.args.dump();
    EXPECT_EQ(r.error(), c.error) << c.args.dump();
  }
  // Stopping is limited to the dashboard window in the same way as starting.
  EXPECT_EQ(stop_probe(*app, "probe-1"), std::unexpected(std::string(kDashboardOnly)));
  run_as(7);
  // A fixture request with an empty username gets past the nick check and reaches the busy check,
  // because probe 7 is marked as running.
  auto busy = run_probe(*app, "dashboard", Json{{"mode", "fixture"}, {"username", ""}});
  EXPECT_EQ(busy, std::unexpected(std::string(kProbeBusy)));
  // The browser-mode nick "ab-c" is refused for the nick itself, even though a probe is busy.
  auto bad_nick = run_probe(*app, "dashboard", Json{{"mode", "browser"}, {"username", "ab-c"}});
  EXPECT_EQ(bad_nick, std::unexpected(std::string("Wpisz poprawny nick TikTok.")));
  EXPECT_TRUE(is_current_probe(*app, 7));  // refusals leave the running probe alone
  // next_id is still 1, so none of the refused calls drew an id.
  EXPECT_EQ(app->state<Lab>().next_id.load(), 1u);  // and take no id
}

TEST_F(LabState, StopWithoutAProbeSaysNothing) {
  ::testing::internal::CaptureStdout();
  // With nothing running, stop succeeds and prints no update.
  EXPECT_TRUE(stop_probe(*app, "dashboard").has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(LabState, FinishingTwiceEmitsOnce) {
  run_as(3);
  ::testing::internal::CaptureStdout();
  // The first finish for the current id prints one line; false as the success flag gives the
  // "failed" prefix before the text.
  finish_probe(*app, 3, false, "pierwszy");
  // A second finish for the same id prints nothing, because the probe is no longer current after
  // the first.
  finish_probe(*app, 3, true, "drugi");
  // An id that never ran prints nothing either.
  finish_probe(*app, 4, true, "inny");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "failed pierwszy\n");
  EXPECT_FALSE(is_current_probe(*app, 3));
}

// The window's callback on the event loop: it never waits. Frames beyond the
// 32 slots are lost and reported, one line each.
TEST_F(LabState, ProbeFrameCallbackNeverWaits) {
  // Probe 5 is current, so only frames that carry id 5 are handled.
  run_as(5);
  auto [frames, rx] = make_channel<live::CaptureMessage>(live::kCaptureChannelSlots);
  ::testing::internal::CaptureStdout();
  // Forty frames sent into a channel of kCaptureChannelSlots slots: the first ones fill it, and
  // each of the remaining eight gives one status line.
  for (int i = 0; i < 40; ++i) on_probe_frame(*app, frames, 5, capture::CaptureFrame{"AAA" + std::to_string(i)});
  // A log line of the current probe is printed as a status update.
  on_probe_frame(*app, frames, 5, capture::CaptureLog{"Wykryto WebSocket LIVE."});
  // A line from probe 6 is dropped without output, because probe 6 is not current.
  on_probe_frame(*app, frames, 6, capture::CaptureLog{"another probe's line"});
  // A failure is printed as a status line, and it also queues a closing notice that cannot enter
  // the full channel yet.
  on_probe_frame(*app, frames, 5, capture::CaptureFailure{"WebView2: broken"});
  std::string expected;
  for (int i = 0; i < 8; ++i) expected += "status Kolejka ramek jest pełna.\n";
  expected += "status Wykryto WebSocket LIVE.\nstatus WebView2: broken\n";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected);
  // The channel holds exactly its slot count, so the eight extra frames were dropped rather than
  // queued.
  EXPECT_EQ(rx.size(), live::kCaptureChannelSlots);
  // The failure's closing notice waits for room, then follows the frames.
  for (std::size_t i = 0; i < live::kCaptureChannelSlots; ++i) {
    // Frames come out in the order they were sent, starting with "AAA0".
    auto m = rx.receive_blocking_for(10s);
    ASSERT_TRUE(m && std::holds_alternative<live::CapturedFrame>(*m));
    EXPECT_EQ(std::get<live::CapturedFrame>(*m).base64, "AAA" + std::to_string(i));
  }
  // A longer wait is used here, because the notice is delivered only after the loop above has
  // freed room in the channel.
  auto notice = rx.receive_blocking_for(60s);
  ASSERT_TRUE(notice);
  ASSERT_TRUE(std::holds_alternative<live::CaptureClosed>(*notice));
  // window_gone is false: this close came from the failure, not from the window going away.
  EXPECT_FALSE(std::get<live::CaptureClosed>(*notice).window_gone);
  // A probe that ended drops what its window still sends.
  finish_probe(*app, 5, true, "x");
  // A message put in directly still enters the emptied channel; it gives a count to compare
  // against below.
  EXPECT_EQ(frames.try_send(live::CapturedFrame{"keep"}), TrySend::sent);
  // Once probe 5 has finished, its late frame is ignored, so only "keep" remains in the channel.
  on_probe_frame(*app, frames, 5, capture::CaptureFrame{"late"});
  EXPECT_EQ(rx.size(), 1u);
}

}  // namespace
}  // namespace velmora::cli
