#include "capture/capture_window.hpp"

#include <memory>
#include <utility>

#include "base/json_fields.hpp"

namespace velmora::capture {

namespace {

using platform::webview::Window;

// The listener's start: the Network domain, then the target page. Both
// answers arrive on the event loop in order with the window's events, so
// "listener active" is reported before anything the page does.
void start_listening(Window window, std::shared_ptr<CaptureListener> listener, std::string url) {
  window.call_devtools_async("Network.enable", Json::object(), [window, listener, url](auto enabled) mutable {
    // A browser started with sound cannot be muted later: no capture then.
    if (!window.muted()) {
      auto muted = window.set_muted(true);
      return listener->fail(kWebviewFailed + (muted ? std::string("the window is not muted") : muted.error()));
    }
    if (!enabled) return listener->fail(kListenerStartFailed + enabled.error());
    window.call_devtools_async("Page.navigate", {{"url", url}}, [listener](auto navigated) {
      if (!navigated) return listener->fail(kListenerStartFailed + navigated.error());
      listener->log(kListenerActive);
      // Chromium answers a navigation that reached no server with its error
      // and shows its own error page, which may report as loaded.
      listener->on_navigate_answer(json_text_member(*navigated, "errorText"));
    });
  });
}

}  // namespace

std::expected<Window, std::string> open_capture_window(platform::webview::Host& host, CaptureWindowOptions options) {
  const std::string url = capture_target_url(options.target, options.endpoints);
  auto listener = std::make_shared<CaptureListener>(options.target, options.endpoints, std::move(options.on_capture));

  platform::webview::WindowOptions w;
  w.label = std::move(options.label);
  w.url = "about:blank";
  w.title = kCaptureWindowTitle;
  w.width = options.width;
  w.height = options.height;
  w.visible = options.visible;
  w.data_dir = std::move(options.data_dir);
  w.browser_args = {"--mute-audio"};
  for (auto& arg : options.extra_browser_args) w.browser_args.push_back(std::move(arg));
  w.page_api = false;
  w.on_navigation = [target = options.target, endpoints = options.endpoints](const std::string& to) {
    return capture_navigation_allowed(target, to, endpoints);
  };
  w.on_new_window = [](const std::string&) {};
  w.devtools_messages = {kSocketCreatedEvent, kSocketClosedEvent, kFrameReceivedEvent};
  w.on_devtools_message = [listener](Window&, const std::string& method, const std::string& message) {
    listener->on_devtools_message(method, message);
  };
  w.on_navigation_completed = [listener](Window&, const platform::webview::NavigationCompleted& nav) {
    listener->on_capture_navigation(nav.success, nav.http_status, nav.error);
  };
  w.on_event = std::move(options.on_event);

  auto window = host.create_window(std::move(w));
  if (!window) return std::unexpected(window.error());
  start_listening(*window, listener, url);
  return window;
}

}  // namespace velmora::capture
