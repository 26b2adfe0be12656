// The OBS state record and its connection layer: an obs-websocket 5 client
// (RPC version 1) on the loopback interface.
//
// Contract:
// - `ObsControl` is the controller behind its asynchronous lock, the OBS lock.
//   Every function here that takes an `ObsController&` must be called with
//   that lock held; `obs_upkeep` and `shutdown_obs` take the lock themselves.
// - No task reads the connection in the background: it is only read while a
//   handshake or a request waits for its answer. Events are not subscribed;
//   stray messages (events, answers to other ids) are skipped.
// - Every network step has its own deadline (connect, handshake, each request,
//   the close); failures are the kebab-case codes below, returned as values.
// - A request that times out, loses the connection, sees a malformed message
//   or an authentication close drops the connection and records the code in
//   `last_error`; a request that OBS answers with a failed status keeps it.
// - The password is never logged and leaves the process only as the
//   challenge answer of the handshake.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/async/mutex.hpp"
#include "base/async/task.hpp"
#include "base/json.hpp"
#include "base/net/websocket_client.hpp"

namespace velmora::obs {

// Error codes, as the web client sees them.
inline constexpr std::string_view kObsTimeout = "obs-timeout";
inline constexpr std::string_view kObsUnavailable = "obs-unavailable";
inline constexpr std::string_view kObsProtocolInvalid = "obs-protocol-invalid";
inline constexpr std::string_view kObsAuthFailed = "obs-auth-failed";
inline constexpr std::string_view kObsDisconnected = "obs-disconnected";
inline constexpr std::string_view kObsRequestFailed = "obs-request-failed";

// A failure is one of the static code texts of this component.
using ObsErrorCode = std::string_view;
template <class T>
using ObsResult = std::expected<T, ObsErrorCode>;

struct ObsConfig {
  std::string password;  // plain text; empty for none
  std::uint16_t port = 4455;
  bool auto_connect = false;
  bool operator==(const ObsConfig&) const = default;
};

// One ducked input (see obs_ducks.hpp).
struct Duck {
  std::string input_name;
  double original = 0;         // volume multiplier before the first duck
  double applied = 0;          // the multiplier the duck set
  std::uint64_t expires_at = 0;  // end of the lease, ms since the Unix epoch
  std::uint64_t depth = 1;     // duck calls holding the input; not stored
};

// Time-outs, the host and the other fixed values; tests shorten them.
struct ObsOptions {
  std::string host = "127.0.0.1";
  std::chrono::milliseconds connect_timeout{8000};
  std::chrono::milliseconds handshake_timeout{8000};
  std::chrono::milliseconds request_timeout{8000};
  std::chrono::milliseconds close_timeout{1000};
  std::size_t max_message_size = 8 * 1024 * 1024;
  std::uint64_t duck_lease_ms = 90000;
  // The folder of the per-user protection key; nothing: the platform default.
  std::optional<std::filesystem::path> protect_key_dir;
  // Wall clock for duck leases; empty: now_ms().
  std::function<std::uint64_t()> clock;
};

struct ObsController {
  std::unique_ptr<net::WebSocketClient> socket;  // absent: not connected
  std::filesystem::path profile_dir;
  ObsConfig config;
  std::string scene_name;  // last known program scene; empty when unknown
  std::unordered_map<std::string, Duck> ducks;
  std::uint64_t request_counter = 0;  // never reset
  std::optional<ObsErrorCode> last_error;
  bool configured = false;
  bool no_auto_connect = false;
  std::optional<bool> replay_buffer_active;  // nothing: unknown
  ObsOptions options;

  std::uint64_t now_ms() const;
};

// The controller behind the OBS lock. Commands wait for the lock; the upkeep
// pass only tries it.
struct ObsControl {
  AsyncMutex lock;
  ObsController controller;  // only touched with `lock` held
  // What start-up found wrong with the duck state file (empty: nothing), for
  // the start-up to say.
  std::string duck_state_notice;
};

// Opens and identifies a connection unless one is open; then recovers the
// ducks of an earlier run and refreshes the scene and replay-buffer state.
// Never stores its own failure in `last_error` (callers do).
boost::asio::awaitable<ObsResult<void>> connect_obs(ObsController& controller);

// Hello, Identify (with the challenge answer when asked), Identified.
boost::asio::awaitable<ObsResult<void>> obs_handshake(net::WebSocketClient& connection, std::string_view password);

// base64(sha256(base64(sha256(password + salt)) + challenge)).
std::string obs_auth_string(std::string_view password, std::string_view salt, std::string_view challenge);

// The next text message as JSON; binary and control frames are skipped.
boost::asio::awaitable<ObsResult<Json>> next_obs_message(net::WebSocketClient& connection);

// Sends one request and waits for its answer: the response data, or null.
boost::asio::awaitable<ObsResult<Json>> obs_request(ObsController& controller, std::string_view request_type,
                                                    Json request_data);

boost::asio::awaitable<ObsResult<Json>> await_obs_response(net::WebSocketClient& connection, const Json& request,
                                                           std::string_view request_id);

// GetCurrentProgramScene and GetReplayBufferStatus; failures only show in the
// controller's fields.
boost::asio::awaitable<void> refresh_obs_status(ObsController& controller);

// Restores every duck while the connection exists, closes it (no close code,
// bounded wait), forgets the scene and replay state and turns automatic
// connection off until a command turns it back on.
boost::asio::awaitable<void> disconnect_obs(ObsController& controller);

// One upkeep pass: tries the OBS lock (busy: does nothing), connects when
// automatic connection is on and allowed, then force-restores every duck whose
// lease has run out. Never fails.
boost::asio::awaitable<void> obs_upkeep(ObsControl& control);

// Shutdown: waits for the OBS lock and runs disconnect_obs. Bound it from
// outside; abandoned while waiting for the lock (or aborted by then through
// `abort`) it changes nothing.
boost::asio::awaitable<void> shutdown_obs(ObsControl& control, AbortToken abort = {});

}  // namespace velmora::obs
