// The desktop LIVE session: one at a time, started by the window controller,
// its packets published as app events to the event stream and the relay.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "capture/capture_listener.hpp"
#include "desktop/desktop.hpp"
#include "native/app/app_events.hpp"
#include "native/live/capture_pump.hpp"
#include "native/live/live_close.hpp"
#include "native/live/packet_forwarding.hpp"

namespace velmora::desktop {

// The prefix word of the smoke-mode close diagnostic.
inline constexpr const char* kLiveDiagnosticPrefix = "Velmora";
// The capture windows' browser folder, under the profile.
inline constexpr const char* kLiveCaptureFolder = "tiktok-live-webview";

// The capture window of a browser-mode session: its label, its browser
// folder, and the frame channel its callbacks feed.
struct LiveCapture {
  std::string label;
  std::filesystem::path data_dir;
  live::CaptureReceiver frames;
};

// Starts the session task on the runtime: the runner (the native connection,
// or with a capture the capture pump) runs under app::publish_live_run, its
// packets published with the nick as the creator; after its close event the
// capture window goes. `gate` is the session's; once closed, nothing more is
// published.
TaskHandle spawn_live_session(App& app, std::string id, std::string nick, std::optional<LiveCapture> capture,
                              bool smoke, std::shared_ptr<app::NativeContext> ctx,
                              std::shared_ptr<app::LiveSessionGate> gate);

// The runner of one session: with frames, the capture pump over them;
// otherwise the native connection, or {1011, "http-client"} when its HTTP
// client cannot be built.
boost::asio::awaitable<live::LiveClose> run_desktop_live(std::optional<live::CaptureReceiver> frames, std::string id,
                                                          live::PacketSender packets, std::string nick,
                                                          const DesktopTuning& tuning);

// Opens the capture window "live-{id}" on the creator's LIVE page in
// `data_dir`. Waits while the folder's browser starts: never on the event
// loop. The window's callbacks hold the only senders of the frame channel,
// so the channel ends with the window. Or the window layer's error text.
std::expected<LiveCapture, std::string> open_live_capture(App& app, const std::string& id, const std::string& nick,
                                                          const std::filesystem::path& data_dir);

// The capture callback of a session's window (event loop, never waits): a
// frame goes into the channel if there is room (else it is lost and
// counted); a closed socket or a listener failure sends Closed without
// window_gone, through a task that waits for room; log lines are dropped.
void desktop_capture_callback(Desktop& desktop, live::CaptureSender& frames, capture::CaptureEvent event);

// The window event hook of a session's window: a close request sends Closed
// with window_gone; the close goes ahead.
void on_live_window_event(Desktop& desktop, const live::CaptureSender& frames,
                          platform::webview::WindowEvent& event);

// Destroys the capture window `label` if it is still there, then ends the
// folder's browser from the blocking pool (it stays while another window
// uses the folder).
void close_live_capture(App& app, const std::string& label, const std::filesystem::path& data_dir);

// Ends the running session (or only the one with `id`): aborts its task,
// publishes its close with code 1000 and closes its capture window.
void stop_live_session(App& app, const std::optional<std::string>& id);

}  // namespace velmora::desktop
