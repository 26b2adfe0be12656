// Hand-off of decoded LIVE events to the session's owner through a bounded
// packet channel. A full channel holds the sending pump up; packets are
// never dropped.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/channel.hpp"
#include "base/json.hpp"
#include "native/live/live_close.hpp"
#include "native/live/live_event.hpp"

namespace velmora::live {

using PacketSender = Sender<Json>;

// {"data": {"data": data, "event": kind}, "id": connection id, "kind": "message"}.
Json message_packet(std::string_view connection_id, LiveEvent event);

// Waits for room; {1011, "renderer-closed"} when the owner is gone.
boost::asio::awaitable<std::expected<void, LiveClose>> send_to_renderer(PacketSender& packets, Json packet);

// Sends one message packet per event, in order, stopping at RoomEnded.
// Gives true when RoomEnded was met (later items are dropped), false when
// everything was sent, or the LiveClose of a failed send.
boost::asio::awaitable<std::expected<bool, LiveClose>> forward_live_events(std::vector<LiveItem> items,
                                                                           std::string connection_id,
                                                                           PacketSender& packets);

}  // namespace velmora::live
