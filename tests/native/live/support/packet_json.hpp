// A LIVE packet read back as what the program publishes for it, for tests
// that look at its members or compare its text.
#pragma once

#include <string>

#include "base/json.hpp"
#include "native/live/live_packet.hpp"

namespace velmora::live::testing {

// The event stream's line without its line feed.
inline std::string packet_text(const LivePacket& packet) {
  std::string line = write_packet(packet).line;
  line.pop_back();
  return line;
}

inline Json packet_json(const LivePacket& packet) { return Json::parse(packet_text(packet)); }

}  // namespace velmora::live::testing
