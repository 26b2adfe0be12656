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
  // Named first: a temporary inside co_await is unsafe with GCC 12.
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

}  // namespace velmora::live
