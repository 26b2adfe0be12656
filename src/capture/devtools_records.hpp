// The DevTools Network events the capture listener reads, as records read
// strictly from the browser's message text: the fields below by name (any
// other field of the parameters is ignored), or an array holding the values
// in field order. A missing field, a field given twice, a value of the wrong
// type or a message that is not one JSON object makes the event unreadable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace velmora::capture {

// Network.webSocketCreated
struct SocketCreated {
  std::string request_id;
  std::string url;
};

// Network.webSocketClosed
struct SocketClosed {
  std::string request_id;
};

// The frame inside Network.webSocketFrameReceived.
struct FrameResponse {
  std::uint8_t opcode = 0;   // a number outside 0..255 is unreadable
  std::string payload_data;  // base64 for binary frames, as DevTools gives it
};

// Network.webSocketFrameReceived
struct FrameReceived {
  std::string request_id;
  FrameResponse response;
};

// The "params" of one DevTools event message, read strictly; nothing when the
// message is not JSON, has a duplicate key anywhere, or has no params.
std::optional<Json> devtools_event_params(std::string_view message);

std::optional<SocketCreated> read_socket_created(Json params);
std::optional<SocketClosed> read_socket_closed(Json params);
std::optional<FrameReceived> read_frame_received(Json params);

}  // namespace velmora::capture
