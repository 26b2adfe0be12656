/*
 * Implements the obs-websocket connection layer around the one WebSocketClient that the controller
 * owns. connect_obs opens the socket and runs obs_handshake (Hello, Identify, Identified) under a
 * deadline, then brings back the ducks of an earlier run and refreshes the scene and replay-buffer
 * fields. obs_request gives each request a new id from request_counter, and await_obs_response
 * reads through next_obs_message until the answer with that id arrives. A request that fails in
 * transport or protocol drops the socket and stores the code in last_error, which obs_upkeep
 * checks before it reconnects. obs_upkeep and shutdown_obs take the OBS lock themselves;
 * everything else expects it held.
 */
#include "native/obs/obs_controller.hpp"

#include <array>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/async/task.hpp"
#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/time.hpp"
#include "base/json_fields.hpp"
#include "native/obs/obs_ducks.hpp"

namespace velmora::obs {

namespace asio = boost::asio;
using net::WebSocketClient;
using net::WebSocketEvent;
using net::WebSocketOptions;
using net::WsErrc;

namespace {

// Only these opcodes are used. During the handshake a message with any other op is a protocol
// error; while waiting for a request's answer it is skipped.
constexpr std::uint64_t kOpHello = 0;
constexpr std::uint64_t kOpIdentify = 1;
constexpr std::uint64_t kOpIdentified = 2;
constexpr std::uint64_t kOpRequest = 6;
constexpr std::uint64_t kOpRequestResponse = 7;

// Gives false when "op" is missing or is not a non-negative integer, so such a message counts as
// the wrong kind.
bool has_op(const Json& message, std::uint64_t op) {
  auto value = json_non_negative_integer(json_member(message, "op"));
  return value && *value == op;
}

// Close codes by which obs-websocket refuses an identification. 4009 is the
// protocol's own "authentication failed"; a wrong password must end the
// automatic retries just like the other two.
bool is_auth_close(std::uint16_t code) { return code == 4009 || code == 4010 || code == 4005; }

// Dropping a connection needs no close frame: the socket just goes.
void drop_connection(ObsController& controller, ObsErrorCode code) {
  // Resetting the unique_ptr destroys the client without a close frame. An empty socket is how
  // every other function sees "not connected", and obs_upkeep may reconnect on its next pass
  // unless the code is kObsAuthFailed.
  controller.socket.reset();
  controller.last_error = code;
}

}  // namespace

// The qualified call reaches the free velmora::now_ms, not this member, so it does not recurse.
std::uint64_t ObsController::now_ms() const { return options.clock ? options.clock() : velmora::now_ms(); }

// With an empty password only the salt goes into the first hash; an answer is still produced and
// sent whenever the server asks for authentication.
std::string obs_auth_string(std::string_view password, std::string_view salt, std::string_view challenge) {
  std::string secret_input;
  secret_input.reserve(password.size() + salt.size());
  secret_input.append(password).append(salt);
  std::string answer_input = sha256_base64(secret_input);
  answer_input.append(challenge);
  return sha256_base64(answer_input);
}

// Only frames it ignores make the loop go round. Each text frame returns at once, so a text that
// is not strict JSON fails the whole read with kObsProtocolInvalid instead of being skipped.
asio::awaitable<ObsResult<Json>> next_obs_message(WebSocketClient& connection) {
  for (;;) {
    auto read = connection.next();
    WebSocketEvent event = co_await std::move(read);
    switch (event.kind) {
      case WebSocketEvent::Kind::text: {
        auto parsed = parse_json_strict(event.data);
        if (!parsed) co_return std::unexpected(kObsProtocolInvalid);
        co_return std::move(*parsed);
      }
      case WebSocketEvent::Kind::binary:
      case WebSocketEvent::Kind::ping:
      case WebSocketEvent::Kind::pong:
        continue;
      case WebSocketEvent::Kind::close:
        // An authentication close becomes kObsAuthFailed, which stops obs_upkeep's automatic
        // reconnects. Any other close, including one without a code, is a plain disconnect.
        if (event.close_code && is_auth_close(*event.close_code)) co_return std::unexpected(kObsAuthFailed);
        co_return std::unexpected(kObsDisconnected);
      case WebSocketEvent::Kind::end:
      case WebSocketEvent::Kind::error:
        co_return std::unexpected(kObsDisconnected);
    }
  }
}

// Each step reads exactly one message. If any other message arrives between Identify and
// Identified, the handshake fails as a protocol error.
asio::awaitable<ObsResult<void>> obs_handshake(WebSocketClient& connection, std::string_view password) {
  auto read_hello = next_obs_message(connection);
  auto hello = co_await std::move(read_hello);
  if (!hello) co_return std::unexpected(hello.error());
  if (!has_op(*hello, kOpHello)) co_return std::unexpected(kObsProtocolInvalid);
  const Json* data = json_member(*hello, "d");
  // The Hello must carry a "d" object whose rpcVersion is a non-negative integer; only the shape
  // is checked, not the value.
  if (data == nullptr || !json_non_negative_integer(json_member(*data, "rpcVersion"))) {
    co_return std::unexpected(kObsProtocolInvalid);
  }

  // Only RPC version 1 is spoken, whatever the server offers.
  Json identify_data = {{"rpcVersion", 1}, {"eventSubscriptions", 0}};
  // An answer is computed only when the Hello holds an authentication object; without one,
  // Identify goes out with no answer even if a password is configured.
  if (const Json* auth = json_member(*data, "authentication"); auth != nullptr && auth->is_object()) {
    const std::string* salt = json_string(json_member(*auth, "salt"));
    const std::string* challenge = json_string(json_member(*auth, "challenge"));
    if (salt == nullptr || challenge == nullptr) co_return std::unexpected(kObsProtocolInvalid);
    identify_data["authentication"] = obs_auth_string(password, *salt, *challenge);
  }
  const Json identify = {{"op", kOpIdentify}, {"d", std::move(identify_data)}};
  auto send = connection.send_text(dump_json(identify));
  auto sent = co_await std::move(send);
  // A failed send here gives kObsUnavailable; the same failure in await_obs_response gives
  // kObsDisconnected.
  if (!sent) co_return std::unexpected(kObsUnavailable);

  auto read_identified = next_obs_message(connection);
  auto identified = co_await std::move(read_identified);
  if (!identified) co_return std::unexpected(identified.error());
  if (!has_op(*identified, kOpIdentified)) co_return std::unexpected(kObsProtocolInvalid);
  co_return ObsResult<void>{};
}

asio::awaitable<ObsResult<void>> connect_obs(ObsController& controller) {
  // With an open socket it returns at once, so repeated calls never open a second connection.
  if (controller.socket) co_return ObsResult<void>{};
  const ObsOptions& options = controller.options;
  const std::string url = "ws://" + options.host + ":" + std::to_string(controller.config.port);
  WebSocketOptions ws_options;
  ws_options.handshake_timeout = options.connect_timeout;
  ws_options.close_timeout = options.close_timeout;
  ws_options.max_message_size = options.max_message_size;

  auto executor = co_await asio::this_coro::executor;
  auto open = WebSocketClient::connect(executor, url, {}, ws_options);
  auto opened = co_await std::move(open);
  if (!opened) {
    // A connect timeout becomes kObsTimeout; every other connect error becomes kObsUnavailable.
    co_return std::unexpected(opened.error().code == WsErrc::timeout ? kObsTimeout : kObsUnavailable);
  }
  std::unique_ptr<WebSocketClient> connection = std::move(*opened);

  auto handshake = obs_handshake(*connection, controller.config.password);
  auto bounded = with_timeout(std::move(handshake), options.handshake_timeout);
  // An empty outer value means the handshake deadline passed; otherwise the inner result carries
  // the handshake's own error.
  auto identified = co_await std::move(bounded);
  // On failure the half-open connection goes without a close frame.
  if (!identified) co_return std::unexpected(kObsTimeout);
  if (!*identified) co_return std::unexpected(identified->error());

  // The socket enters the controller only after full identification, so obs_request never sees a
  // half-open connection. Clearing last_error also lets obs_upkeep retry after an earlier auth
  // failure.
  controller.socket = std::move(connection);
  controller.last_error.reset();

  // Ducks a crashed or disconnected run left behind get their volume back.
  auto load = load_duck_state(controller);
  // The load gives true only when state-file entries were merged into controller.ducks; each one
  // is then force-restored, and per-input errors are thrown away.
  if (co_await std::move(load)) {
    auto restore = restore_all_ducks(controller);
    auto restored = co_await std::move(restore);
    (void)restored;
  }
  // Both status requests go out even if the first one drops the connection; the second then fails
  // at once as disconnected.
  auto refresh = refresh_obs_status(controller);
  co_await std::move(refresh);

  // A restore or the refresh may have dropped the socket through obs_request; that drop becomes
  // this call's failure, using the code it recorded or kObsDisconnected.
  if (!controller.socket) co_return std::unexpected(controller.last_error.value_or(kObsDisconnected));
  co_return ObsResult<void>{};
}

asio::awaitable<ObsResult<Json>> await_obs_response(WebSocketClient& connection, const Json& request,
                                                   std::string_view request_id) {
  auto send = connection.send_text(dump_json(request));
  auto sent = co_await std::move(send);
  if (!sent) co_return std::unexpected(kObsDisconnected);
  // The loop ends only on the matching answer or a read failure; the deadline set by obs_request
  // is what bounds it.
  for (;;) {
    auto read = next_obs_message(connection);
    auto message = co_await std::move(read);
    if (!message) co_return std::unexpected(message.error());
    if (!has_op(*message, kOpRequestResponse)) continue;  // events and the like
    const Json* data = json_member(*message, "d");
    if (data == nullptr) continue;
    const std::string* id = json_string(json_member(*data, "requestId"));
    if (id == nullptr || *id != request_id) continue;  // an answer to somebody else
    const Json* status = json_member(*data, "requestStatus");
    const auto result = json_boolean(status ? json_member(*status, "result") : nullptr);
    // A missing requestStatus, a non-boolean result or false all become kObsRequestFailed, which
    // obs_request treats as OBS's own answer and keeps the connection.
    if (!result || !*result) co_return std::unexpected(kObsRequestFailed);
    const Json* response = json_member(*data, "responseData");
    // A success without responseData comes back as JSON null.
    co_return response != nullptr ? *response : Json(nullptr);
  }
}

asio::awaitable<ObsResult<Json>> obs_request(ObsController& controller, std::string_view request_type,
                                             Json request_data) {
  if (!controller.socket) co_return std::unexpected(kObsDisconnected);
  // The counter only grows, so ids are "1", "2", ... and never repeat during the controller's
  // life, even across reconnects.
  controller.request_counter += 1;
  const std::string request_id = std::to_string(controller.request_counter);
  const Json request = {{"op", kOpRequest},
                        {"d",
                         {{"requestType", request_type},
                          {"requestId", request_id},
                          {"requestData", std::move(request_data)}}}};
  auto exchange = await_obs_response(*controller.socket, request, request_id);
  auto bounded = with_timeout(std::move(exchange), controller.options.request_timeout);
  auto answered = co_await std::move(bounded);
  ObsResult<Json> result = answered ? std::move(*answered) : ObsResult<Json>(std::unexpected(kObsTimeout));
  // Every failure except kObsRequestFailed (timeout, lost connection, malformed message, auth
  // close) resets the socket and records the code.
  if (!result && result.error() != kObsRequestFailed) drop_connection(controller, result.error());
  co_return result;
}

// Each field changes only when its request succeeds. A scene answer without a name string makes
// scene_name empty, and an answer without outputActive makes replay_buffer_active unknown.
asio::awaitable<void> refresh_obs_status(ObsController& controller) {
  auto get_scene = obs_request(controller, "GetCurrentProgramScene", Json::object());
  auto scene = co_await std::move(get_scene);
  if (scene) {
    const std::string* name = json_string(json_member(*scene, "currentProgramSceneName"));
    controller.scene_name = name != nullptr ? *name : std::string();
  }
  auto get_replay = obs_request(controller, "GetReplayBufferStatus", Json::object());
  auto replay = co_await std::move(get_replay);
  if (replay) controller.replay_buffer_active = json_boolean(json_member(*replay, "outputActive"));
}

asio::awaitable<void> disconnect_obs(ObsController& controller) {
  // Set first, so that a disconnect that fails part way still stops obs_upkeep from reconnecting.
  controller.no_auto_connect = true;
  if (controller.socket) {
    // Restoring needs the live connection, so it runs before the close; the per-input results are
    // thrown away.
    auto restore = restore_all_ducks(controller);
    auto restored = co_await std::move(restore);
    (void)restored;
  }
  // Once the socket is moved out, the controller reads as disconnected. A close that runs past
  // close_timeout is abandoned.
  std::unique_ptr<WebSocketClient> connection = std::move(controller.socket);
  if (connection) {
    auto close = connection->close(std::nullopt);
    auto bounded = with_timeout(std::move(close), controller.options.close_timeout);
    auto closed = co_await std::move(bounded);
    (void)closed;
  }
  controller.scene_name.clear();
  controller.replay_buffer_active.reset();
}

asio::awaitable<void> obs_upkeep(ObsControl& control) {
  // Upkeep never waits behind a command: if the lock is busy, the whole pass is skipped.
  auto guard = control.lock.try_lock();
  if (!guard) co_return;  // a command is using OBS: next pass
  ObsController& controller = control.controller;
  // An auth refusal is not retried on each pass; it stays in effect until a successful connect
  // clears last_error.
  if (controller.config.auto_connect && !controller.no_auto_connect && !controller.socket &&
      controller.last_error != kObsAuthFailed) {
    auto connect = connect_obs(controller);
    auto connected = co_await std::move(connect);
    if (!connected) controller.last_error = connected.error();
  }
  if (!controller.socket) co_return;
  const std::uint64_t now = controller.now_ms();
  // An entry whose expires_at equals now counts as expired. Names are collected first because
  // restore_duck erases entries from the map being iterated.
  std::vector<std::string> expired;
  for (const auto& [name, duck] : controller.ducks) {
    if (duck.expires_at <= now) expired.push_back(name);
  }
  for (const auto& name : expired) {
    // force ignores depth. If a restore fails, restore_duck returns before erasing, so the entry
    // is tried again on the next pass.
    auto restore = restore_duck(controller, name, true);
    auto restored = co_await std::move(restore);
    (void)restored;
  }
}

asio::awaitable<void> shutdown_obs(ObsControl& control, AbortToken abort) {
  // Unlike upkeep this waits, so a running command finishes first; the abort is checked only once
  // the lock is held.
  auto wait = control.lock.lock();
  auto guard = co_await std::move(wait);
  if (abort.aborted()) co_return;
  auto disconnect = disconnect_obs(control.controller);
  co_await std::move(disconnect);
}

}  // namespace velmora::obs
