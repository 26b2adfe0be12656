// A cookie that the account service sets through the proxy is kept by the
// browser for the local origin and sent back on the next request.
#include <condition_variable>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "support/server_fixture.hpp"
#include "platform/webview.hpp"
#include "support/http_test_server.hpp"
#include "support/webview_stage.hpp"

namespace velmora::account {
namespace {

using namespace velmora::testing;
namespace webview = platform::webview;

class AccountCookieBrowserTest : public server::LocalServerTest {
 protected:
  void SetUp() override {
    upstream.route("/api/auth/login", [](const TestRequest&) {
      TestReply r = TestReply::json(200, R"({"signedIn":true})");
      r.headers.push_back({"Set-Cookie", "sid=abc123; Path=/; Domain=app.velmora.test; Secure; HttpOnly; SameSite=None"});
      return r;
    });
    upstream.route("/api/auth/session", [](const TestRequest& r) {
      return TestReply::json(200, r.header("Cookie") ? R"({"session":true})" : R"({"session":false})");
    });
    account_base = upstream.base_url();
    server::LocalServerTest::SetUp();

    webview::Options o;
    o.default_data_dir = temp.path() / "browser";
    browser_ = std::make_unique<WebviewStage>(std::move(o));
  }
  void TearDown() override {
    browser_.reset();
    server::LocalServerTest::TearDown();
  }

  // Opens the web client's page and waits until it has loaded.
  webview::Window open_page() {
    webview::WindowOptions w;
    w.label = "main";
    w.url = "http://" + host() + "/";
    w.on_navigation_completed = [this](webview::Window&, const webview::NavigationCompleted& done) {
      std::lock_guard lk(mu_);
      loaded_ = loaded_ || done.success;
      cv_.notify_all();
    };
    auto window = browser_->host->create_window(std::move(w));
    EXPECT_TRUE(window.has_value()) << (window ? "" : window.error());
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, std::chrono::seconds(60), [this] { return loaded_; }));
    return window ? *window : webview::Window();
  }

  HttpTestServer upstream;
  std::unique_ptr<WebviewStage> browser_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool loaded_ = false;
};

TEST_F(AccountCookieBrowserTest, CookieSetThroughTheProxyIsSentBack) {
  auto window = open_page();
  ASSERT_TRUE(window);
  auto before = window.evaluate("fetch('/api/auth/session').then(r => r.json()).then(j => j.session)");
  ASSERT_TRUE(before.has_value()) << before.error();
  EXPECT_EQ(*before, Json(false));

  // The web client sends its session token with every method but GET.
  auto login = window.evaluate(
      "fetch('/api/auth/login', {method: 'POST', headers: {'Content-Type': 'application/json', "
      "'x-velmora-desktop': '" + ctx->session_token + "'}, body: '{}'})"
      ".then(r => r.status)");
  ASSERT_TRUE(login.has_value()) << login.error();
  EXPECT_EQ(*login, Json(200));

  auto after = window.evaluate("fetch('/api/auth/session').then(r => r.json()).then(j => j.session)");
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_EQ(*after, Json(true));

  const auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].header("Origin"), account_base);  // the browser's POST passed the Origin rule
  EXPECT_EQ(seen[1].header("x-velmora-desktop"), std::nullopt);  // the token stays on this machine
  EXPECT_EQ(seen[2].header("Cookie"), "sid=abc123");
  // HttpOnly survived the rewrite: the page cannot read the cookie.
  auto visible = window.evaluate("document.cookie");
  ASSERT_TRUE(visible.has_value());
  EXPECT_EQ(*visible, Json(""));
}

}  // namespace
}  // namespace velmora::account
