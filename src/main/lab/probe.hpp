// One probe of the lab: its start, its task, its end, its updates to the
// dashboard (and, in a preset run, standard output) and its capture window.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "capture/capture_listener.hpp"
#include "capture/capture_target.hpp"
#include "desktop/app.hpp"
#include "main/cli.hpp"
#include "native/live/capture_pump.hpp"
#include "native/live/packet_forwarding.hpp"

namespace velmora::cli {

inline constexpr const char* kProbeBusy = "Zatrzymaj bieżącą próbę przed uruchomieniem kolejnej.";
inline constexpr const char* kProbeStopped = "Zatrzymano próbę.";
inline constexpr const char* kProbeTimedOut = "Upłynął czas oczekiwania na zdarzenie.";
inline constexpr const char* kFrameQueueFull = "Kolejka ramek jest pełna.";
inline constexpr const char* kLiveConfirmed = "Potwierdzono zdarzenie z transmisji LIVE.";
inline constexpr const char* kFixtureConfirmed =
    "Test lokalny zaliczony: zdarzenie z WebView2 przeszło przez natywny dekoder protobuf.";

// The probe's update to the dashboard: {"kind", "message", "count"} in this
// order; written "kind message" on standard output in a preset run.
void emit_probe_update(desktop::App& app, const std::string& kind, const std::string& message, std::uint64_t count);

// Refusal text, or the probe started (its id taken, its task spawned).
std::expected<void, std::string> start_probe(desktop::App& app, Mode mode, const std::string& nick);
bool is_current_probe(desktop::App& app, std::uint64_t id);
// Ends probe `id` once: its task aborted, its window destroyed, "done" or
// "failed" emitted, and in a preset run the exit asked for. A probe that
// already ended (or another one) is left alone.
void finish_probe(desktop::App& app, std::uint64_t id, bool ok, const std::string& message);

// "probe-{id}"
std::string probe_label(std::uint64_t id);

// The probe's capture window (waits for the browser: off the event loop).
// Its frames go into `frames` without waiting; its notices through
// forward_one_task. A probe that ended meanwhile gets its window destroyed.
std::expected<platform::webview::Window, std::string> open_probe_window(desktop::App& app, std::uint64_t id,
                                                                        Mode mode, capture::CaptureTarget target,
                                                                        live::CaptureSender frames);

// The probe window's capture callback, on the event loop: frames go into the
// frame channel without waiting (a full channel loses the frame and says
// so), the closing notices through forward_one_task, status lines to the
// dashboard. Events of a probe that has ended are dropped.
void on_probe_frame(desktop::App& app, live::CaptureSender& frames, std::uint64_t id,
                    capture::CaptureEvent event);

// The connection work behind a probe; never ends well: its result is the
// Polish line that says how the road ended.
boost::asio::awaitable<std::string> run_lab_live(desktop::App& app, Mode mode, std::string nick,
                                                 std::string id_text, std::uint64_t id, live::PacketSender packets);

// "LIVE: {reason} ({code})." or "Zamknięto połączenie LIVE ({code})."
std::string live_close_text(const live::LiveClose& close);

}  // namespace velmora::cli
