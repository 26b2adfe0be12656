/*
 * Moves decoded LIVE items to the owner's packet channel in order. forward_batch decodes one batch
 * through the outlet's streak tracker, and forward_due_streaks collects the streaks whose time has
 * come. Both hand the items to send_items, which goes through forward_live_events and then
 * send_to_renderer for each packet. A RoomEnded item becomes the room_ended() close, and a refused
 * send becomes renderer_closed(); either way no later item of that list is sent.
 */
#include "native/live/packet_forwarding.hpp"

#include <utility>

namespace velmora::live {

boost::asio::awaitable<std::expected<void, LiveClose>> send_to_renderer(PacketSender& packets, LivePacket packet) {
  auto op = packets.send(std::move(packet));
  // The send suspends while the channel is full; false means the receiving end is gone.
  bool sent = co_await std::move(op);
  if (!sent) co_return std::unexpected(renderer_closed());
  co_return std::expected<void, LiveClose>{};
}

boost::asio::awaitable<std::expected<bool, LiveClose>> forward_live_events(std::vector<LiveItem> items,
                                                                           std::string connection_id,
                                                                           PacketSender& packets) {
  for (auto& item : items) {
    if (std::holds_alternative<RoomEnded>(item)) co_return true;
    // Any item that is not RoomEnded is taken as a LiveEvent and wrapped with this connection's
    // id.
    LivePacket packet = message_packet(connection_id, std::move(std::get<LiveEvent>(item)));
    auto op = send_to_renderer(packets, std::move(packet));
    auto sent = co_await std::move(op);
    if (!sent) co_return std::unexpected(sent.error());
  }
  co_return false;
}

namespace {

boost::asio::awaitable<std::expected<void, LiveClose>> send_items(EventOutlet& outlet, std::vector<LiveItem> items) {
  // An empty list returns success at once, without touching the channel.
  if (items.empty()) co_return std::expected<void, LiveClose>{};
  auto forward = forward_live_events(std::move(items), outlet.id, outlet.packets);
  auto forwarded = co_await std::move(forward);
  if (!forwarded) co_return std::unexpected(forwarded.error());
  if (*forwarded) co_return std::unexpected(room_ended());
  co_return std::expected<void, LiveClose>{};
}

}  // namespace

boost::asio::awaitable<std::expected<void, LiveClose>> forward_batch(EventOutlet& outlet, const Batch& batch,
                                                                     std::chrono::steady_clock::time_point now,
                                                                     bool* over_budget) {
  // Decoding updates outlet.tracker, so a gift streak in this batch may be held back and sent
  // later by forward_due_streaks.
  auto send = send_items(outlet, decode_live_events(outlet.tracker, batch, now, over_budget));
  auto sent = co_await std::move(send);
  co_return sent;
}

boost::asio::awaitable<std::expected<void, LiveClose>> forward_due_streaks(EventOutlet& outlet,
                                                                           std::chrono::steady_clock::time_point now) {
  std::vector<LiveItem> released;
  // release_streaks appends every streak that is due at `now` to `released`, which starts empty
  // here.
  release_streaks(outlet.tracker, now, released);
  auto send = send_items(outlet, std::move(released));
  auto sent = co_await std::move(send);
  co_return sent;
}

}  // namespace velmora::live
