// The capture pump: frames of a page's LIVE push socket, taken by a capture
// window (src/capture) as DevTools' base64 text, decoded like the native
// connection's and written as packets into the owner's channel.
//
//   auto [frames, frames_rx] = make_channel<CaptureMessage>(32);   // window callbacks send
//   auto [packets, inbox] = make_channel<LivePacket>(48);          // the owner reads
//   LiveClose close = co_await run_capture_pump(id, std::move(frames_rx), packets);
//
// The pump sends an open packet (no room, no avatar) on the first batch with
// a message that is not history, then one message packet per LIVE event
// (packet_forwarding.hpp), waiting while the packet channel is full. It ends
// with one LiveClose: 4408 (no live batch within first_open), 4500
// "websocket-events-idle" (no known message for events_idle after opening),
// 4500 (frame channel closed, or Closed without window_gone), 4410 (Closed
// with window_gone), 4005 (the room ended), 1011 "renderer-closed". Frames
// that do not decode are dropped one by one.
#pragma once

#include <chrono>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/channel.hpp"
#include "native/live/gift_streaks.hpp"
#include "native/live/live_close.hpp"
#include "native/live/packet_forwarding.hpp"

namespace velmora::live {

// One binary frame of the captured push socket: DevTools' base64 text.
struct CapturedFrame {
  std::string base64;
};
// The capture ended: its window was asked to close (window_gone), or its last
// LIVE socket closed or its listener failed.
struct CaptureClosed {
  bool window_gone = false;
};

using CaptureMessage = std::variant<CapturedFrame, CaptureClosed>;
using CaptureSender = Sender<CaptureMessage>;
using CaptureReceiver = Receiver<CaptureMessage>;

// Slots of the frame channel between a capture window and its pump.
inline constexpr std::size_t kCaptureChannelSlots = 32;

struct CapturePumpOptions {
  std::chrono::milliseconds first_open{std::chrono::seconds(120)};
  std::chrono::milliseconds events_idle{std::chrono::seconds(90)};
  std::chrono::milliseconds tick{250};  // releases held gift streaks
  StreakTimings streaks;
};

boost::asio::awaitable<LiveClose> run_capture_pump(std::string connection_id, CaptureReceiver frames,
                                                   PacketSender packets, CapturePumpOptions options = {});

// Sends one message from a task of its own that waits for room: for the
// notices that must not be lost, from callbacks that must not wait. A closed
// channel ends the task quietly.
void forward_one_task(boost::asio::any_io_executor executor, CaptureSender frames, CaptureMessage message);

}  // namespace velmora::live
