// A loopback obs-websocket 5 server (RPC version 1) for tests, written from the
// protocol description: Hello (with an authentication challenge when a
// password is set), Identify checked as OBS checks it (a wrong answer closes
// with 4009, an unsupported RPC version with 4010), Identified, then requests
// answered from a small model of OBS (scenes, scene items, inputs with kinds,
// settings and float volumes, the replay buffer) with the statuses OBS uses.
//
// Faults are injected per request type: fail with a status, never answer,
// send text that is not JSON, close with a code, drop the TCP connection,
// answer only after noise (a binary frame, a ping, an event, an answer to
// another id), or answer without responseData. Handshake faults are options.
//
// Every request is recorded with the time it arrived; tests wait on them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "support/ws_test_server.hpp"

namespace velmora::testing {

struct ObsPeerRequest {
  std::string type;
  std::string id;
  Json data;
  std::chrono::steady_clock::time_point received_at;
};

struct ObsPeerInput {
  std::string kind;
  Json settings = Json::object();
  float volume_mul = 1.0f;  // OBS keeps volumes as 32-bit floats
  bool audio = true;
};

struct ObsPeerFault {
  enum class Kind { fail, stall, garbage, close, drop, noise_first, no_response_data };
  Kind kind = Kind::fail;
  std::uint16_t close_code = 4011;  // for close
  int status_code = 600;            // for fail
};

class ObsTestPeer {
 public:
  struct Options {
    std::optional<std::string> password;      // authentication required when set
    std::optional<std::string> hello_text;    // replaces the Hello message
    bool silent = false;                      // accepts the upgrade, then says nothing
    std::optional<std::string> identified_text;     // replaces the Identified message
    std::optional<std::uint16_t> close_after_identify;  // close with this code instead
    bool stall_after_identify = false;
    std::int64_t rpc_version = 1;  // offered in Hello
  };

  ObsTestPeer();
  explicit ObsTestPeer(Options options);
  ~ObsTestPeer();
  ObsTestPeer(const ObsTestPeer&) = delete;
  ObsTestPeer& operator=(const ObsTestPeer&) = delete;

  std::uint16_t port() const;

  // The model. Safe from any thread.
  void add_scene(const std::string& name, std::vector<Json> items = {});
  void add_input(const std::string& name, ObsPeerInput input);
  void set_program_scene(const std::string& name);
  // Nothing: no replay buffer configured (status requests fail like OBS's).
  void set_replay_buffer(std::optional<bool> active);
  std::optional<float> input_volume(const std::string& name) const;
  void set_input_volume(const std::string& name, float volume);
  std::optional<Json> input_settings(const std::string& name) const;
  std::string program_scene() const;
  int saved_replays() const;
  std::optional<bool> scene_item_enabled(const std::string& scene, std::int64_t item_id) const;

  // The next request of `type` ("" for any) meets `fault` instead.
  void fault_next(const std::string& type, ObsPeerFault fault);

  std::vector<ObsPeerRequest> requests() const;
  std::vector<ObsPeerRequest> requests_of(const std::string& type) const;
  std::vector<Json> identifies() const;  // the Identify messages ("d" objects)
  // Close frames the client sent: its code, or nothing for a close without one.
  std::vector<std::optional<std::uint16_t>> client_closes() const;
  std::size_t connections() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_client_close(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear_requests();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<WsTestServer> server_;
};

// base64(sha256(base64(sha256(password + salt)) + challenge)), as OBS checks it.
std::string obs_expected_auth(const std::string& password, const std::string& salt, const std::string& challenge);

}  // namespace velmora::testing
