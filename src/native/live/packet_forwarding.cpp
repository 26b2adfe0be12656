#include "native/live/packet_forwarding.hpp"

#include <utility>

namespace velmora::live {

Json close_packet(std::string_view connection_id, const LiveClose& close) {
  Json packet = Json::object();
  packet["code"] = close.code;
  packet["id"] = std::string(connection_id);
  packet["kind"] = "close";
  packet["reason"] = close.reason ? Json(*close.reason) : Json(nullptr);
  return packet;
}

Json open_packet(std::string_view connection_id, std::optional<std::int64_t> room_id, std::string_view avatar) {
  Json packet = Json::object();
  packet["avatar"] = std::string(avatar);
  packet["id"] = std::string(connection_id);
  packet["kind"] = "open";
  if (room_id) packet["roomId"] = std::to_string(*room_id);
  return packet;
}

Json end_packet(std::string_view connection_id, std::uint16_t code) {
  return Json{{"code", code}, {"id", std::string(connection_id)}, {"kind", "close"}};
}

Json message_packet(std::string_view connection_id, LiveEvent event) {
  Json packet = Json::object();
  Json inner = Json::object();
  inner["data"] = std::move(event.data);
  inner["event"] = std::move(event.kind);
  packet["data"] = std::move(inner);
  packet["id"] = std::string(connection_id);
  packet["kind"] = "message";
  return packet;
}

boost::asio::awaitable<std::expected<void, LiveClose>> send_to_renderer(PacketSender& packets, Json packet) {
  auto op = packets.send(std::move(packet));
  bool sent = co_await std::move(op);
  if (!sent) co_return std::unexpected(renderer_closed());
  co_return std::expected<void, LiveClose>{};
}

boost::asio::awaitable<std::expected<bool, LiveClose>> forward_live_events(std::vector<LiveItem> items,
                                                                           std::string connection_id,
                                                                           PacketSender& packets) {
  for (auto& item : items) {
    if (std::holds_alternative<RoomEnded>(item)) co_return true;
    Json packet = message_packet(connection_id, std::move(std::get<LiveEvent>(item)));
    auto op = send_to_renderer(packets, std::move(packet));
    auto sent = co_await std::move(op);
    if (!sent) co_return std::unexpected(sent.error());
  }
  co_return false;
}

namespace {

boost::asio::awaitable<std::expected<void, LiveClose>> send_items(EventOutlet& outlet, std::vector<LiveItem> items) {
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
  auto send = send_items(outlet, decode_live_events(outlet.tracker, batch, now, over_budget));
  auto sent = co_await std::move(send);
  co_return sent;
}

boost::asio::awaitable<std::expected<void, LiveClose>> forward_due_streaks(EventOutlet& outlet,
                                                                           std::chrono::steady_clock::time_point now) {
  std::vector<LiveItem> released;
  release_streaks(outlet.tracker, now, released);
  auto send = send_items(outlet, std::move(released));
  auto sent = co_await std::move(send);
  co_return sent;
}

}  // namespace velmora::live
