#include "desktop/live_session.hpp"

// GCC 12 sees Asio's coroutine frame allocated with aligned_alloc and freed
// through the frame's own operator delete, and warns about a mismatch that is
// not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/async/channel.hpp"
#include "base/async/task.hpp"
#include "base/text.hpp"
#include "native/app/app_events.hpp"
#include "native/app/native_context.hpp"
#include "native/live/live_http.hpp"
#include "native/live/native_connection.hpp"

namespace velmora::desktop {

namespace {

// Publishes unless the session was stopped; the gate's lock keeps a stop from
// slipping in between the check and the publish.
void publish_if_open(LiveSessionGate& gate, app::NativeContext& ctx, Json event, const std::string& nick) {
  std::lock_guard lk(gate.mutex);
  if (gate.closed) return;
  app::publish_app_event(ctx, std::move(event), nick);
}

void destroy_window(App& app, const std::optional<std::string>& label) {
  if (!label) return;
  if (auto window = app.window(*label)) (void)window->destroy();
}

}  // namespace

boost::asio::awaitable<live::LiveClose> run_desktop_live(std::string id, live::PacketSender packets, std::string nick,
                                                          const DesktopTuning& tuning) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto client = live::build_live_http_client(executor, tuning.live_http);
  if (!client) {
    packets.reset();
    co_return live::LiveClose{live::close_code::kInternal, "http-client"};
  }
  auto run = live::run_native_connection(*client, std::move(id), std::move(nick), std::move(packets),
                                         tuning.live_connection);
  live::LiveClose close = co_await std::move(run);
  co_return close;
}

TaskHandle spawn_live_session(App& app, std::string id, std::string nick, std::optional<std::string> label,
                              bool smoke, std::shared_ptr<app::NativeContext> ctx,
                              std::shared_ptr<LiveSessionGate> gate) {
  auto& desktop = app.state<Desktop>();
  return TaskHandle::spawn(
      desktop.executor,
      [&app, &desktop, id = std::move(id), nick = std::move(nick), label = std::move(label), smoke,
       ctx = std::move(ctx), gate = std::move(gate)](AbortToken) -> boost::asio::awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        auto packet_channel = make_channel<Json>(kLivePacketSlots);
        Receiver<Json> packets = std::move(packet_channel.second);
        auto close_channel = make_channel<live::LiveClose>(1);
        Receiver<live::LiveClose> closed = std::move(close_channel.second);

        // The runner ends with this task: aborting the session aborts it too.
        TaskHandle runner = TaskHandle::spawn(
            executor, [id, nick, tx = std::move(packet_channel.first), close_tx = std::move(close_channel.first),
                       &desktop](AbortToken) mutable -> boost::asio::awaitable<void> {
              auto run = run_desktop_live(id, std::move(tx), nick, desktop.tuning);
              live::LiveClose close = co_await std::move(run);
              auto report = close_tx.send(std::move(close));
              co_await std::move(report);
            });
        struct Stop {
          TaskHandle& task;
          ~Stop() { task.abort(); }
        } stop{runner};

        // A closed packet channel is not watched again; the runner's end
        // then is the only thing left to wait for.
        std::optional<live::LiveClose> close;
        bool watching_packets = true;
        while (!close) {
          std::size_t pick = 0;
          if (watching_packets) {
            auto select = select_ready(closed, packets);
            pick = co_await std::move(select);
          } else {
            auto wait = wait_any_ready(closed);
            co_await std::move(wait);
          }
          if (pick == 1) {
            if (auto packet = packets.try_receive()) {
              publish_if_open(*gate, *ctx, std::move(*packet), nick);
            } else if (packets.is_finished()) {
              watching_packets = false;
            }
            continue;
          }
          if (auto c = closed.try_receive()) {
            close = std::move(*c);
          } else if (closed.is_finished()) {
            // The runner went without a close (it was aborted).
            co_return;
          }
        }
        // Packets queued before the end go out before the close event.
        while (auto packet = packets.try_receive()) publish_if_open(*gate, *ctx, std::move(*packet), nick);

        {
          std::lock_guard lk(gate->mutex);
          if (gate->closed) co_return;
          if (smoke && close->reason) {
            std::fprintf(stderr, "%s LIVE: %s (%u)\n", kLiveDiagnosticPrefix, printable_line(*close->reason).c_str(),
                         static_cast<unsigned>(close->code));
          }
          app::publish_app_event(*ctx, live::close_packet(id, *close), nick);
        }
        destroy_window(app, label);
      });
}

std::expected<void, std::string> open_live_capture(App&, const std::string&, const std::string&) {
  return std::unexpected(std::string(kCaptureNotBuiltText));
}

void stop_live_session(App& app, const std::optional<std::string>& id) {
  if (!app.has_state<Desktop>()) return;
  auto& desktop = app.state<Desktop>();
  std::optional<LiveSession> session;
  {
    auto slot = desktop.live_session.lock();
    if (!slot->has_value()) return;
    if (id && (*slot)->id != *id) return;
    session = std::move(*slot);
    slot->reset();
  }
  {
    std::lock_guard lk(session->gate->mutex);
    session->gate->closed = true;
  }
  session->task.abort();
  {
    auto ctx = desktop.native_context.lock();
    if (*ctx) app::publish_app_event(**ctx, Json{{"id", session->id}, {"kind", "close"}, {"code", 1000}}, "");
  }
  destroy_window(app, session->label);
}

}  // namespace velmora::desktop
