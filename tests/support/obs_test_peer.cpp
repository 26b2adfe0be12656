/*
 * Runs a loopback obs-websocket server for tests, backed by an in-memory model of scenes, scene
 * items, inputs and the replay buffer. Every connection goes through run_session: a Hello and
 * Identify handshake, then a loop that reads op 6 requests, records them, and answers each one
 * from the model with an op 7 response. All of these sessions and the public ObsTestPeer methods
 * share one State through a shared_ptr, and its mutex guards every access. Faults queued by
 * fault_next are consumed one per matching request and change how that request is answered. Each
 * recorded request, Identify or client close notifies `changed`, and the wait_for_* methods block
 * on that.
 */
#include "support/obs_test_peer.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>

#include "base/encoding.hpp"
#include "platform/random.hpp"

namespace velmora::testing {

namespace asio = boost::asio;

// Request status codes of obs-websocket.
namespace {
constexpr int kSuccess = 100;
constexpr int kUnknownRequestType = 204;
constexpr int kMissingRequestField = 300;
constexpr int kInvalidRequestFieldType = 400;
constexpr int kRequestFieldOutOfRange = 401;
constexpr int kOutputNotRunning = 501;
constexpr int kResourceNotFound = 600;
constexpr int kInvalidResourceState = 604;
}  // namespace

// Shared by the test thread and every session coroutine; read or change any field only while `mu`
// is held.
struct ObsTestPeer::State {
  Options options;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<std::string> scenes;  // in creation order
  std::map<std::string, std::vector<Json>> scene_items;
  std::string program_scene;
  std::map<std::string, ObsPeerInput> inputs;
  // Empty means no replay buffer is configured; otherwise it holds whether the buffer is running.
  std::optional<bool> replay_active;
  int saved_replays = 0;
  // Pending faults in queue order, each keyed by a request type; an empty type matches any
  // request.
  std::deque<std::pair<std::string, ObsPeerFault>> faults;
  std::vector<ObsPeerRequest> requests;
  std::vector<Json> identifies;
  // One entry per close frame the client sent; nothing is added when the connection ends without a
  // close frame.
  std::vector<std::optional<std::uint16_t>> client_closes;
};

namespace {

using State = ObsTestPeer::State;

// EVP reports the digest length in `length` (32 bytes for SHA-256), so only that many bytes are
// encoded.
std::string sha256_base64(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return base64_encode(std::span<const std::uint8_t>(digest.data(), length));
}

// Thirty-two random bytes encode to a 44-character base64 string, which serves as a salt or a
// challenge.
std::string random_base64() {
  std::array<std::uint8_t, 32> bytes{};
  (void)velmora::fill_random(bytes);
  return base64_encode(bytes);
}

// A value-initialised Outcome (`return {}`) is a success with no comment and no responseData.
struct Outcome {
  int code = kSuccess;
  std::string comment;
  std::optional<Json> data;
};

Outcome fail(int code, std::string comment) { return Outcome{code, std::move(comment), std::nullopt}; }

// Returns null both when the key is absent and when it holds a non-string value, so callers report
// either case as a missing field.
const std::string* string_field(const Json& data, const char* key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Converts a linear multiplier to decibels, with -100 for silence. For example, 1.0 gives 0 dB and
// 0.5 gives about -6.02 dB.
double db_of(float mul) { return mul <= 0.0f ? -100.0 : 20.0 * std::log10(static_cast<double>(mul)); }

// Answers one request from the model, as OBS would. Called with the lock held.
Outcome answer_request(State& s, const std::string& type, const Json& data) {
  // Fills `error` and returns null when inputName is absent or names no input. The pointer it
  // returns stays valid only while the lock is held.
  auto input_named = [&](Outcome& error) -> ObsPeerInput* {
    const std::string* name = string_field(data, "inputName");
    if (name == nullptr) {
      error = fail(kMissingRequestField, "Your request is missing the `inputName` field.");
      return nullptr;
    }
    auto it = s.inputs.find(*name);
    if (it == s.inputs.end()) {
      error = fail(kResourceNotFound, "No source was found by the name of `" + *name + "`.");
      return nullptr;
    }
    return &it->second;
  };
  // Returns the request's own string rather than a model entry, and checks it against the ordered
  // scene list.
  auto scene_named = [&](Outcome& error) -> const std::string* {
    const std::string* name = string_field(data, "sceneName");
    if (name == nullptr) {
      error = fail(kMissingRequestField, "Your request is missing the `sceneName` field.");
      return nullptr;
    }
    if (std::find(s.scenes.begin(), s.scenes.end(), *name) == s.scenes.end()) {
      error = fail(kResourceNotFound, "No source was found by the name of `" + *name + "`.");
      return nullptr;
    }
    return name;
  };

  Outcome error;
  if (type == "GetVersion") {
    return {kSuccess, {},
            Json{{"obsVersion", "29.0.2"},
                 {"obsWebSocketVersion", "5.1.0"},
                 {"rpcVersion", 1},
                 {"availableRequests", Json::array()},
                 {"supportedImageFormats", Json::array()},
                 {"platform", "linux"},
                 {"platformDescription", "loopback peer"}}};
  }
  if (type == "GetCurrentProgramScene") return {kSuccess, {}, Json{{"currentProgramSceneName", s.program_scene}}};
  // With scenes created as Scene, A, B this lists B (index 2), then A (1), then Scene (0).
  if (type == "GetSceneList") {
    // OBS lists scenes bottom-up: the last created comes first.
    Json scenes = Json::array();
    const auto count = static_cast<std::int64_t>(s.scenes.size());
    for (std::int64_t i = count - 1; i >= 0; --i) {
      scenes.push_back(Json{{"sceneIndex", i}, {"sceneName", s.scenes[static_cast<std::size_t>(i)]}});
    }
    return {kSuccess, {},
            Json{{"currentProgramSceneName", s.program_scene},
                 {"currentPreviewSceneName", nullptr},
                 {"scenes", std::move(scenes)}}};
  }
  if (type == "SetCurrentProgramScene") {
    const std::string* scene = scene_named(error);
    if (scene == nullptr) return error;
    s.program_scene = *scene;
    return {};
  }
  if (type == "GetSceneItemList") {
    const std::string* scene = scene_named(error);
    if (scene == nullptr) return error;
    // scene_named has already checked that the scene exists; operator[] yields its item list, or
    // an empty list if none was stored.
    return {kSuccess, {}, Json{{"sceneItems", s.scene_items[*scene]}}};
  }
  if (type == "SetSceneItemEnabled") {
    const std::string* scene = scene_named(error);
    if (scene == nullptr) return error;
    auto id = data.find("sceneItemId");
    auto enabled = data.find("sceneItemEnabled");
    if (id == data.end() || enabled == data.end()) return fail(kMissingRequestField, "missing field");
    if (!id->is_number_integer() || !enabled->is_boolean()) return fail(kInvalidRequestFieldType, "wrong type");
    for (Json& item : s.scene_items[*scene]) {
      // Items without a sceneItemId read as -1 here. The first item whose id matches is changed.
      if (item.value("sceneItemId", std::int64_t{-1}) == id->get<std::int64_t>()) {
        item["sceneItemEnabled"] = enabled->get<bool>();
        return {};
      }
    }
    return fail(kResourceNotFound, "No scene items were found in the specified scene by that ID.");
  }
  if (type == "GetInputList") {
    Json inputs = Json::array();
    for (const auto& [name, input] : s.inputs) {
      inputs.push_back(Json{{"inputKind", input.kind}, {"inputName", name}, {"unversionedInputKind", input.kind}});
    }
    return {kSuccess, {}, Json{{"inputs", std::move(inputs)}}};
  }
  if (type == "GetInputSettings") {
    ObsPeerInput* input = input_named(error);
    if (input == nullptr) return error;
    return {kSuccess, {}, Json{{"inputKind", input->kind}, {"inputSettings", input->settings}}};
  }
  if (type == "SetInputSettings") {
    ObsPeerInput* input = input_named(error);
    if (input == nullptr) return error;
    auto settings = data.find("inputSettings");
    if (settings == data.end() || !settings->is_object()) return fail(kMissingRequestField, "inputSettings");
    // With overlay true (the default) the keys are merged: {a:1,b:2} updated with {b:3} becomes
    // {a:1,b:3}. With overlay false it becomes just {b:3}.
    const bool overlay = data.value("overlay", true);
    if (!overlay) input->settings = Json::object();
    for (const auto& [key, value] : settings->items()) input->settings[key] = value;
    return {};
  }
  if (type == "GetInputVolume") {
    ObsPeerInput* input = input_named(error);
    if (input == nullptr) return error;
    if (!input->audio) return fail(kInvalidResourceState, "The specified input does not support audio.");
    return {kSuccess, {},
            Json{{"inputVolumeMul", static_cast<double>(input->volume_mul)}, {"inputVolumeDb", db_of(input->volume_mul)}}};
  }
  if (type == "SetInputVolume") {
    ObsPeerInput* input = input_named(error);
    if (input == nullptr) return error;
    if (!input->audio) return fail(kInvalidResourceState, "The specified input does not support audio.");
    auto mul = data.find("inputVolumeMul");
    if (mul == data.end() || !mul->is_number()) return fail(kMissingRequestField, "inputVolumeMul");
    const double value = mul->get<double>();
    // Accepts the range 0 to 20 inclusive. The double is narrowed to float, so a later Get may not
    // return exactly the value that was set.
    if (value < 0 || value > 20) return fail(kRequestFieldOutOfRange, "inputVolumeMul out of range");
    input->volume_mul = static_cast<float>(value);
    return {};
  }
  if (type == "GetReplayBufferStatus") {
    if (!s.replay_active) return fail(kInvalidResourceState, "Replay buffer is not available.");
    return {kSuccess, {}, Json{{"outputActive", *s.replay_active}}};
  }
  if (type == "SaveReplayBuffer") {
    if (!s.replay_active) return fail(kInvalidResourceState, "Replay buffer is not available.");
    // A configured but stopped buffer fails with a different status from one that is not
    // configured at all.
    if (!*s.replay_active) return fail(kOutputNotRunning, "The replay buffer is not active.");
    ++s.saved_replays;
    return {};
  }
  return fail(kUnknownRequestType, "Your request type is not valid.");
}

std::string response_text(const std::string& type, const std::string& id, const Outcome& outcome) {
  // `result` is true only for the success code. The comment and responseData keys appear only when
  // they are present.
  Json status{{"result", outcome.code == kSuccess}, {"code", outcome.code}};
  if (!outcome.comment.empty()) status["comment"] = outcome.comment;
  Json d{{"requestType", type}, {"requestId", id}, {"requestStatus", std::move(status)}};
  if (outcome.data) d["responseData"] = *outcome.data;
  return dump_json(Json{{"op", 7}, {"d", std::move(d)}});
}

// Takes the earliest queued fault that fits. With the queue [(SetInputVolume, fail), ("", stall)],
// a GetVersion request takes the stall and leaves the fail queued.
std::optional<ObsPeerFault> take_fault(State& s, const std::string& type) {
  for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
    if (it->first.empty() || it->first == type) {
      ObsPeerFault fault = it->second;
      s.faults.erase(it);
      return fault;
    }
  }
  return std::nullopt;
}

void note_client_close(State& s, WsTestPeer& peer) {
  // A connection that ended without a close frame is not recorded.
  if (!peer.close_received()) return;  // the client dropped the connection
  std::lock_guard lk(s.mu);
  s.client_closes.push_back(peer.close_code());
  s.changed.notify_all();
}

// One obs-websocket session.
asio::awaitable<bool> send(WsTestPeer& peer, std::string text) {
  // Resolves to whether the send succeeded. The session stops on false.
  auto op = peer.send_text(std::move(text));
  co_return co_await std::move(op);
}

asio::awaitable<void> close_with(WsTestPeer& peer, std::uint16_t code, std::string reason) {
  auto op = peer.close(code, std::move(reason));
  co_await std::move(op);
}

asio::awaitable<std::optional<WsTestMessage>> receive(WsTestPeer& peer) {
  auto op = peer.read();
  co_return co_await std::move(op);
}

// Things a client must skip while it waits for its answer.
asio::awaitable<void> send_noise(WsTestPeer& peer, const std::string& type, const std::string& id) {
  // Sends a binary frame, then a ping, then four text frames. None of them is the real answer: an
  // event (op 5), a response to the id with "0" appended (id "7" becomes "70"), an op 7 with a
  // numeric requestId, and a JSON array.
  std::string binary = "\x01\x02";
  auto op1 = peer.send_binary(std::move(binary));
  co_await std::move(op1);
  std::string payload = "are you there";
  auto op2 = peer.ping(std::move(payload));
  co_await std::move(op2);
  const Json event{{"op", 5},
                   {"d", {{"eventType", "InputVolumeChanged"}, {"eventIntent", 8}, {"eventData", {{"inputName", "x"}}}}}};
  const std::vector<std::string> texts = {dump_json(event), response_text(type, id + "0", Outcome{}),
                                          dump_json(Json{{"op", 7}, {"d", {{"requestId", 5}}}}), "[1,2,3]"};
  for (const auto& text : texts) {
    auto op = send(peer, text);
    co_await std::move(op);
  }
}

// Hello, Identify, Identified: true when requests may follow.
asio::awaitable<bool> handshake(std::shared_ptr<State> s, WsTestPeer& peer) {
  const ObsTestPeer::Options& options = s->options;
  // A fresh salt and challenge are drawn for each connection. They go into the Hello only when a
  // password is set.
  std::string salt = random_base64();
  std::string challenge = random_base64();
  std::string hello;
  if (options.hello_text) {
    hello = *options.hello_text;
  } else {
    Json d{{"obsWebSocketVersion", "5.1.0"}, {"rpcVersion", options.rpc_version}};
    if (options.password) d["authentication"] = Json{{"challenge", challenge}, {"salt", salt}};
    hello = dump_json(Json{{"op", 0}, {"d", std::move(d)}});
  }
  auto send_hello = send(peer, hello);
  if (!co_await std::move(send_hello)) co_return false;

  auto read_identify = receive(peer);
  // An empty result means the client left before sending Identify.
  auto identify_message = co_await std::move(read_identify);
  if (!identify_message) {
    note_client_close(*s, peer);
    co_return false;
  }
  const Json identify = Json::parse(identify_message->data, nullptr, false);
  const bool is_identify = identify.is_object() && identify.contains("op") && identify["op"] == 1 &&
                           identify.contains("d") && identify["d"].is_object();
  if (!is_identify) {
    auto op = close_with(peer, 4007, "Not identified.");
    co_await std::move(op);
    co_return false;
  }
  const Json& d = identify["d"];
  {
    std::lock_guard lk(s->mu);
    // The Identify is recorded before the RPC-version and authentication checks, so tests can also
    // inspect ones that were rejected.
    s->identifies.push_back(d);
    s->changed.notify_all();
  }
  if (!d.contains("rpcVersion") || d["rpcVersion"] != 1) {
    auto op = close_with(peer, 4010, "Unsupported RPC version.");
    co_await std::move(op);
    co_return false;
  }
  if (options.password) {
    // Computed from this connection's salt and challenge, so an answer taken from another
    // connection does not match.
    const std::string expected = obs_expected_auth(*options.password, salt, challenge);
    auto given = d.find("authentication");
    if (given == d.end() || !given->is_string() || given->get<std::string>() != expected) {
      auto op = close_with(peer, 4009, "Authentication failed.");
      co_await std::move(op);
      co_return false;
    }
  }
  if (options.close_after_identify) {
    auto op = close_with(peer, *options.close_after_identify, "closing");
    co_await std::move(op);
    co_return false;
  }
  // With stall_after_identify no Identified is sent, yet the function still returns true.
  // serve_requests then reads messages without answering them.
  if (!options.stall_after_identify) {
    std::string identified =
        options.identified_text.value_or(dump_json(Json{{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}}));
    auto op = send(peer, std::move(identified));
    if (!co_await std::move(op)) co_return false;
  }
  co_return true;
}

// Requests until the client goes.
asio::awaitable<void> serve_requests(std::shared_ptr<State> s, WsTestPeer& peer) {
  // In stall mode messages are read and ignored but never recorded, so requests() stays empty.
  const bool stall = s->options.stall_after_identify;

  for (;;) {
    auto read = receive(peer);
    auto message = co_await std::move(read);
    if (!message) {
      note_client_close(*s, peer);
      co_return;
    }
    if (stall) continue;
    const Json request = Json::parse(message->data, nullptr, false);
    // Anything other than a JSON object with op 6 and an object "d" closes the session with 4006.
    if (!request.is_object() || !request.contains("op") || request["op"] != 6 || !request.contains("d") ||
        !request["d"].is_object()) {
      auto op = close_with(peer, 4006, "Unknown op code.");
      co_await std::move(op);
      co_return;
    }
    const Json& rd = request["d"];
    const std::string type = rd.value("requestType", std::string());
    const std::string id = rd.value("requestId", std::string());
    // A missing requestData is treated as an empty object, so the field helpers then report
    // missing fields.
    const Json data = rd.value("requestData", Json::object());
    std::optional<ObsPeerFault> fault;
    Outcome outcome;
    {
      std::lock_guard lk(s->mu);
      // The request is recorded and its fault taken under one lock, so a test that waits for N
      // requests sees the fault already consumed.
      s->requests.push_back(ObsPeerRequest{type, id, data, std::chrono::steady_clock::now()});
      fault = take_fault(*s, type);
      // Only the noise_first and no_response_data faults still let the request change the model.
      // The other faults leave the model untouched.
      if (!fault || fault->kind == ObsPeerFault::Kind::noise_first ||
          fault->kind == ObsPeerFault::Kind::no_response_data) {
        outcome = answer_request(*s, type, data);
      }
      // Notified after every request, so wait_for_requests wakes even for requests that end in a
      // stall, close or drop.
      s->changed.notify_all();
    }
    if (fault) {
      switch (fault->kind) {
        case ObsPeerFault::Kind::fail:
          outcome = fail(fault->status_code, "injected failure");
          break;
        case ObsPeerFault::Kind::stall:
          // Stall: the request stays unanswered and the loop reads the next message.
          continue;
        case ObsPeerFault::Kind::garbage: {
          // Sends truncated JSON; the loop then continues without a real answer.
          auto op = send(peer, "{\"op\":7,\"d\":");
          co_await std::move(op);
          continue;
        }
        case ObsPeerFault::Kind::close: {
          auto op = close_with(peer, fault->close_code, "closed by the peer");
          co_await std::move(op);
          co_return;
        }
        case ObsPeerFault::Kind::drop:
          peer.drop();
          co_return;
        case ObsPeerFault::Kind::noise_first: {
          auto op = send_noise(peer, type, id);
          co_await std::move(op);
          break;
        }
        case ObsPeerFault::Kind::no_response_data:
          // The model change has already happened, so only the response body is stripped.
          outcome.data.reset();
          break;
      }
    }
    auto answer = send(peer, response_text(type, id, outcome));
    // A failed send ends the session.
    if (!co_await std::move(answer)) co_return;
  }
}

asio::awaitable<void> run_session(std::shared_ptr<State> s, WsTestPeer& peer) {
  // Silent mode waits for one message or for the client to leave, then ends without having sent
  // anything.
  if (s->options.silent) {
    auto rest = receive(peer);
    co_await std::move(rest);
    co_return;
  }
  auto greet = handshake(s, peer);
  if (!co_await std::move(greet)) co_return;
  auto serve = serve_requests(s, peer);
  co_await std::move(serve);
}

}  // namespace

// Hashes password plus salt, base64-encodes the digest, appends the challenge, and hashes and
// encodes again.
std::string obs_expected_auth(const std::string& password, const std::string& salt, const std::string& challenge) {
  return sha256_base64(sha256_base64(password + salt) + challenge);
}

ObsTestPeer::ObsTestPeer() : ObsTestPeer(Options{}) {}

// The model starts with one scene, "Scene", as the program scene. Each session's lambda holds its
// own copy of the shared_ptr to State.
ObsTestPeer::ObsTestPeer(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->scenes = {"Scene"};
  state_->scene_items["Scene"] = {};
  state_->program_scene = "Scene";
  auto state = state_;
  server_ = std::make_unique<WsTestServer>([state](WsTestPeer& peer) { return run_session(state, peer); });
}

ObsTestPeer::~ObsTestPeer() = default;

std::uint16_t ObsTestPeer::port() const { return server_->port(); }

void ObsTestPeer::add_scene(const std::string& name, std::vector<Json> items) {
  std::lock_guard lk(state_->mu);
  // Re-adding a known scene keeps its place in the list but replaces its items.
  if (std::find(state_->scenes.begin(), state_->scenes.end(), name) == state_->scenes.end()) {
    state_->scenes.push_back(name);
  }
  state_->scene_items[name] = std::move(items);
}

void ObsTestPeer::add_input(const std::string& name, ObsPeerInput input) {
  std::lock_guard lk(state_->mu);
  state_->inputs[name] = std::move(input);
}

void ObsTestPeer::set_program_scene(const std::string& name) {
  std::lock_guard lk(state_->mu);
  state_->program_scene = name;
}

// Passing nothing makes the replay requests fail as not available. Passing false makes
// SaveReplayBuffer fail as not running.
void ObsTestPeer::set_replay_buffer(std::optional<bool> active) {
  std::lock_guard lk(state_->mu);
  state_->replay_active = active;
}

std::optional<float> ObsTestPeer::input_volume(const std::string& name) const {
  std::lock_guard lk(state_->mu);
  auto it = state_->inputs.find(name);
  // Unknown names give nothing, unlike set_input_volume.
  if (it == state_->inputs.end()) return std::nullopt;
  return it->second.volume_mul;
}

void ObsTestPeer::set_input_volume(const std::string& name, float volume) {
  std::lock_guard lk(state_->mu);
  // operator[] creates an input with an empty kind and default settings if the name is new.
  state_->inputs[name].volume_mul = volume;
}

std::optional<Json> ObsTestPeer::input_settings(const std::string& name) const {
  std::lock_guard lk(state_->mu);
  auto it = state_->inputs.find(name);
  if (it == state_->inputs.end()) return std::nullopt;
  return it->second.settings;
}

std::string ObsTestPeer::program_scene() const {
  std::lock_guard lk(state_->mu);
  return state_->program_scene;
}

int ObsTestPeer::saved_replays() const {
  std::lock_guard lk(state_->mu);
  return state_->saved_replays;
}

std::optional<bool> ObsTestPeer::scene_item_enabled(const std::string& scene, std::int64_t item_id) const {
  std::lock_guard lk(state_->mu);
  auto it = state_->scene_items.find(scene);
  if (it == state_->scene_items.end()) return std::nullopt;
  for (const Json& item : it->second) {
    // The first item with a matching id decides the result. If that item has no sceneItemEnabled
    // field it reads as false.
    if (item.value("sceneItemId", std::int64_t{-1}) == item_id) return item.value("sceneItemEnabled", false);
  }
  return std::nullopt;
}

void ObsTestPeer::fault_next(const std::string& type, ObsPeerFault fault) {
  std::lock_guard lk(state_->mu);
  // Faults are appended, so several queued faults for one type apply to successive requests of
  // that type, in order.
  state_->faults.emplace_back(type, fault);
}

std::vector<ObsPeerRequest> ObsTestPeer::requests() const {
  std::lock_guard lk(state_->mu);
  return state_->requests;
}

// Returns copies of the requests whose type matches exactly, in arrival order.
std::vector<ObsPeerRequest> ObsTestPeer::requests_of(const std::string& type) const {
  std::lock_guard lk(state_->mu);
  std::vector<ObsPeerRequest> out;
  for (const auto& r : state_->requests) {
    if (r.type == type) out.push_back(r);
  }
  return out;
}

std::vector<Json> ObsTestPeer::identifies() const {
  std::lock_guard lk(state_->mu);
  return state_->identifies;
}

std::vector<std::optional<std::uint16_t>> ObsTestPeer::client_closes() const {
  std::lock_guard lk(state_->mu);
  return state_->client_closes;
}

std::size_t ObsTestPeer::connections() const { return server_->connections(); }

bool ObsTestPeer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  // Counts every request recorded since the last clear_requests, including ones that arrived
  // before this call. Returns false on timeout.
  return state_->changed.wait_for(lk, timeout, [&] { return state_->requests.size() >= count; });
}

bool ObsTestPeer::wait_for_client_close(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  // Already true if any client close was recorded earlier, including one from an earlier
  // connection.
  return state_->changed.wait_for(lk, timeout, [&] { return !state_->client_closes.empty(); });
}

void ObsTestPeer::clear_requests() {
  std::lock_guard lk(state_->mu);
  // No notify is needed here: waiters only check for growth, and counting starts again from zero.
  state_->requests.clear();
}

}  // namespace velmora::testing
