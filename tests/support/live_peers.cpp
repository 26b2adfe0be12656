/*
 * Builds loopback peers for the live-connection tests: a web host, a webcast API host and a
 * signing service, each an HttpTestServer with canned JSON or protobuf answers, plus a WebSocket
 * push server whose per-connection script exchanges push frames. Both signing-service routes carry
 * an id in the path, so a fallback handler matches them by prefix and suffix, and its handlers can
 * be swapped while it runs. LivePeers wires all of them together with default answers and exposes
 * their URLs as endpoints, client options and environment variables. Helpers at the end build
 * message batches and encode them into push frames, optionally gzip-compressed.
 */
#include "support/live_peers.hpp"

#include <zlib.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/webcast_builders.hpp"

namespace velmora::testing {

namespace asio = boost::asio;

namespace {

// A window-bits value of 15 + 16 makes zlib write a gzip header and trailer. The output is sized
// from deflateBound plus a margin, so one Z_FINISH call compresses everything, and the string is
// then trimmed to total_out.
std::string gzip(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Returns the text between prefix and suffix: "/webcast/anchors/abc/room_id" gives "abc". The size
// check rejects paths where prefix and suffix overlap.
std::optional<std::string> path_part(const std::string& path, std::string_view prefix, std::string_view suffix) {
  if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() < prefix.size() + suffix.size()) {
    return std::nullopt;
  }
  return path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
}

// An undecodable frame becomes one with payload type "?", so callers that filter by type skip it
// instead of failing.
live::PushFrame decode_or_mark(const std::string& bytes) {
  auto frame = live::decode_push_frame(std::string_view(bytes));
  if (frame) return std::move(*frame);
  live::PushFrame unknown;
  unknown.payload_type = "?";
  return unknown;
}

}  // namespace

// --- TikTok web host -------------------------------------------------------

TikTokWebPeer::TikTokWebPeer(HttpTestServer::Options options) : server_(std::move(options)) {}

void TikTokWebPeer::live_page(const std::string& nick, const Json& state) {
  live_page_reply(nick, TestReply::text(200, page_html(state), "text/html; charset=utf-8"));
}

void TikTokWebPeer::live_page_reply(const std::string& nick, TestReply reply) {
  // Each request gets a copy of the same reply, so it can be served any number of times.
  server_.route("/@" + nick + "/live", [reply = std::move(reply)](const TestRequest&) { return reply; });
}

void TikTokWebPeer::user_room(TestHandler handler) { server_.route("/api-live/user/room/", std::move(handler)); }

// A negative room_id or status, or an empty avatar, leaves that field out, so tests can build
// pages that lack it. The status is written to both the room and the user objects.
Json TikTokWebPeer::page_state(std::int64_t room_id, int status, const std::string& avatar) {
  Json live_room = Json::object();
  Json user = Json::object();
  if (status >= 0) {
    live_room["status"] = status;
    user["status"] = status;
  }
  if (room_id >= 0) user["roomId"] = std::to_string(room_id);
  if (!avatar.empty()) user["avatarThumb"] = avatar;
  Json state;
  state["LiveRoom"]["liveRoomUserInfo"]["liveRoom"] = live_room;
  state["LiveRoom"]["liveRoomUserInfo"]["user"] = user;
  state["AppContext"]["appContext"]["language"] = "en";
  return state;
}

// The state JSON goes into the script element with id SIGI_STATE, next to an empty rehydration
// script.
std::string TikTokWebPeer::page_html(const Json& state) {
  return "<!DOCTYPE html><html><head><title>LIVE</title>\n"
         "<script id=\"__UNIVERSAL_DATA_FOR_REHYDRATION__\" type=\"application/json\">{}</script>\n"
         "<script id=\"SIGI_STATE\" type=\"application/json\">\n" +
         dump_json(state) + "\n</script></head><body><div id=\"app\"></div></body></html>";
}

// Uses the same omission rules as page_state, but nests everything under "data" and puts the
// avatar under avatarMedium.
Json TikTokWebPeer::user_room_json(std::int64_t room_id, int status, const std::string& avatar) {
  Json reply;
  reply["statusCode"] = 0;
  reply["data"]["liveRoom"] = Json::object();
  reply["data"]["user"] = Json::object();
  if (status >= 0) {
    reply["data"]["liveRoom"]["status"] = status;
    reply["data"]["user"]["status"] = status;
  }
  if (room_id >= 0) reply["data"]["user"]["roomId"] = std::to_string(room_id);
  if (!avatar.empty()) reply["data"]["user"]["avatarMedium"] = avatar;
  return reply;
}

// --- webcast API host ------------------------------------------------------

WebcastApiPeer::WebcastApiPeer(HttpTestServer::Options options) : server_(std::move(options)) {}

void WebcastApiPeer::room_info(TestHandler handler) { server_.route("/webcast/room/info/", std::move(handler)); }

// statusCode is always 0. The status is left out when negative, and the avatar becomes the single
// entry of a url_list array.
Json WebcastApiPeer::room_info_json(int status, const std::string& avatar) {
  Json reply;
  reply["status_code"] = 0;
  reply["data"] = Json::object();
  if (status >= 0) reply["data"]["status"] = status;
  if (!avatar.empty()) reply["data"]["owner"]["avatar_thumb"]["url_list"] = Json::array({avatar});
  return reply;
}

// --- signing service -------------------------------------------------------

struct SigningPeer::Routes {
  std::mutex mu;
  TestHandler room_id;
  TestHandler connect;
};

SigningPeer::SigningPeer(HttpTestServer::Options options)
    : server_(std::move(options)), routes_(std::make_shared<Routes>()) {
  // The lambda holds routes_ by shared pointer, so the server's fallback can reach it. Paths are
  // matched by pattern because they carry a room or anchor id; anything else answers 404.
  server_.fallback([routes = routes_](const TestRequest& r) {
    TestHandler handler;
    {
      std::lock_guard lk(routes->mu);
      if (path_part(r.path(), "/webcast/anchors/", "/room_id")) handler = routes->room_id;
      if (path_part(r.path(), "/webcast/rooms/", "/connect")) handler = routes->connect;
    }
    // The handler runs after the lock is released, so it may call room_id() or connect() to change
    // the routes.
    return handler ? handler(r) : TestReply::text(404, "not found");
  });
}

void SigningPeer::room_id(TestHandler handler) {
  std::lock_guard lk(routes_->mu);
  routes_->room_id = std::move(handler);
}

void SigningPeer::connect(TestHandler handler) {
  std::lock_guard lk(routes_->mu);
  routes_->connect = std::move(handler);
}

TestReply SigningPeer::connect_reply(const SignedConnect& reply) {
  live::Batch batch;
  batch.cursor = reply.cursor;
  batch.internal_ext = reply.internal_ext;
  batch.route_params = reply.route_params;
  batch.push_server = reply.push_server;
  // History the service may hand along is never used by the client.
  batch.messages.push_back(live::RawMessage{"WebcastChatMessage", live::testing::chat_message(1, "old"), 1, true});
  TestReply r;
  r.status = 200;
  r.body = live::encode_batch(batch);
  r.headers.push_back({"Content-Type", "application/protobuf"});
  // The room id header is sent only for positive ids; the cookie header is always sent, even when
  // empty.
  if (reply.room_id > 0) r.headers.push_back({"x-room-id", std::to_string(reply.room_id)});
  r.headers.push_back({"x-set-tt-cookie", reply.cookie});
  return r;
}

// Filters every request the server has seen by the same pattern the fallback routes on.
std::vector<TestRequest> SigningPeer::room_id_requests() const {
  std::vector<TestRequest> out;
  for (auto& r : server_.requests()) {
    if (path_part(r.path(), "/webcast/anchors/", "/room_id")) out.push_back(r);
  }
  return out;
}

std::vector<TestRequest> SigningPeer::connect_requests() const {
  std::vector<TestRequest> out;
  for (auto& r : server_.requests()) {
    if (path_part(r.path(), "/webcast/rooms/", "/connect")) out.push_back(r);
  }
  return out;
}

// --- push socket -----------------------------------------------------------

asio::awaitable<std::optional<live::PushFrame>> PushPeer::read_frame() {
  for (;;) {
    // Non-binary messages are skipped; a failed read, such as after close, yields nullopt.
    auto message = co_await ws_.read();
    if (!message) co_return std::nullopt;
    if (!message->binary) continue;
    co_return decode_or_mark(message->data);
  }
}

asio::awaitable<std::optional<live::PushFrame>> PushPeer::read_frame_of(const char* payload_type) {
  for (;;) {
    auto frame = co_await read_frame();
    // Frames of other types, including undecodable ones marked "?", are read and thrown away.
    if (!frame || frame->payload_type == payload_type) co_return frame;
  }
}

void PushPeer::queue_batch(live::Batch batch, const BatchFrame& how) {
  queued_.emplace_back(Kind::binary, push_frame_bytes(std::move(batch), how));
}
void PushPeer::queue_bytes(std::string bytes) { queued_.emplace_back(Kind::binary, std::move(bytes)); }
void PushPeer::queue_text(std::string text) { queued_.emplace_back(Kind::text, std::move(text)); }
void PushPeer::queue_raw(std::string bytes) { queued_.emplace_back(Kind::raw, std::move(bytes)); }

asio::awaitable<bool> PushPeer::flush() {
  // The queue is emptied before sending, so after a failed send the remaining messages are lost
  // rather than kept for the next flush.
  auto queued = std::exchange(queued_, {});
  for (auto& [kind, bytes] : queued) {
    auto op = kind == Kind::binary ? ws_.send_binary(std::move(bytes))
              : kind == Kind::text ? ws_.send_text(std::move(bytes))
                                   : ws_.send_raw(std::move(bytes));
    if (!co_await std::move(op)) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> PushPeer::ping() {
  auto op = ws_.ping(std::string());
  co_return co_await std::move(op);
}

asio::awaitable<bool> PushPeer::close(std::uint16_t code) {
  auto op = ws_.close(code, std::string());
  co_return co_await std::move(op);
}

asio::awaitable<bool> PushPeer::close_without_code() {
  // Passes no code at all, unlike close().
  auto op = ws_.close(std::nullopt, std::string());
  co_return co_await std::move(op);
}

asio::awaitable<void> PushPeer::read_until_closed() {
  for (;;) {
    auto message = co_await ws_.read();
    if (!message) co_return;
  }
}

// Keeps the connection open for an hour while sending and reading nothing.
asio::awaitable<void> PushPeer::go_silent() {
  auto op = pause(std::chrono::hours(1));
  co_await std::move(op);
}

asio::awaitable<void> PushPeer::pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await std::move(wait);
}

struct PushServerPeer::Slot {
  std::mutex mu;
  PushScript script;
};

PushServerPeer::PushServerPeer(WsTestServer::Options options) : slot_(std::make_shared<Slot>()) {
  server_ = std::make_unique<WsTestServer>(
      [slot = slot_](WsTestPeer& ws) -> asio::awaitable<void> {
        PushScript script;
        {
          std::lock_guard lk(slot->mu);
          script = slot->script;
        }
        PushPeer peer(ws);
        if (script) {
          co_await script(peer);
        } else {
          co_await peer.read_until_closed();
        }
      },
      std::move(options));
}

void PushServerPeer::set_script(PushScript script) {
  std::lock_guard lk(slot_->mu);
  slot_->script = std::move(script);
}

// Uses the host name localhost rather than the default address.
std::string PushServerPeer::url(std::string_view path) const { return server_->url(path, "localhost"); }

std::vector<live::PushFrame> PushServerPeer::client_frames() const {
  std::vector<live::PushFrame> out;
  for (const auto& m : server_->received()) {
    if (m.binary) out.push_back(decode_or_mark(m.data));
  }
  return out;
}

bool PushServerPeer::wait_for_frames(std::string_view payload_type, std::size_t count,
                                     std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto received = server_->received();
    std::size_t matching = 0;
    // Only binary messages that decode to the requested payload type count.
    for (const auto& m : received) matching += m.binary && decode_or_mark(m.data).payload_type == payload_type ? 1 : 0;
    if (matching >= count) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Waits for at least one more message than already seen, within the remaining time, then
    // counts again. For example, with count 2 and 3 messages of which 1 matches, it waits for a
    // 4th.
    server_->wait_for_received(received.size() + 1, left);
  }
}

// --- the bundle ------------------------------------------------------------

LivePeers::LivePeers(LiveCreator c) : creator(std::move(c)) {
  // Default answers: the live page and the room-info host report status 2, the user-room API
  // returns empty data, and the signer's room-id lookup answers 404.
  web.live_page(creator.nick, TikTokWebPeer::page_state(creator.room_id, 2, creator.avatar));
  web.user_room([](const TestRequest&) { return TestReply::json(200, R"({"data":{}})"); });
  webcast.room_info([](const TestRequest&) { return TestReply::json(200, dump_json(WebcastApiPeer::room_info_json(2))); });
  signer.room_id([](const TestRequest&) { return TestReply::text(404, "unknown"); });
  // The connect answer is computed once here and copied into the handler, so the push server URL
  // it carries is fixed at construction.
  signer.connect([reply = signed_connect()](const TestRequest&) { return SigningPeer::connect_reply(reply); });
}

// Only the room id and push server URL are filled in; the other fields keep their defaults.
SignedConnect LivePeers::signed_connect() const {
  SignedConnect reply;
  reply.room_id = creator.room_id;
  reply.push_server = push.url();
  return reply;
}

net::Endpoints LivePeers::endpoints() const {
  net::Endpoints e;
  e.tiktok_web_base = web.base_url();
  e.tiktok_webcast_base = webcast.base_url();
  e.tiktok_main_domain = "localhost";
  e.tiktok_second_domain = "velmora.test";
  e.sign_default_base = signer.base_url();
  return e;
}

live::LiveHttpOptions LivePeers::http_options() const {
  live::LiveHttpOptions o;
  // Points the client at the test PKI's CA file so it accepts the peers' certificates.
  o.ca_file = TestPki::shared().ca_file().string();
  return o;
}

live::NativeConnectionOptions LivePeers::connection_options() const {
  live::NativeConnectionOptions o;
  o.endpoints = endpoints();
  o.ca_file = TestPki::shared().ca_file().string();
  return o;
}

std::map<std::string, std::string> LivePeers::environment() const {
  // Exposes the same endpoints as endpoints(), plus the test CA file, under environment variable
  // names.
  const auto e = endpoints();
  return {
      {"VELMORA_TIKTOK_WEB_BASE", e.tiktok_web_base},
      {"VELMORA_TIKTOK_WEBCAST_BASE", e.tiktok_webcast_base},
      {"VELMORA_TIKTOK_MAIN_DOMAIN", e.tiktok_main_domain},
      {"VELMORA_TIKTOK_SECOND_DOMAIN", e.tiktok_second_domain},
      {"VELMORA_SIGN_DEFAULT_BASE", e.sign_default_base},
      {"SSL_CERT_FILE", TestPki::shared().ca_file().string()},
      {"SIGN_API_URL", "\x01unset"},
      {"SIGN_API_KEY", "\x01unset"},
      {"VELMORA_NATIVE_LIVE_TRACE", "\x01unset"},
      {"VELMORA_NATIVE_LIVE_SMOKE_SECONDS", "\x01unset"},
  };
}

// --- batches ---------------------------------------------------------------

live::Batch chat_batch(std::int64_t first_id, int count, std::string_view text) {
  // Message ids run from first_id upward, so first_id 10 and count 3 give 10, 11 and 12; a count
  // of 0 or less gives an empty batch.
  live::Batch b;
  for (int i = 0; i < count; ++i) {
    const std::int64_t id = first_id + i;
    b.messages.push_back(live::RawMessage{"WebcastChatMessage", live::testing::chat_message(id, text), id, false});
  }
  return b;
}

live::Batch control_batch(std::int64_t id, std::int32_t action) {
  live::Batch b;
  b.messages.push_back(live::RawMessage{"WebcastControlMessage", live::testing::control_message(id, action), id, false});
  return b;
}

live::Batch unknown_batch(std::int64_t id) {
  live::Batch b;
  // Carries a chat message body under a type name that is set only here.
  b.messages.push_back(live::RawMessage{"WebcastSomethingNewMessage", live::testing::chat_message(id, "x"), id, false});
  return b;
}

std::string push_frame_bytes(live::Batch batch, const BatchFrame& how) {
  // need_ack is only ever switched on here, never off, and internal_ext is replaced only when the
  // frame gives a non-empty one.
  if (how.need_ack) batch.need_ack = true;
  if (!how.internal_ext.empty()) batch.internal_ext = how.internal_ext;
  return push_frame_of_payload(live::encode_batch(batch), how);
}

std::string push_frame_of_payload(std::string payload, const BatchFrame& how) {
  // Compression happens before the frame is built, so field 8 holds the compressed bytes.
  if (how.gzip) payload = gzip(payload);
  // Written field by field: the program's own encoder always labels "pb".
  live::testing::Wire frame;
  if (how.log_id != 0) frame.sint(2, how.log_id);
  // The encoding label defaults to match the compression, but an explicit value overrides it even
  // when it disagrees with the payload.
  frame.bytes(6, how.encoding.value_or(how.gzip ? "gzip" : "pb"));
  frame.bytes(7, how.payload_type);
  frame.bytes(8, payload);
  return frame.str();
}

// Decodes the batch carried in an already decoded frame's payload.
std::optional<live::Batch> frame_batch(const live::PushFrame& frame) { return live::decode_push_payload(frame); }

}  // namespace velmora::testing
