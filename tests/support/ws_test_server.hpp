// A scripted WebSocket server (ws or wss) on 127.0.0.1 for loopback tests.
// It runs on its own thread; each accepted connection runs the script, a
// coroutine that drives the peer: read what the client sent, send text or
// binary frames, ping, close with a code and reason, or drop the TCP
// connection without a close frame.
//
// Use:
//   WsTestServer server([](WsTestPeer& peer) -> boost::asio::awaitable<void> {
//     auto msg = co_await peer.read();          // nothing once the client closed
//     if (msg) co_await peer.send_binary(msg->data);
//     co_await peer.close(4000, "bye");
//   });
//   WebSocketClient::connect(ex, server.url("/socket"), {{"cookie", "a=b"}});
//   server.handshakes()  // target and headers of every upgrade request
//   server.pongs()       // payloads of the pongs the client sent back
//   server.pings()       // payloads of the pings the client sent
// Options: TLS with the shared test certificate, refusing the upgrade with a
// status (e.g. 403) or never answering it, a maximum message size for reads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/http_client.hpp"
#include "support/test_tls.hpp"

namespace velmora::testing {

struct WsHandshake {
  std::string target;
  std::vector<net::HttpHeader> headers;
  std::optional<std::string> header(std::string_view name) const;
};

struct WsTestMessage {
  bool binary = false;
  std::string data;
};

class WsTestPeer {
 public:
  virtual ~WsTestPeer() = default;
  // The next message from the client; nothing once it closed or failed (then
  // close_code()/close_reason() tell what the client's close frame said).
  virtual boost::asio::awaitable<std::optional<WsTestMessage>> read() = 0;
  virtual boost::asio::awaitable<bool> send_text(std::string text) = 0;
  virtual boost::asio::awaitable<bool> send_binary(std::string bytes) = 0;
  virtual boost::asio::awaitable<bool> ping(std::string payload) = 0;
  // Sends a close frame (no code when empty) and waits for the client's.
  virtual boost::asio::awaitable<bool> close(std::optional<std::uint16_t> code, std::string reason) = 0;
  // Closes the TCP connection without any close frame.
  virtual void drop() = 0;
  // Sends raw bytes on the connection (for malformed frames).
  virtual boost::asio::awaitable<bool> send_raw(std::string bytes) = 0;

  const WsHandshake& handshake() const { return handshake_; }
  std::optional<std::uint16_t> close_code() const { return close_code_; }
  // True once the client's close frame arrived (with or without a code).
  bool close_received() const { return close_received_; }
  const std::string& close_reason() const { return close_reason_; }

 protected:
  WsHandshake handshake_;
  std::optional<std::uint16_t> close_code_;
  std::string close_reason_;
  bool close_received_ = false;
};

using WsScript = std::function<boost::asio::awaitable<void>(WsTestPeer&)>;

class WsTestServer {
 public:
  struct Options {
    bool tls = false;
    std::optional<TestCertificate> certificate;  // default: TestPki::shared().server()
    int refuse_status = 0;                       // > 0: answer the upgrade with this status
    bool stall_upgrade = false;                  // read the upgrade request and never answer it
    std::size_t max_message_size = 64 * 1024 * 1024;
  };

  explicit WsTestServer(WsScript script);
  WsTestServer(WsScript script, Options options);
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  std::uint16_t port() const;
  std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;

  std::vector<WsHandshake> handshakes() const;
  std::vector<std::string> pongs() const;         // payloads of pongs received
  std::vector<std::string> pings() const;         // payloads of pings received (answered while a script reads)
  bool wait_for_pings(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::vector<WsTestMessage> received() const;    // messages read by scripts
  std::size_t connections() const;
  // Waits (bounded) until at least `count` messages were read by scripts.
  bool wait_for_received(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // A script that sends back every message until the client closes.
  static WsScript echo();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::testing
