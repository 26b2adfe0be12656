// The desktop LIVE session: one at a time, started by the window controller,
// its packets published as app events to the event stream and the relay.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "desktop/desktop.hpp"
#include "native/live/live_close.hpp"
#include "native/live/packet_forwarding.hpp"

namespace velmora::desktop {

inline constexpr std::size_t kLivePacketSlots = 48;
// The prefix word of the smoke-mode close diagnostic.
inline constexpr const char* kLiveDiagnosticPrefix = "Velmora";
inline constexpr const char* kCaptureNotBuiltText =
    "Połączenie przez okno przeglądarki nie jest dostępne w tej wersji.";

// Starts the session task on the runtime: the runner (the native connection)
// writes packets into a 48-slot channel; each is published with the nick as
// the creator; when the runner ends, what is still queued is published, then
// the close event. `gate` is the session's; once closed, nothing more is
// published.
TaskHandle spawn_live_session(App& app, std::string id, std::string nick, std::optional<std::string> label,
                              bool smoke, std::shared_ptr<app::NativeContext> ctx,
                              std::shared_ptr<LiveSessionGate> gate);

// The runner of one session: the native connection, or {1011, "http-client"}
// when its HTTP client cannot be built.
boost::asio::awaitable<live::LiveClose> run_desktop_live(std::string id, live::PacketSender packets, std::string nick,
                                                          const DesktopTuning& tuning);

// Opens the capture window of a browser-mode session. NOT WIRED: the desktop
// does not drive the capture window and pump yet; this always fails with
// kCaptureNotBuiltText, which the controller reports as a refused start.
std::expected<void, std::string> open_live_capture(App& app, const std::string& label, const std::string& nick);

// Ends the running session (or only the one with `id`): aborts its task,
// publishes its close with code 1000 and destroys its capture window.
void stop_live_session(App& app, const std::optional<std::string>& id);

}  // namespace velmora::desktop
