// One window layer on an event-loop thread of its own, for a test binary (or
// a benchmark) whose cases share one browser: starting Chromium is the slow
// part. Links need velmora_platform.
#pragma once

#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include "platform/event_loop.hpp"
#include "platform/webview.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

struct WebviewStage {
  TempDir dir;
  std::shared_ptr<platform::EventLoop> loop = platform::EventLoop::create();
  std::thread loop_thread;
  std::unique_ptr<platform::webview::Host> host;

  // Unless the options say, VELMORA_TEST_HEADED=1 shows the windows on
  // $DISPLAY; the default data folder is "browser" in the stage's own folder
  // unless the options name one.
  explicit WebviewStage(platform::webview::Options o = {}) {
    if (!o.headless) o.headless = std::getenv("VELMORA_TEST_HEADED") == nullptr;
    if (o.default_data_dir.empty()) o.default_data_dir = dir / "browser";
    o.exit_when_last_window_closes = false;
    host = std::make_unique<platform::webview::Host>(loop, std::move(o));
    loop_thread = std::thread([this] { loop->run(); });
  }
  ~WebviewStage() {
    host->shutdown();
    loop->request_exit(0);
    loop_thread.join();
  }
  WebviewStage(const WebviewStage&) = delete;
  WebviewStage& operator=(const WebviewStage&) = delete;
};

}  // namespace velmora::testing
