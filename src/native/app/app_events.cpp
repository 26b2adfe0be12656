#include "native/app/app_events.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/async/channel.hpp"
#include "base/async/inbox_loop.hpp"
#include "native/app/native_context.hpp"
#include "native/relay/live_tools.hpp"

namespace velmora::app {

void publish_app_event(NativeContext& ctx, const live::LivePacket& event, std::string_view creator) {
  const bool message = std::holds_alternative<live::LiveEvent>(event.body);
  // A LIVE message is written for the relay only while a client listens.
  const bool relayed = ctx.relay && message && relay::relay_has_clients(*ctx.relay);
  live::PacketTexts texts;
  try {
    texts = live::write_packet(event, relayed ? std::optional<std::string_view>(creator) : std::nullopt);
  } catch (const std::exception&) {
    return;
  }
  try {
    if (ctx.relay && !message) {
      const bool opened = std::holds_alternative<live::LiveOpen>(event.body);
      relay::relay_connection_changed(*ctx.relay,
                                      opened ? relay::ConnectionChange::opened : relay::ConnectionChange::closed,
                                      creator);
    } else if (texts.relay) {
      relay::relay_send_message(*ctx.relay, std::move(*texts.relay));
    }
  } catch (const std::exception&) {
    // The relay's copy is lost; the event stream still gets the line.
  }
  ctx.app_events.send(std::move(texts.line));
}

void publish_live_end(NativeContext& ctx, std::string_view id, std::uint16_t code) {
  publish_app_event(ctx, live::end_packet(id, code), "");
}

boost::asio::awaitable<std::optional<live::LiveClose>> publish_live_run(
    std::shared_ptr<NativeContext> ctx, std::shared_ptr<LiveSessionGate> gate, std::string id, std::string nick,
    LiveRunner runner, std::function<void(const live::LiveClose&)> before_close) {
  // Publishes unless the session was stopped; the gate's lock keeps a stop
  // from slipping in between the check and the publish.
  auto publish_if_open = [&](const live::LivePacket& packet) {
    std::lock_guard lk(gate->mutex);
    if (gate->closed) return;
    publish_app_event(*ctx, packet, nick);
  };
  auto executor = co_await boost::asio::this_coro::executor;
  auto [tx, packets] = make_channel<live::LivePacket>(kLivePacketSlots);
  auto work = [runner = std::move(runner), tx = std::move(tx)]() mutable { return runner(std::move(tx)); };
  InboxHooks<live::LivePacket> hooks;
  hooks.on_item = [&](live::LivePacket& packet) {
    publish_if_open(packet);
    return false;
  };
  auto loop = run_inbox_loop<live::LiveClose>(executor, std::move(work), packets, std::move(hooks));
  InboxExit<live::LiveClose> exit = co_await std::move(loop);
  // The runner went without a close (it was aborted).
  if (!exit.end) co_return std::nullopt;
  const live::LiveClose& close = *exit.end;
  // Packets queued before the end go out before the close event.
  while (auto packet = packets.try_receive()) publish_if_open(*packet);

  std::lock_guard lk(gate->mutex);
  if (gate->closed) co_return std::nullopt;
  if (before_close) before_close(close);
  publish_app_event(*ctx, live::close_packet(id, close), nick);
  co_return close;
}

}  // namespace velmora::app
