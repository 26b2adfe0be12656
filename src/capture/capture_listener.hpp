// The capture window's DevTools listener: which of the page's WebSockets are
// its LIVE sockets, their binary frames handed on as DevTools gave them
// (base64, not decoded), and status lines for display. Everything here runs
// on the event loop, one call at a time, so the tracked set has no lock.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "base/net/endpoints.hpp"
#include "capture/capture_target.hpp"

namespace velmora::capture {

// One binary frame of a tracked LIVE socket: DevTools' base64 text, unchanged.
struct CaptureFrame {
  std::string base64;
};
// The last tracked LIVE socket of the page has closed.
struct SocketsClosed {};
// A status line for display (Polish).
struct CaptureLog {
  std::string text;
};
// The listener could not be set up, or the target page could not be opened.
struct CaptureFailure {
  std::string text;
};

using CaptureEvent = std::variant<CaptureFrame, SocketsClosed, CaptureLog, CaptureFailure>;

// The owner's receiver: called on the event loop, it must not block. Copies
// share whatever state the owner put in it.
using CaptureCallback = std::function<void(CaptureEvent)>;

// Largest base64 text of a frame that is passed on (3 MiB).
inline constexpr std::size_t kMaxCaptureFrameText = 3145728;

inline constexpr const char* kSocketDetected = "Wykryto WebSocket LIVE.";
inline constexpr const char* kListenerActive = "Nasłuch CDP WebView2 aktywny.";
inline constexpr const char* kListenerStartFailed = "Uruchomienie nasłuchu CDP: ";
inline constexpr const char* kWebviewFailed = "WebView2: ";

// The DevTools events the listener reads.
inline constexpr const char* kSocketCreatedEvent = "Network.webSocketCreated";
inline constexpr const char* kSocketClosedEvent = "Network.webSocketClosed";
inline constexpr const char* kFrameReceivedEvent = "Network.webSocketFrameReceived";

class CaptureListener {
 public:
  CaptureListener(CaptureTarget target, net::Endpoints endpoints, CaptureCallback callback);

  // One DevTools event message, routed by its method; others are ignored.
  void on_devtools_message(std::string_view method, std::string_view message);
  void on_web_socket_created(std::string_view message);
  void on_web_socket_closed(std::string_view message);
  void on_web_socket_frame(std::string_view message);
  // A navigation of the window completed: "WebView2 nawigacja: HTTP {}, wynik {}."
  // (none for a page loaded without a server's answer).
  // One that reached no server (`error` names why) also fails the capture:
  // the window would only show the browser's error page.
  void on_capture_navigation(bool success, int http_status, const std::string& error = {});
  // The answer to the target page's navigation: its network error, if any,
  // fails the capture as above.
  void on_navigate_answer(const std::string& error);

  // After the first failure the listener says nothing more: what follows
  // (the browser's own error page) is no news for the user.
  void log(std::string text);
  void fail(std::string text);

  std::size_t tracked() const { return tracked_.size(); }

 private:
  const CaptureTarget target_;
  const net::Endpoints endpoints_;
  CaptureCallback callback_;
  std::unordered_set<std::string> tracked_;
  bool failed_ = false;

  void fail_unreachable(const std::string& error);
};

}  // namespace velmora::capture
