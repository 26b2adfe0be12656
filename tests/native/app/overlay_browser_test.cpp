// A page of another origin in real headless Chromium against the overlay API
// of the real local server: it cannot read overlay answers and cannot post
// LIVE activity, even with the browser holding the account's session cookie
// for the server's host.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "native/app/overlay_site_fixture.hpp"
#include "platform/webview.hpp"
#include "support/http_test_server.hpp"
#include "support/webview_stage.hpp"

namespace velmora::app {
namespace {

namespace webview = platform::webview;

class OverlayBrowserTest : public OverlaySiteFixture {
 protected:
  void SetUp() override {
    OverlaySiteFixture::SetUp();
    if (HasFatalFailure()) return;
    foreign.route("/page", [](const testing::TestRequest&) {
      return testing::TestReply::text(200, "<!doctype html><title>elsewhere</title>", "text/html");
    });

    stage = std::make_unique<testing::WebviewStage>();
  }

  void TearDown() override {
    if (window && window.exists()) (void)window.destroy();
    stage.reset();
    OverlaySiteFixture::TearDown();
  }

  // Opens the foreign page and waits for it to load.
  void open_foreign_page() {
    auto loaded = std::make_shared<std::promise<bool>>();
    webview::WindowOptions w;
    w.label = "foreign";
    w.url = foreign.base_url() + "/page";
    w.visible = false;
    w.on_navigation_completed = [loaded](webview::Window&, const webview::NavigationCompleted& n) {
      try {
        loaded->set_value(n.success);
      } catch (const std::future_error&) {
        // Only the first load counts.
      }
    };
    auto made = stage->host->create_window(std::move(w));
    ASSERT_TRUE(made.has_value()) << made.error();
    window = *made;
    auto done = loaded->get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_TRUE(done.get());
  }

  testing::HttpTestServer foreign;
  std::unique_ptr<testing::WebviewStage> stage;
  webview::Window window;
};

TEST_F(OverlayBrowserTest, AnotherOriginCannotReadOrPost) {
  const std::string token = link_token();
  ASSERT_EQ(token.size(), 64u);

  open_foreign_page();
  const std::string api = ctx->origin + "/api/obs";
  // The browser holds the session cookie for the server's host; the foreign
  // page on another port of the same host is same-site, so it goes along.
  auto cookie = window.call_devtools(
      "Network.setCookie", Json{{"name", "velq_session"}, {"value", "abc123"}, {"url", ctx->origin + "/"}});
  ASSERT_TRUE(cookie.has_value()) << cookie.error();

  auto outcome = [&](const std::string& fetch) {
    auto got = window.evaluate(fetch + ".then(r => r.text()).then(t => 'read: ' + t, e => 'refused')");
    EXPECT_TRUE(got.has_value()) << got.error();
    return got.value_or(Json()).is_string() ? got->get<std::string>() : std::string("?");
  };
  EXPECT_EQ(outcome("fetch('" + api + "/snapshot')"), "refused");
  EXPECT_EQ(outcome("fetch('" + api + "/snapshot', {credentials: 'include'})"), "refused");
  EXPECT_EQ(outcome("fetch('" + api + "', {credentials: 'include'})"), "refused");

  const std::string events =
      R"({"source":"tab","creator":"creator","connected":true,"events":[{"id":"x1","kind":"like","uniqueId":"v","likeCount":5}]})";
  // A simple request (no preflight) reaches the server, which refuses it.
  EXPECT_EQ(outcome("fetch('" + api + "/events', {method: 'POST', credentials: 'include', mode: 'no-cors', "
                    "headers: {'Content-Type': 'text/plain'}, body: JSON.stringify(" + events + ")})"),
            "read: ");
  EXPECT_EQ(outcome("fetch('" + api + "/events', {method: 'POST', credentials: 'include', "
                    "headers: {'Content-Type': 'application/json'}, body: JSON.stringify(" + events + ")})"),
            "refused");

  // Nothing was posted: the overlay still has no events.
  const Response snap = ask("GET", "/api/obs/snapshot?token=" + token);
  ASSERT_EQ(snap.result_int(), 200) << snap.body();
  EXPECT_EQ(Json::parse(snap.body())["events"].size(), 0u);
  // The same post from the local origin is taken, so the refusal above was the origin's.
  const Response local = ask("POST", "/api/obs/events", app_headers(), events);
  EXPECT_EQ(local.result_int(), 200) << local.body();
}

}  // namespace
}  // namespace velmora::app
