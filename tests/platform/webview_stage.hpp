// A window layer whose browser is the stand-in (tests/support/standin_browser.cpp),
// and a probe of what its windows report: shared by every platform's
// stand-in cases.
#pragma once

#include "platform/webview.hpp"

#include <gtest/gtest.h>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "support/eventually.hpp"
#include "support/mailbox.hpp"
#include "support/process_alive.hpp"
#include "support/temp_dir.hpp"
#include "support/webview_stage.hpp"

namespace velmora::platform::webview {

namespace fs = std::filesystem;
using testing::eventually;
using testing::Mailbox;

// One layer on its own event-loop thread, whose browser is the stand-in with
// the given scenario; every message the stand-in received is in its log.
// What its windows' callbacks use must outlive it: declare that first.
class Stage {
 public:
  explicit Stage(const Json& scenario = Json::object(), const std::function<void(Options&)>& tweak = {}) {
    // A folder name with a space and a non-ASCII letter: it must reach the
    // browser as one argument, unchanged.
    data_dir_ = dir_.path() / fs::path(u8"okna ż");
    std::ofstream(dir_ / "scenario.json", std::ios::binary) << scenario.dump();
    Options o;
    o.browser = VELMORA_STANDIN_EXE;
    o.headless = true;
    o.default_data_dir = data_dir_;
    if (tweak) tweak(o);
    stage_ = std::make_unique<testing::WebviewStage>(std::move(o));
  }

  Host& host() { return *stage_->host; }
  const fs::path& data_dir() const { return data_dir_; }

  // The arguments the stand-in takes its scenario and log from.
  std::vector<std::string> standin_args() const {
    return {"--standin-script=" + utf8(dir_ / "scenario.json"), "--standin-log=" + utf8(log_path())};
  }
  fs::path log_path() const { return dir_ / "received.log"; }

  // The command line the stand-in was started with.
  std::vector<std::string> command_line() const {
    auto lines = log_lines();
    if (lines.empty()) return {};
    return Json::parse(lines.front()).get<std::vector<std::string>>();
  }
  // The messages it received so far.
  std::vector<Json> received() const {
    auto lines = log_lines();
    std::vector<Json> out;
    for (std::size_t i = 1; i < lines.size(); ++i) out.push_back(Json::parse(lines[i], nullptr, false));
    return out;
  }
  // The first received message of `method` whose text holds `part`.
  std::optional<Json> find(const std::string& method, const std::string& part = {}) const {
    for (auto& m : received()) {
      if (m.is_object() && m.value("method", "") == method && (part.empty() || m.dump().find(part) != std::string::npos)) {
        return m;
      }
    }
    return std::nullopt;
  }
  bool eventually_received(const std::string& method, const std::string& part = {}) const {
    return eventually([&] { return find(method, part).has_value(); });
  }
  // The position of a message in the log; -1 when it never came.
  long index_of(const std::string& method, const std::string& part = {}) const {
    const auto all = received();
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto& m = all[i];
      if (m.is_object() && m.value("method", "") == method && (part.empty() || m.dump().find(part) != std::string::npos)) {
        return static_cast<long>(i);
      }
    }
    return -1;
  }

  // Whatever the event loop had queued has run.
  void drain_loop() {
    Mailbox<bool> done;
    stage_->loop->post([&] { done.push(true); });
    ASSERT_TRUE(done.pop());
  }

 private:
  static std::string utf8(const fs::path& p) {
    const auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
  }
  std::vector<std::string> log_lines() const {
    std::ifstream in(log_path(), std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // A line still being written has no end yet.
    if (!lines.empty() && Json::parse(lines.back(), nullptr, false).is_discarded()) lines.pop_back();
    return lines;
  }

  testing::TempDir dir_;
  fs::path data_dir_;
  std::unique_ptr<testing::WebviewStage> stage_;
};

struct Probe {
  Mailbox<NavigationCompleted> navigations;
  Mailbox<std::string> new_windows;
  Mailbox<std::string> filtered;
  Mailbox<bool> destroyed;  // browser_ended of the destruction

  WindowOptions options(const Stage& stage, const std::string& label, const std::string& url) {
    WindowOptions o;
    o.label = label;
    o.url = url;
    o.width = 400;
    o.height = 300;
    o.visible = false;
    o.browser_args = stage.standin_args();
    o.on_navigation_completed = [this](Window&, const NavigationCompleted& n) { navigations.push(n); };
    o.on_new_window = [this](const std::string& u) { new_windows.push(u); };
    o.on_event = [this](Window&, WindowEvent& e) {
      if (e.kind == WindowEvent::Kind::destroyed) destroyed.push(e.browser_ended);
    };
    return o;
  }
};

}  // namespace velmora::platform::webview
