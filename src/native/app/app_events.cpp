#include "native/app/app_events.hpp"

#include "native/app/native_context.hpp"
#include "native/relay/live_tools.hpp"

namespace velmora::app {

void publish_app_event(NativeContext& ctx, Json event, std::string_view creator) {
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

}  // namespace velmora::app
