#include "native/live/capture_pump.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "base/async/task.hpp"
#include "base/encoding.hpp"
#include "native/live/live_event.hpp"
#include "native/live/push_frame.hpp"

namespace velmora::live {

namespace {

using Clock = std::chrono::steady_clock;

// The batch a captured frame holds; nothing when any layer fails to decode.
std::optional<Batch> captured_batch(const std::string& base64) {
  auto bytes = base64_decode(base64);
  if (!bytes) return std::nullopt;
  auto frame = decode_push_frame(std::make_shared<const std::string>(std::move(*bytes)));
  if (!frame) return std::nullopt;
  return decode_push_payload(*frame);
}

bool has_live_message(const Batch& batch) {
  return std::any_of(batch.messages.begin(), batch.messages.end(), [](const RawMessage& m) { return !m.history; });
}

enum class Source { frames, first_open, events_idle, tick };

// What one run of the pump keeps between its waits.
struct PumpState {
  EventOutlet out;
  CapturePumpOptions options;
  bool opened = false;
  Clock::time_point idle_deadline;
};

// One captured frame: decoded, the idle limit moved, the connection opened
// on its first live batch, its events forwarded. A close ends the pump.
asio::awaitable<std::optional<LiveClose>> pump_frame(PumpState& pump, const std::string& base64) {
  auto batch = captured_batch(base64);
  if (!batch) co_return std::nullopt;
  const auto now = Clock::now();
  if (batch_has_known_message(*batch)) pump.idle_deadline = now + pump.options.events_idle;
  if (!pump.opened) {
    // A batch of history alone (as on entering a room) opens nothing.
    if (!has_live_message(*batch)) co_return std::nullopt;
    pump.opened = true;
    auto send = send_to_renderer(pump.out.packets, open_packet(pump.out.id, std::nullopt, ""));
    auto sent = co_await std::move(send);
    if (!sent) co_return sent.error();
  }
  auto forward = forward_batch(pump.out, *batch, now);
  auto forwarded = co_await std::move(forward);
  if (!forwarded) co_return forwarded.error();
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<LiveClose> run_capture_pump(std::string connection_id, CaptureReceiver frames, PacketSender packets,
                                            CapturePumpOptions options) {
  const auto start = Clock::now();
  PumpState pump{EventOutlet{std::move(connection_id), std::move(packets), StreakTracker(options.streaks)}, options,
                 false, start + options.events_idle};
  const auto first_open_deadline = start + options.first_open;
  auto next_tick = start + options.tick;

  for (;;) {
    const auto now = Clock::now();
    // Before "open" only frames and the first-open limit count; after it,
    // frames, the idle limit and the tick.
    const bool opened = pump.opened;
    const Source sources[] = {Source::frames, opened ? Source::events_idle : Source::first_open, Source::tick};
    const bool ready[] = {frames.is_ready(), opened ? now >= pump.idle_deadline : now >= first_open_deadline,
                          opened && now >= next_tick};
    const auto chosen = pick_ready(ready);
    if (!chosen) {
      const auto wake = opened ? std::min(pump.idle_deadline, next_tick) : first_open_deadline;
      auto wait = wait_any_ready_until(wake, frames);
      co_await std::move(wait);
      continue;
    }
    std::optional<LiveClose> close;
    switch (sources[*chosen]) {
      case Source::first_open:
        close = LiveClose{close_code::kPrepareTimeout, std::nullopt};
        break;
      case Source::events_idle:
        close = LiveClose{close_code::kSocketFailed, "websocket-events-idle"};
        break;
      case Source::tick: {
        // A beat missed while busy is skipped, not made up.
        while (next_tick <= now) next_tick += options.tick;
        auto tick = forward_due_streaks(pump.out, now);
        auto ticked = co_await std::move(tick);
        if (!ticked) close = ticked.error();
        break;
      }
      case Source::frames: {
        auto message = frames.try_receive();
        if (!message) {
          if (frames.is_finished()) close = LiveClose{close_code::kSocketFailed, std::nullopt};
        } else if (const auto* ended = std::get_if<CaptureClosed>(&*message)) {
          close = LiveClose{ended->window_gone ? close_code::kCaptureClosed : close_code::kSocketFailed, std::nullopt};
        } else {
          auto step = pump_frame(pump, std::get<CapturedFrame>(*message).base64);
          close = co_await std::move(step);
        }
        break;
      }
    }
    if (close) co_return std::move(*close);
  }
}

void forward_one_task(asio::any_io_executor executor, CaptureSender frames, CaptureMessage message) {
  // The handle is dropped: the task runs on by itself and ends after the send.
  (void)TaskHandle::spawn(executor, [frames = std::move(frames), message = std::move(message)](
                                        AbortToken) mutable -> asio::awaitable<void> {
    auto send = frames.send(std::move(message));
    (void)co_await std::move(send);
  });
}

}  // namespace velmora::live
