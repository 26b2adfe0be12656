/*
 * Runs the desktop's LIVE session. open_live_capture may first make a capture window whose
 * callbacks feed a frame channel. spawn_live_session then runs, on the live executor, either the
 * capture pump or the native connection through app::publish_live_run. stop_live_session takes the
 * session out of the Desktop slot, closes its gate, aborts the task and publishes the user-stop
 * close. Capture teardown destroys the window and ends the folder's browser through a spawned task
 * on the blocking pool.
 */
#include "desktop/live_session.hpp"

// GCC 12 sees Asio's coroutine frame allocated with aligned_alloc and freed
// through the frame's own operator delete, and warns about a mismatch that is
// not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/text.hpp"
#include "native/app/app_events.hpp"
#include "capture/capture_target.hpp"
#include "capture/capture_window.hpp"
#include "native/app/native_context.hpp"
#include "native/live/live_http.hpp"
#include "native/live/native_connection.hpp"

namespace velmora::desktop {

namespace {

// The browser of a folder takes a moment to end: it goes from the blocking pool.
void close_browser_later(App& app, const std::filesystem::path& data_dir) {
  // A raw pointer to the webview host: the spawned task relies on the App outliving it.
  auto* host = &app.webview();
  (void)TaskHandle::spawn(app.state<Desktop>().executor,
                          [host, data_dir](AbortToken) -> boost::asio::awaitable<void> {
                            auto close = on_blocking_pool([host, data_dir] { host->close_browser(data_dir); });
                            co_await std::move(close);
                          });
}

}  // namespace

void desktop_capture_callback(Desktop& desktop, live::CaptureSender& frames, capture::CaptureEvent event) {
  // The frame's base64 text is moved into the message, so the event is left without it.
  if (auto* frame = std::get_if<capture::CaptureFrame>(&event)) {
    live::CaptureMessage message = live::CapturedFrame{std::move(frame->base64)};
    if (frames.try_send(std::move(message)) == TrySend::full) desktop.capture_frames_lost.fetch_add(1);
  } else if (std::holds_alternative<capture::SocketsClosed>(event) ||
             std::holds_alternative<capture::CaptureFailure>(event)) {
    // The close goes through a task rather than try_send, so it is not dropped when frames have
    // filled the channel. False says the window is still there.
    live::forward_one_task(desktop.executor, frames, live::CaptureClosed{false});
  }
}

void on_live_window_event(Desktop& desktop, const live::CaptureSender& frames,
                          platform::webview::WindowEvent& event) {
  if (event.kind == platform::webview::WindowEvent::Kind::close_requested) {
    // The event is left untouched, so the window's close proceeds after Closed is queued.
    live::forward_one_task(desktop.executor, frames, live::CaptureClosed{true});
  }
}

std::expected<LiveCapture, std::string> open_live_capture(App& app, const std::string& id, const std::string& nick,
                                                          const std::filesystem::path& data_dir) {
  auto& desktop = app.state<Desktop>();
  // One channel per session. The sender is copied into the capture callback and moved into the
  // event hook, leaving those two closures as its only holders.
  auto [frames, frames_rx] = make_channel<live::CaptureMessage>(live::kCaptureChannelSlots);
  capture::CaptureWindowOptions o;
  o.label = "live-" + id;
  o.target = capture::LiveTarget{nick};
  o.data_dir = data_dir;
  o.visible = true;
  o.endpoints = desktop.tuning.capture_endpoints;
  o.extra_browser_args = desktop.tuning.capture_browser_args;
  // Desktop is captured by reference, so it must outlive the window. The lambda is mutable because
  // the sender is passed on as a non-const reference.
  o.on_capture = [&desktop, frames](capture::CaptureEvent event) mutable {
    desktop_capture_callback(desktop, frames, std::move(event));
  };
  o.on_event = [&desktop, frames = std::move(frames)](platform::webview::Window&,
                                                      platform::webview::WindowEvent& event) {
    on_live_window_event(desktop, frames, event);
  };
  // Copied before the options are moved into open_capture_window.
  std::string label = o.label;
  auto window = capture::open_capture_window(app.webview(), std::move(o));
  if (!window) {
    // A browser started for a window that never came is not left behind.
    close_browser_later(app, data_dir);
    return std::unexpected(window.error());
  }
  return LiveCapture{std::move(label), data_dir, std::move(frames_rx)};
}

void close_live_capture(App& app, const std::string& label, const std::filesystem::path& data_dir) {
  // destroy's result is ignored. With no window under that label, only the browser is ended.
  if (auto window = app.window(label)) (void)window->destroy();
  close_browser_later(app, data_dir);
}

boost::asio::awaitable<live::LiveClose> run_desktop_live(std::optional<live::CaptureReceiver> frames, std::string id,
                                                          live::PacketSender packets, std::string nick,
                                                          const DesktopTuning& tuning) {
  // With frames, the capture pump runs and no HTTP client is built.
  if (frames) {
    auto pump = live::run_capture_pump(std::move(id), std::move(*frames), std::move(packets), tuning.capture_pump);
    live::LiveClose close = co_await std::move(pump);
    co_return close;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  auto client = live::build_live_http_client(executor, tuning.live_http);
  if (!client) {
    // The sender is released before the close is returned, so this runner keeps no packet sender
    // after the failure.
    packets.reset();
    co_return live::LiveClose{live::close_code::kInternal, "http-client"};
  }
  auto run = live::run_native_connection(*client, std::move(id), std::move(nick), std::move(packets),
                                         tuning.live_connection);
  live::LiveClose close = co_await std::move(run);
  co_return close;
}

TaskHandle spawn_live_session(App& app, std::string id, std::string nick, std::optional<LiveCapture> capture,
                              bool smoke, std::shared_ptr<app::NativeContext> ctx,
                              std::shared_ptr<app::LiveSessionGate> gate) {
  auto& desktop = app.state<Desktop>();
  // The frames go to the runner, while the label and folder stay with the task for the cleanup
  // after publishing.
  std::optional<live::CaptureReceiver> frames;
  std::optional<std::pair<std::string, std::filesystem::path>> window;
  if (capture) {
    frames = std::move(capture->frames);
    window.emplace(std::move(capture->label), std::move(capture->data_dir));
  }
  return TaskHandle::spawn(
      desktop.live_executor,
      [&app, &desktop, id = std::move(id), nick = std::move(nick), frames = std::move(frames),
       window = std::move(window), smoke, ctx = std::move(ctx),
       gate = std::move(gate)](AbortToken) mutable -> boost::asio::awaitable<void> {
        // The runner holds copies of id and nick and owns the frames. The tuning is read through
        // desktop by reference when the runner runs.
        app::LiveRunner runner = [id, nick, frames = std::move(frames), &desktop](live::PacketSender tx) mutable {
          return run_desktop_live(std::move(frames), id, std::move(tx), nick, desktop.tuning);
        };
        std::function<void(const live::LiveClose&)> before_close;
        // Empty outside smoke mode. In smoke mode a close with a reason prints a line such as
        // "Velmora LIVE: http-client (1011)".
        if (smoke) {
          before_close = [](const live::LiveClose& close) {
            if (!close.reason) return;
            std::fprintf(stderr, "%s LIVE: %s (%u)\n", kLiveDiagnosticPrefix, printable_line(*close.reason).c_str(),
                         static_cast<unsigned>(close.code));
          };
        }
        auto run = app::publish_live_run(ctx, gate, id, nick, std::move(runner), std::move(before_close));
        auto published = co_await std::move(run);
        // The capture window is closed here only when the published result is truthy and the
        // session had a window.
        if (published && window) close_live_capture(app, window->first, window->second);
      });
}

void stop_live_session(App& app, const std::optional<std::string>& id) {
  // Nothing to stop when no Desktop state exists.
  if (!app.has_state<Desktop>()) return;
  auto& desktop = app.state<Desktop>();
  std::optional<LiveSession> session;
  {
    // Moving the session out and clearing the slot under one lock means only one of two concurrent
    // stops acts on it; the other finds the slot empty.
    auto slot = desktop.live_session.lock();
    if (!slot->has_value()) return;
    // With an id, a different running session is left alone.
    if (id && (*slot)->id != *id) return;
    session = std::move(*slot);
    slot->reset();
  }
  {
    // The gate is closed before the abort, so nothing more is published from the moment the task
    // is being ended.
    std::lock_guard lk(session->gate->mutex);
    session->gate->closed = true;
  }
  session->task.abort();
  {
    auto ctx = desktop.native_context.lock();
    // The user-stop close is published only while a native context is still stored.
    if (*ctx) app::publish_live_end(**ctx, session->id, live::close_code::kUserStop);
  }
  // Only sessions opened with a capture window carry a label.
  if (session->label) close_live_capture(app, *session->label, session->capture_dir);
}

}  // namespace velmora::desktop
