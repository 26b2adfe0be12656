// A whole desktop run in headless Chromium for tests: a temporary profile, the
// fixture web client, loopback-only tuning, a recording link opener, and a
// tap on the app events that the event stream's listeners get.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdlib.h>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "desktop/desktop.hpp"
#include "native/app/native_context.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace velmora::desktop::test {

namespace fs = std::filesystem;
using platform::webview::Window;
using testing::TempDir;
using testing::eventually;

inline bool page_true(Window& w, const std::string& expression) {
  return eventually([&] {
    auto r = w.evaluate(expression);
    return r && *r == Json(true);
  });
}

// Every app event line, as the event stream's listeners get them.
class EventTap {
 public:
  explicit EventTap(app::NativeContext& ctx) : rx_(ctx.app_events.subscribe()) {}
  std::vector<Json> events() {
    std::lock_guard lk(mu_);
    while (auto r = rx_.try_receive()) {
      if (std::holds_alternative<BroadcastClosed>(*r)) break;
      if (auto* line = std::get_if<0>(&*r)) events_.push_back(Json::parse(**line));
    }
    return events_;
  }
  // The events matching `match`, once there are at least `count` of them.
  std::vector<Json> wait_for(const std::function<bool(const Json&)>& match, std::size_t count = 1) {
    std::vector<Json> found;
    eventually([&] {
      found.clear();
      for (const auto& e : events()) {
        if (match(e)) found.push_back(e);
      }
      return found.size() >= count;
    });
    return found;
  }

 private:
  std::mutex mu_;
  BroadcastReceiver<server::EventLine> rx_;
  std::vector<Json> events_;
};

inline auto with_id(const std::string& id, const std::string& kind) {
  return [id, kind](const Json& e) { return e.value("id", "") == id && e.value("kind", "") == kind; };
}

class DesktopApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELMORA_LAB_PROFILE_DIR", profile_.path().c_str(), 1);
    ::unsetenv("VELMORA_LAB_SMOKE_CREATOR");
    fs::copy(fs::path(VELMORA_TEST_SOURCE_DIR) / "tests" / "fixtures" / "web-client", resources_ / "web-client");
  }
  void TearDown() override { ::unsetenv("VELMORA_LAB_PROFILE_DIR"); }

  DesktopRunOptions options(bool smoke = false) {
    DesktopRunOptions o;
    o.smoke = smoke;
    o.headless = true;
    o.tuning.port = 0;
    o.tuning.resources_dir = resources_.path();
    o.tuning.show_main_fallback = std::chrono::minutes(10);
    o.tuning.open_external = [this](const std::string& url) {
      std::lock_guard lk(opened_mu_);
      opened_.push_back(url);
    };
    return o;
  }
  std::vector<std::string> opened() {
    std::lock_guard lk(opened_mu_);
    return opened_;
  }

  // Runs the desktop; `check` runs on a thread of its own once set-up is done.
  // The run may end first (a watchdog, a failed start-up): the check is joined
  // before the application goes, never after.
  int run(DesktopRunOptions o, std::function<void(App&)> check) {
    o.after_setup = [this, check](App& app) { checker_ = std::thread([&app, check] { check(app); }); };
    o.before_teardown = [this](App&) {
      if (checker_.joinable()) checker_.join();
    };
    const int code = desktop_run_with(o);
    if (checker_.joinable()) checker_.join();
    return code;
  }

  // Waits stop once the run has ended: nothing more is coming then.
  static std::shared_ptr<app::NativeContext> context(App& app) {
    std::shared_ptr<app::NativeContext> ctx;
    eventually([&] {
      ctx = *app.state<Desktop>().native_context.lock();
      return ctx != nullptr || app.loop().ended();
    });
    return ctx;
  }
  static std::optional<Window> window(App& app, const std::string& label) {
    std::optional<Window> w;
    eventually([&] { return (w = app.window(label)).has_value() || app.loop().ended(); });
    return w;
  }
  // A command sent by the page through the local server, as the web client sends it.
  static Json rpc(Window& page, const app::NativeContext& ctx, const std::string& name, const Json& args) {
    auto r = page.evaluate("fetch('/__nevri/rpc/" + name + "', {method: 'POST', headers: {'x-velmora-desktop': " +
                           dump_json(Json(ctx.session_token)) +
                           ", 'content-type': 'application/json'}, body: " + dump_json(Json(dump_json(args))) +
                           "}).then(r => r.ok ? r.json() : {status: r.status})");
    return r ? *r : Json("evaluate failed: " + r.error());
  }
  void write_live_tools(const Json& settings) {
    fs::create_directories(profile_.path() / "desktop-data");
    std::ofstream(profile_.path() / "desktop-data" / "live-tools.json") << settings.dump();
  }

  TempDir profile_;
  TempDir resources_;
  std::thread checker_;
  std::mutex opened_mu_;
  std::vector<std::string> opened_;
};

}  // namespace velmora::desktop::test
