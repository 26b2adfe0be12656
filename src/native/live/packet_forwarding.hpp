// The hand-off of a LIVE session's packets (live_packet.hpp) to the
// session's owner through a bounded packet channel. A full channel holds
// the sending connection up; packets are never dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/channel.hpp"
#include "native/live/gift_streaks.hpp"
#include "native/live/live_close.hpp"
#include "native/live/live_event.hpp"
#include "native/live/live_packet.hpp"
#include "native/live/push_frame.hpp"

namespace velmora::live {

using PacketSender = Sender<LivePacket>;
using PacketReceiver = Receiver<LivePacket>;

// Waits for room; {1011, "renderer-closed"} when the owner is gone.
boost::asio::awaitable<std::expected<void, LiveClose>> send_to_renderer(PacketSender& packets, LivePacket packet);

// Sends one message packet per event, in order, stopping at RoomEnded.
// Gives true when RoomEnded was met (later items are dropped), false when
// everything was sent, or the LiveClose of a failed send.
boost::asio::awaitable<std::expected<bool, LiveClose>> forward_live_events(std::vector<LiveItem> items,
                                                                           std::string connection_id,
                                                                           PacketSender& packets);

// One connection's way from decoded batches to packets: its id, the owner's
// channel and the gift streaks held back until they end.
struct EventOutlet {
  std::string id;
  PacketSender packets;
  StreakTracker tracker;
};

// The events of one batch as packets; room_ended() when the batch ends the room.
// A batch whose decoded form would pass its memory budget sends nothing and
// sets `over_budget` (when given).
boost::asio::awaitable<std::expected<void, LiveClose>> forward_batch(EventOutlet& outlet, const Batch& batch,
                                                                     std::chrono::steady_clock::time_point now,
                                                                     bool* over_budget = nullptr);

// The gift streaks due at `now` as packets.
boost::asio::awaitable<std::expected<void, LiveClose>> forward_due_streaks(EventOutlet& outlet,
                                                                           std::chrono::steady_clock::time_point now);

}  // namespace velmora::live
