// The lab's local fixture: a tiny LIVE page and push socket on 127.0.0.1, so
// the whole browser capture road can be tried without TikTok.
//   GET /                  the fixture page (its script opens the socket)
//   GET /webcast/im/push   WebSocket: one push frame holding one chat message
//                          "velmora-nevri-fixture", then silence until the
//                          client goes; pings and the close are answered
// Other paths answer 404, other methods 405, a GET of the push path that is
// not a WebSocket handshake the WebSocket layer's own rejection. A malformed
// request (or one framed two ways) is answered 400 and its connection closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

namespace velmora::lab {

inline constexpr std::string_view kFixtureChatText = "velmora-nevri-fixture";
inline constexpr std::string_view kFixturePushPath = "/webcast/im/push";

// The page answered for "/" (162 bytes of UTF-8).
std::string_view fixture_page();
// A chat message whose content (field 3) is `text`; empty text, empty payload.
std::string encode_fixture_chat(std::string_view text);
// The one push frame of the fixture (62 bytes).
std::string fixture_push_frame();

struct FixtureServerOptions {
  // How long a refused request's remaining bytes are read and dropped before
  // the close, so the 400 reaches the client instead of a reset.
  std::chrono::milliseconds linger_timeout{std::chrono::seconds(2)};
  // Waiting for the first request head of a new connection, and for the
  // next one on a kept-alive connection.
  std::chrono::milliseconds first_request_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // Connections open at once (0: a sixteenth of the process's descriptor
  // limit, at most 64); past it the one idle longest is closed for a
  // newcomer, or the newcomer is refused.
  std::size_t max_connections = 0;
  // Pause after a failed accept (such as too many open files) before the next.
  std::chrono::milliseconds accept_retry_delay{50};
};

class FixtureServer {
 public:
  // Binds 127.0.0.1 on a port the system chooses and serves until destroyed;
  // the error is the system's text.
  static std::expected<std::unique_ptr<FixtureServer>, std::string> start(boost::asio::any_io_executor executor,
                                                                          FixtureServerOptions options = {});
  // Stops accepting and closes every connection (the port is free once the
  // serving task has unwound, a moment later).
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  std::uint16_t port() const { return port_; }

  struct Shared;

 private:
  FixtureServer() = default;
  std::uint16_t port_ = 0;
  std::shared_ptr<Shared> shared_;
};

}  // namespace velmora::lab
