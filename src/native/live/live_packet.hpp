// The packets of a LIVE session, as its connection or capture pump hands
// them to the owner, and the one writer of the texts they are published as:
// the event stream's line and the relay's LIVE message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "native/live/live_close.hpp"
#include "native/live/live_event.hpp"

namespace velmora::live {

// The connection is open. The native connection knows its room and the
// creator's avatar; a capture knows neither (an empty avatar, no room).
struct LiveOpen {
  std::string avatar;
  std::optional<std::int64_t> room_id;
};

// A close that no connection gave (a stop, a refused start): a code and no
// reason at all, where a LiveClose always says its reason, null when absent.
struct LiveEnd {
  std::uint16_t code = 0;
};

struct LivePacket {
  std::string id;  // the session's connection id
  std::variant<LiveOpen, LiveEvent, LiveClose, LiveEnd> body;
};

LivePacket open_packet(std::string_view connection_id, std::optional<std::int64_t> room_id, std::string_view avatar);
LivePacket message_packet(std::string_view connection_id, LiveEvent event);
LivePacket close_packet(std::string_view connection_id, LiveClose close);
LivePacket end_packet(std::string_view connection_id, std::uint16_t code);

// What a packet is published as. `line` is the event stream's line: the
// packet as compact JSON, members in ascending key order, then a line feed:
//   open     {"avatar","id","kind":"open"[,"roomId": decimal text]}
//   message  {"data":{"data": data,"event": kind},"id","kind":"message"}
//   close    {"code","id","kind":"close","reason": text or null}
//   end      {"code","id","kind":"close"}
// `relay` is the relay's LIVE message {"creator","data","event"}, written
// for a message packet when a creator is given (the data is written once
// for both texts); nothing otherwise. Strings that are not valid UTF-8 are
// written with U+FFFD in place of the bad bytes.
struct PacketTexts {
  std::string line;
  std::optional<std::string> relay;
};
PacketTexts write_packet(const LivePacket& packet, std::optional<std::string_view> relay_creator = std::nullopt);

}  // namespace velmora::live
