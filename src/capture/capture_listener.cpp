/*
 * Turns DevTools Network events into capture events. Created sockets whose URL passes
 * is_live_socket are remembered by request id. Binary frames (opcode 2) of those ids go to the
 * callback as base64 text. Closing the last remembered socket sends SocketsClosed. Navigation
 * results feed fail_unreachable, which turns a network error into one CaptureFailure. After that,
 * log emits nothing and fail does nothing more, while frames and SocketsClosed still pass.
 */
#include "capture/capture_listener.hpp"

#include <utility>

#include "capture/devtools_records.hpp"

namespace velmora::capture {

CaptureListener::CaptureListener(CaptureTarget target, net::Endpoints endpoints, CaptureCallback callback)
    : target_(std::move(target)), endpoints_(std::move(endpoints)), callback_(std::move(callback)) {}

void CaptureListener::on_devtools_message(std::string_view method, std::string_view message) {
  if (method == kFrameReceivedEvent) return on_web_socket_frame(message);
  if (method == kSocketCreatedEvent) return on_web_socket_created(message);
  if (method == kSocketClosedEvent) return on_web_socket_closed(message);
}

void CaptureListener::on_web_socket_created(std::string_view message) {
  auto params = devtools_event_params(message);
  if (!params) return;
  auto created = read_socket_created(std::move(*params));
  if (!created || !is_live_socket(target_, created->url, endpoints_)) return;
  // A repeated created event for the same id keeps one entry, so a single close event untracks it.
  tracked_.insert(std::move(created->request_id));
  log(kSocketDetected);
}

void CaptureListener::on_web_socket_closed(std::string_view message) {
  auto params = devtools_event_params(message);
  if (!params) return;
  auto closed = read_socket_closed(std::move(*params));
  if (!closed) return;
  // SocketsClosed is sent only when a tracked id is removed and leaves the set empty; closing an
  // untracked socket, or closing the same id twice, erases nothing and sends nothing.
  if (tracked_.erase(closed->request_id) > 0 && tracked_.empty() && callback_) callback_(SocketsClosed{});
}

void CaptureListener::on_web_socket_frame(std::string_view message) {
  auto params = devtools_event_params(message);
  if (!params) return;
  auto frame = read_frame_received(std::move(*params));
  // Opcode and size first: the set lookup is for frames that could pass.
  if (!frame || frame->response.opcode != 2 || frame->response.payload_data.size() > kMaxCaptureFrameText) return;
  if (!tracked_.contains(frame->request_id)) return;
  if (callback_) callback_(CaptureFrame{std::move(frame->response.payload_data)});
}

void CaptureListener::on_capture_navigation(bool success, int http_status, const std::string& error) {
  // A page loaded without any server's answer is the window's own blank
  // page or the browser's error page: nothing the user needs to read.
  if (success && http_status == 0) return;
  log("WebView2 nawigacja: HTTP " + std::to_string(http_status) + ", wynik " + (success ? "true" : "false") + ".");
  // Only a failed navigation with no HTTP status goes on to fail_unreachable; for example,
  // success=false with status 404 is logged and stops here.
  if (success || http_status != 0) return;
  fail_unreachable(error);
}

void CaptureListener::on_navigate_answer(const std::string& error) { fail_unreachable(error); }

void CaptureListener::fail_unreachable(const std::string& error) {
  // A refused or cancelled navigation is no failure of the road.
  if (error.empty() || error == "net::ERR_ABORTED") return;
  fail(kListenerStartFailed + std::string("nie można otworzyć strony ") + capture_target_url(target_, endpoints_) +
       " (" + error + "). Sprawdź połączenie z internetem i spróbuj ponownie.");
}

void CaptureListener::log(std::string text) {
  if (!failed_ && callback_) callback_(CaptureLog{std::move(text)});
}

void CaptureListener::fail(std::string text) {
  if (failed_) return;
  failed_ = true;
  if (callback_) callback_(CaptureFailure{std::move(text)});
}

}  // namespace velmora::capture
