// App events: one LIVE packet per LIVE happening, fed to the relay and then
// broadcast as one line to every open event stream; and the LIVE runs whose
// packets become those events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "native/live/live_close.hpp"
#include "native/live/live_packet.hpp"
#include "native/live/packet_forwarding.hpp"

namespace velmora::app {

struct NativeContext;

// Hands the event to the relay, then broadcasts it as one line
// (live::write_packet). With no stream open the line is dropped. Never
// fails, never throws (text that is not valid UTF-8 is replaced, not
// refused). `creator` is the session's nick, or empty for closes made
// outside a session.
void publish_app_event(NativeContext& ctx, const live::LivePacket& event, std::string_view creator);

// Publishes the close of a session that no connection ended (a stop, a
// refused start): {"code", "id", "kind": "close"}, with no creator.
void publish_live_end(NativeContext& ctx, std::string_view id, std::uint16_t code);

// Lets a stop and a session's own publishing exclude each other: once the
// stop has closed the gate, the session publishes nothing more.
struct LiveSessionGate {
  std::mutex mutex;
  bool closed = false;
};

inline constexpr std::size_t kLivePacketSlots = 48;

// The work of one LIVE run: a connection or a capture pump writing its
// packets into the channel it is given, ending with its close.
using LiveRunner = std::move_only_function<boost::asio::awaitable<live::LiveClose>(live::PacketSender packets)>;

// Runs `runner` on a task of its own (on this coroutine's strand) and
// publishes each of its packets with `nick` as the creator while the gate is
// open; when it ends, what it still queued goes out, then its close event.
// `before_close` runs under the gate just before the close is published.
// Gives the close that was published; nothing when the run was aborted or
// the gate closed first.
boost::asio::awaitable<std::optional<live::LiveClose>> publish_live_run(
    std::shared_ptr<NativeContext> ctx, std::shared_ptr<LiveSessionGate> gate, std::string id, std::string nick,
    LiveRunner runner, std::function<void(const live::LiveClose&)> before_close = {});

}  // namespace velmora::app
