// App events: one JSON object per LIVE happening, fed to the relay and then
// broadcast as one line to every open event stream.
#pragma once

#include <string_view>

#include "base/json.hpp"

namespace velmora::app {

struct NativeContext;

// Hands the event to the relay, then broadcasts it as one compact JSON line.
// With no stream open the line is dropped. Never fails, never throws (text
// that is not valid UTF-8 is replaced, not refused). `creator` is the
// session's nick, or empty for closes made outside a session.
void publish_app_event(NativeContext& ctx, Json event, std::string_view creator);

}  // namespace velmora::app
