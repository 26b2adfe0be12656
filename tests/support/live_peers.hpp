// Loopback stand-ins for every outside peer of a native LIVE session, all
// over TLS with the shared test certificate:
//   TikTokWebPeer   TikTok's web host: "/@NICK/live" pages carrying a page
//                   state, and the user-room query "/api-live/user/room/"
//   WebcastApiPeer  the webcast API host: room info "/webcast/room/info/"
//   SigningPeer     the signing service: "/webcast/anchors/NICK/room_id" and
//                   "/webcast/rooms/ID/connect" (a protobuf Batch, cookie headers)
//   PushServerPeer  TikTok's push socket (wss), driven by a script that reads
//                   the client's frames and sends batches, garbage, closes
//                   or nothing
// LivePeers bundles the four, already answering for one live creator; its
// endpoints() (in-process) or environment() (the built executable) point
// the program at them. The push socket is reached as "localhost", which is
// also the main domain, so the push-host rule passes.
//
// Use:
//   LivePeers peers;                                  // creator "creator", live
//   peers.push.set_script([&](PushPeer& p) -> boost::asio::awaitable<void> {
//     auto enter = co_await p.read_frame();           // the enter-room frame
//     p.queue_batch(chat_batch(1, 3), {.gzip = true, .log_id = 7, .need_ack = true});
//     co_await p.flush();
//     co_await p.read_until_closed();
//   });
//   run_native_connection(client, "id", "creator", packets, peers.connection_options());
//   peers.push.client_frames()                         // what the client sent, decoded
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/net/endpoints.hpp"
#include "native/live/live_http.hpp"
#include "native/live/native_connection.hpp"
#include "native/live/push_frame.hpp"
#include "support/http_test_server.hpp"
#include "support/ws_test_server.hpp"

namespace velmora::testing {

struct LiveCreator {
  std::string nick = "creator";
  std::int64_t room_id = 7300000000000000042;
  std::string avatar = "https://p16.example/creator~100x100.webp";
};

class TikTokWebPeer {
 public:
  explicit TikTokWebPeer(HttpTestServer::Options options = {.tls = true});
  HttpTestServer& server() { return server_; }
  std::string base_url() const { return server_.base_url(); }

  // "/@NICK/live" answers an HTML page whose SIGI_STATE script holds `state`.
  void live_page(const std::string& nick, const Json& state);
  void live_page_reply(const std::string& nick, TestReply reply);
  // "/api-live/user/room/" for every nick.
  void user_room(TestHandler handler);

  // {"LiveRoom": {"liveRoomUserInfo": {"liveRoom": {"status", "id"}, "user": {"roomId", "status", "avatarThumb"}}}};
  // a status or room id below 0 leaves the member out.
  static Json page_state(std::int64_t room_id, int status, const std::string& avatar = {});
  static std::string page_html(const Json& state);
  // {"data": {"liveRoom": {"status"}, "user": {"roomId", "status", "avatarMedium"}}}, same rule.
  static Json user_room_json(std::int64_t room_id, int status, const std::string& avatar = {});

 private:
  HttpTestServer server_;
};

class WebcastApiPeer {
 public:
  explicit WebcastApiPeer(HttpTestServer::Options options = {.tls = true});
  HttpTestServer& server() { return server_; }
  std::string base_url() const { return server_.base_url(); }
  void room_info(TestHandler handler);
  // {"data": {"status", "owner": {"avatar_thumb": {"url_list": [avatar]}}}}; status < 0 leaves it out.
  static Json room_info_json(int status, const std::string& avatar = {});

 private:
  HttpTestServer server_;
};

// What the signing service's connect answer carries.
struct SignedConnect {
  std::int64_t room_id = 0;  // sent back as x-room-id when > 0
  std::string push_server;
  std::string cookie = "ttwid=1%7Csigned; Path=/; Domain=tiktok.com; HttpOnly, tt_chain_token=chain42; Secure";
  std::string cursor = "cursor-signed-1";
  std::string internal_ext = "internal-signed-1";
  std::map<std::string, std::string> route_params;
};

class SigningPeer {
 public:
  explicit SigningPeer(HttpTestServer::Options options = {.tls = true});
  HttpTestServer& server() { return server_; }
  std::string base_url() const { return server_.base_url(); }
  // "/webcast/anchors/NICK/room_id" (the handler sees the whole request).
  void room_id(TestHandler handler);
  // "/webcast/rooms/ID/connect".
  void connect(TestHandler handler);
  static TestReply connect_reply(const SignedConnect& reply);
  // Requests to one of the two paths, in order.
  std::vector<TestRequest> room_id_requests() const;
  std::vector<TestRequest> connect_requests() const;

 private:
  struct Routes;
  HttpTestServer server_;
  std::shared_ptr<Routes> routes_;
};

// How a batch goes out in a server frame.
struct BatchFrame {
  bool gzip = false;
  std::int64_t log_id = 0;
  bool need_ack = false;                // sets the batch's need_ack
  std::string internal_ext;             // and its internal_ext
  std::optional<std::string> encoding;  // the label; default "gzip" or "pb"
  std::string payload_type = "msg";
};

// One push socket connection seen from the server.
//
// Writes are queued by plain calls and sent in order by flush():
//   p.queue_batch(chat_batch(1, 3), {.gzip = true});
//   p.queue_bytes("garbage");
//   if (!co_await p.flush()) co_return;
class PushPeer {
 public:
  explicit PushPeer(WsTestPeer& ws) : ws_(ws) {}
  WsTestPeer& ws() { return ws_; }

  // The client's next binary message as a frame; nothing once the client is
  // gone. A message that is not a PushFrame comes back with payload_type "?".
  boost::asio::awaitable<std::optional<live::PushFrame>> read_frame();
  // Reads until a frame of `payload_type` arrives (nothing when the client went away first).
  boost::asio::awaitable<std::optional<live::PushFrame>> read_frame_of(const char* payload_type);

  void queue_batch(live::Batch batch, const BatchFrame& how = {});
  void queue_bytes(std::string bytes);  // one binary message
  void queue_text(std::string text);    // one text message
  void queue_raw(std::string bytes);    // bytes straight onto the connection (broken framing)
  // Sends everything queued, in order; false when the client is gone.
  boost::asio::awaitable<bool> flush();

  boost::asio::awaitable<bool> ping();                     // empty payload
  boost::asio::awaitable<bool> close(std::uint16_t code);  // close frame with a code, no reason
  boost::asio::awaitable<bool> close_without_code();
  void drop() { ws_.drop(); }
  // Reads (answering pings) until the client goes away.
  boost::asio::awaitable<void> read_until_closed();
  // Neither reads nor writes: pings go unanswered, nothing arrives.
  boost::asio::awaitable<void> go_silent();
  boost::asio::awaitable<void> pause(std::chrono::milliseconds duration);

 private:
  enum class Kind { binary, text, raw };
  WsTestPeer& ws_;
  std::vector<std::pair<Kind, std::string>> queued_;
};

using PushScript = std::function<boost::asio::awaitable<void>(PushPeer&)>;

class PushServerPeer {
 public:
  explicit PushServerPeer(WsTestServer::Options options = {.tls = true});
  // The script for the connections accepted from now on; by default every
  // connection is read until the client goes away.
  void set_script(PushScript script);
  WsTestServer& server() { return *server_; }
  // "wss://localhost:PORT" + path.
  std::string url(std::string_view path = "/webcast/im/push/v2/") const;
  // Every binary message the scripts read, decoded (undecodable ones as "?").
  std::vector<live::PushFrame> client_frames() const;
  // Waits (bounded) until the scripts have read `count` frames of the type.
  bool wait_for_frames(std::string_view payload_type, std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
  std::unique_ptr<WsTestServer> server_;
};

class LivePeers {
 public:
  explicit LivePeers(LiveCreator creator = {});
  LiveCreator creator;
  TikTokWebPeer web;
  WebcastApiPeer webcast;
  SigningPeer signer;
  PushServerPeer push;

  // The connect answer the signer gives by default (push server: `push`).
  SignedConnect signed_connect() const;
  net::Endpoints endpoints() const;
  // Endpoints and the test CA for in-process clients (no environment needed).
  live::LiveHttpOptions http_options() const;
  live::NativeConnectionOptions connection_options() const;
  // The endpoint overrides, SSL_CERT_FILE at the test CA, and SIGN_API_URL,
  // SIGN_API_KEY and VELMORA_NATIVE_LIVE_TRACE removed (run_process form).
  std::map<std::string, std::string> environment() const;
};

// Batches for scripts. Message ids start at `first_id`.
live::Batch chat_batch(std::int64_t first_id, int count, std::string_view text = "hello");
live::Batch control_batch(std::int64_t id, std::int32_t action);
// A batch whose only message has a method the program does not know.
live::Batch unknown_batch(std::int64_t id);
// The bytes of one server frame carrying `batch` as `how` says.
std::string push_frame_bytes(live::Batch batch, const BatchFrame& how = {});
// The same around a payload given as bytes (a batch no Batch value can hold);
// `how`'s batch fields are not used.
std::string push_frame_of_payload(std::string payload, const BatchFrame& how = {});
// Decodes a frame's payload as a Batch, for checks of what was sent.
std::optional<live::Batch> frame_batch(const live::PushFrame& frame);

}  // namespace velmora::testing
