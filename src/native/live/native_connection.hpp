// One native LIVE session: room lookup and signing, TikTok's Webcast push
// socket, heartbeats, acknowledgements, decoding and forwarding.
//
// Use (the owner keeps the receiving end and turns packets into app events):
//   auto [packets, inbox] = make_channel<LivePacket>(48);
//   auto client = build_live_http_client(ex);            // failure: {1011, "http-client"}
//   LiveClose close = co_await run_native_connection(*client, id, nick, std::move(packets));
// The session writes an open packet (room and avatar) once the socket is
// open, then one message packet per LIVE event (live_packet.hpp), waiting
// while the channel is full. It never succeeds: it returns the
// LiveClose that ended it. Cancelling the awaiting task (a user stop) ends
// it at once; the socket is dropped without a closing handshake either way.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/net/endpoints.hpp"
#include "base/net/http_client.hpp"
#include "native/live/gift_streaks.hpp"
#include "native/live/live_close.hpp"
#include "native/live/live_http.hpp"
#include "native/live/packet_forwarding.hpp"
#include "native/live/push_frame.hpp"

namespace velmora::net {
class WebSocketClient;
}

namespace velmora::live {

struct NativeConnectionOptions {
  net::Endpoints endpoints = net::process_endpoints();
  std::chrono::milliseconds prepare_timeout{std::chrono::seconds(45)};  // lookup and signing
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(20)};  // the push socket's handshake
  std::chrono::milliseconds send_timeout{std::chrono::seconds(6)};      // each frame, ping or pong
  std::chrono::milliseconds heartbeat_interval{std::chrono::seconds(10)};
  std::chrono::milliseconds streak_interval{std::chrono::milliseconds(250)};
  std::chrono::milliseconds socket_idle{std::chrono::seconds(45)};  // nothing read at all
  std::chrono::milliseconds events_idle{std::chrono::seconds(90)};  // no batch with a known message
  std::chrono::milliseconds ping_after{std::chrono::seconds(15)};   // quiet time before a heartbeat adds a ping
  // An idle limit that passed while the peer's data already waits (the
  // program could not run: suspended, stopped) waits this much longer for
  // that data to be read, once.
  std::chrono::milliseconds waiting_input_grace{std::chrono::seconds(2)};
  // A frame larger than this ends the session ("websocket-read"); it could
  // not hold a payload within the 8 MiB limit anyway.
  std::size_t max_message_size = kMaxPayloadBytes + 1024 * 1024;
  // Extra trusted CA (PEM file) and pinned addresses for the push socket, for tests.
  std::string ca_file;
  net::HostOverrides host_overrides;
  StreakTimings streaks;
};

boost::asio::awaitable<LiveClose> run_native_connection(LiveHttpClient client, std::string id, std::string nick,
                                                        PacketSender packets, NativeConnectionOptions options = {});

// Sends one binary message: {4500, reason} when it fails or has not gone
// out within `timeout`.
boost::asio::awaitable<std::expected<void, LiveClose>> send_frame_with_deadline(
    net::WebSocketClient& socket, std::string message, std::string_view reason,
    std::chrono::milliseconds timeout = std::chrono::seconds(6));

}  // namespace velmora::live
