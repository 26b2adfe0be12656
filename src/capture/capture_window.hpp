// The capture window: a muted browser window that opens a TikTok LIVE page
// (or the lab's fixture page) and hands every binary frame of the page's
// LIVE push socket to its owner, over the window layer's DevTools session
// (a pipe, never a debugging port: the window holds the user's cookies).
//
// Use (the desktop's browser mode; the lab does the same per probe):
//   auto [frames, frames_rx] = make_channel<live::CaptureMessage>(32);
//   CaptureWindowOptions o;
//   o.label = "live-" + id;  o.target = LiveTarget{nick};
//   o.data_dir = profile_base / "tiktok-live-webview";
//   o.on_capture = [frames](CaptureEvent e) { ... frames.try_send(...) ... };
//   o.on_event = [closer = frames](Window&, WindowEvent& e) { ... Closed{true} ... };
//   auto window = open_capture_window(app.webview(), std::move(o));   // off the event loop
//   LiveClose close = co_await live::run_capture_pump(id, std::move(frames_rx), packets);
//
// The window starts on about:blank; once the listener is in place it asks for
// the Network domain and only then navigates to the target, so the page's
// first socket is seen. Its pages get no page→native API, its navigations
// pass capture_navigation_allowed, and new windows are refused. Callbacks run
// on the event loop.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/net/endpoints.hpp"
#include "capture/capture_listener.hpp"
#include "capture/capture_target.hpp"
#include "platform/webview.hpp"

namespace velmora::capture {

inline constexpr const char* kCaptureWindowTitle = "Velmora TT Nevri Lab · WebView2";

struct CaptureWindowOptions {
  std::string label;
  CaptureTarget target;
  std::filesystem::path data_dir;
  bool visible = true;
  CaptureCallback on_capture;
  // The owner's handler of the window's own events (a close request, its end).
  std::function<void(platform::webview::Window&, platform::webview::WindowEvent&)> on_event;
  net::Endpoints endpoints = net::process_endpoints();
  int width = 920;
  int height = 710;
  // Added to the command line of the folder's browser (tests trust a test
  // certificate this way); "--mute-audio" is always there.
  std::vector<std::string> extra_browser_args;
};

// The window, created and navigating; or the window layer's error text.
// Waits while the folder's browser starts: call it off the event loop.
// A listener that cannot start reports CaptureFailure through on_capture.
std::expected<platform::webview::Window, std::string> open_capture_window(platform::webview::Host& host,
                                                                          CaptureWindowOptions options);

}  // namespace velmora::capture
