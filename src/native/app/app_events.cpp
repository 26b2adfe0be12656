#include "native/app/app_events.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/async/channel.hpp"
#include "base/async/inbox_loop.hpp"
#include "native/app/native_context.hpp"
#include "native/relay/live_tools.hpp"

namespace velmora::app {

namespace {

// A LIVE message of the usual form ({"data": {...}, "id", "kind": "message"},
// no member before "data", none in data before "creator"): its data can be
// written once and both the relay's message and the stream's line put
// together around that text.
bool is_plain_message(const Json& event) {
  if (!event.is_object() || event.empty() || event.begin().key() != "data") return false;
  auto kind = event.find("kind");
  if (kind == event.end() || !kind->is_string() || kind->get_ref<const std::string&>() != "message") return false;
  const Json& data = event.begin().value();
  return data.is_object() && (data.empty() || data.begin().key() > "creator");
}

void publish_plain_message(NativeContext& ctx, Json event, std::string_view creator) {
  std::string data;
  std::string rest;
  try {
    data = dump_json(event.begin().value());
    event.erase(event.begin());
    rest = dump_json(event);
  } catch (const std::exception&) {
    return;
  }
  try {
    if (ctx.relay) relay::relay_publish_message(*ctx.relay, data, creator);
  } catch (const std::exception&) {
    // The relay's copy is lost; the event stream still gets the line.
  }
  // {"data":<data>,<the other members>}
  std::string line;
  line.reserve(data.size() + rest.size() + 10);
  line += "{\"data\":";
  line += data;
  line += rest.size() > 2 ? "," : "";
  line.append(rest, 1);
  line.push_back('\n');
  ctx.app_events.send(std::move(line));
}

}  // namespace

void publish_app_event(NativeContext& ctx, Json event, std::string_view creator) {
  if (is_plain_message(event)) {
    publish_plain_message(ctx, std::move(event), creator);
    return;
  }
  try {
    if (ctx.relay) relay::relay_publish(*ctx.relay, event, creator);
  } catch (const std::exception&) {
    // The relay's copy is lost; the event stream still gets the line.
  }
  std::string line;
  try {
    line = dump_json(event);
  } catch (const std::exception&) {
    return;
  }
  line.push_back('\n');
  ctx.app_events.send(std::move(line));
}

void publish_live_end(NativeContext& ctx, std::string_view id, std::uint16_t code) {
  publish_app_event(ctx, live::end_packet(id, code), "");
}

boost::asio::awaitable<std::optional<live::LiveClose>> publish_live_run(
    std::shared_ptr<NativeContext> ctx, std::shared_ptr<LiveSessionGate> gate, std::string id, std::string nick,
    LiveRunner runner, std::function<void(const live::LiveClose&)> before_close) {
  // Publishes unless the session was stopped; the gate's lock keeps a stop
  // from slipping in between the check and the publish.
  auto publish_if_open = [&](Json packet) {
    std::lock_guard lk(gate->mutex);
    if (gate->closed) return;
    publish_app_event(*ctx, std::move(packet), nick);
  };
  auto executor = co_await boost::asio::this_coro::executor;
  auto [tx, packets] = make_channel<Json>(kLivePacketSlots);
  auto work = [runner = std::move(runner), tx = std::move(tx)]() mutable { return runner(std::move(tx)); };
  InboxHooks<Json> hooks;
  hooks.on_item = [&](Json& packet) {
    publish_if_open(std::move(packet));
    return false;
  };
  auto loop = run_inbox_loop<live::LiveClose>(executor, std::move(work), packets, std::move(hooks));
  InboxExit<live::LiveClose> exit = co_await std::move(loop);
  // The runner went without a close (it was aborted).
  if (!exit.end) co_return std::nullopt;
  const live::LiveClose& close = *exit.end;
  // Packets queued before the end go out before the close event.
  while (auto packet = packets.try_receive()) publish_if_open(std::move(*packet));

  std::lock_guard lk(gate->mutex);
  if (gate->closed) co_return std::nullopt;
  if (before_close) before_close(close);
  publish_app_event(*ctx, live::close_packet(id, close), nick);
  co_return close;
}

}  // namespace velmora::app
