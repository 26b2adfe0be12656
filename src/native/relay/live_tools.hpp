// Live-tools settings (LIVE connection mode, relay on/off, relay token), the
// relay's shared runtime state, and the two live-tools commands.
//
// The settings live in live-tools.json in the profile folder. The file holds
// the relay token, so it is written with mode 0600 and the token is never
// logged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/async/broadcast.hpp"
#include "base/async/change_signal.hpp"
#include "base/async/mutex.hpp"
#include "base/async/task.hpp"
#include "base/json.hpp"
#include "native/live/live_mode.hpp"

namespace velmora::relay {

struct Settings {
  live::LiveMode mode = live::LiveMode::standard;
  bool relay_enabled = false;
  std::string token;  // 64 hexadecimal digits
  bool operator==(const Settings&) const = default;
};

// The relay's view of the LIVE connection.
struct Connection {
  bool connected = false;
  std::string creator;  // empty when not connected
};

// Ports, intervals and limits of the relay. Tests shorten them; the program
// uses the defaults.
struct RelayOptions {
  std::uint16_t port = 21225;  // 0: system-chosen (tests)
  std::chrono::steady_clock::duration ping_interval = std::chrono::seconds(30);
  // A client that does not take a frame within this time is dropped.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(10);
  // Time allowed for the opening handshake request to arrive.
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
  // After a malformed handshake was refused, what the client still sends is
  // read and dropped for at most this long before the connection closes. A
  // connection refused for load has this long for its 429, and this long
  // again for its lingering close.
  std::chrono::steady_clock::duration linger_timeout = std::chrono::seconds(2);
  // Pause after a failed accept (such as too many open files) before the next.
  std::chrono::steady_clock::duration accept_retry_delay = std::chrono::milliseconds(200);
  // Told of each failed accept (for logs and tests).
  std::function<void(const boost::system::error_code&)> on_accept_failure;
  std::size_t max_clients = 8;
  std::size_t max_message_bytes = 1024;
  // Gets each line the user should read (a taken port, a file that could not
  // be written); unset: standard error.
  std::function<void(const std::string&)> report;
  // Connections open at once, handshakes included; past it the one waiting
  // longest for its handshake is refused for load (429) for a newcomer, or
  // the newcomer is. max_clients of them are kept for clients with the
  // token. As many refusals again may linger; past those, the oldest is
  // closed for a newer one (its 429 already sent), so new connections are
  // always taken. 0: a sixteenth of the process's descriptor limit, at most
  // 64.
  std::size_t max_connections = 0;
};

// The line said when the relay's port is taken by another program.
std::string relay_port_taken_line(std::uint16_t port);
// The line said when the relay's port cannot be bound: the one above when it
// is taken, else one with the system's reason.
std::string relay_port_failure_line(std::uint16_t port, const boost::system::error_code& error);

inline constexpr std::size_t kRelaySlots = 64;
// The largest live-tools.json read; a larger one is not settings.
inline constexpr std::size_t kLiveToolsFileMaxBytes = 1 << 20;
inline constexpr std::string_view kRelayUnavailable = "relay-unavailable";
inline constexpr std::string_view kInvalidLiveSettings = "invalid-live-settings";
// Why the settings could not be written.
inline constexpr std::string_view kDiskFull = "disk-full";
inline constexpr std::string_view kProfileReadOnly = "profile-read-only";
inline constexpr std::string_view kLiveSettingsWriteFailed = "live-settings-write-failed";

// What the relay server and its sessions share with the rest of the program.
struct RelayShared {
  explicit RelayShared(std::string t) : token(std::move(t)) {}
  const std::string token;  // never changes while the program runs
  Broadcast<std::string> relay_events{kRelaySlots};  // outgoing relay messages
  std::mutex connection_mutex;  // "relay state"
  Connection connection;
  std::atomic<std::size_t> clients{0};
  ChangeSignal settings_changed;  // firing it ends every relay session
};

// A running relay server: its serve task and the port it really listens on.
struct RelayServer {
  TaskHandle task;
  std::uint16_t port = 0;
};

// What the control lock guards.
struct RelayControl {
  Settings settings;
  std::string error;  // "", "relay-unavailable" or why the settings were not written
  std::optional<RelayServer> server;
};

struct RelayState {
  explicit RelayState(Settings settings) : control(RelayControl{std::move(settings), {}, {}}) {}
  std::filesystem::path settings_path;
  std::string token;  // copy of the loaded token; never changes
  // A settings file that was there but could not be used, said in one line
  // for the user (empty when the file was used or missing).
  std::string settings_notice;
  std::shared_ptr<RelayShared> shared;
  RelayOptions options;
  // Held for the whole of getLiveTools, setLiveTools, the mode read of
  // connectLive, the relay start at start-up and the stop at shutdown.
  AsyncGuarded<RelayControl> control;
};

// Reads a settings file: nothing when it is not valid in the file format
// (one JSON value; an object with the three members or an array of the three
// values; duplicate keys, a byte-order mark or trailing bytes make it invalid).
// Mode and token are repaired by load_relay_state, not here.
std::optional<Settings> parse_settings_file(std::string_view bytes);

// The settings as compact JSON, members in the order mode, relayEnabled, token.
void write_settings_json(const Settings& settings, std::string& out);
std::string settings_json(const Settings& settings);

// Builds the relay state from the file; every problem with the file falls
// back to defaults. Fails only when the random generator fails.
std::expected<std::shared_ptr<RelayState>, std::error_code> load_relay_state(std::filesystem::path settings_path,
                                                                               RelayOptions options = {});

Json connection_json(const Connection& connection);

// The relay's side of the app events (publish_app_event feeds it). An open
// or a close updates the connection record and sends a "connection" message,
// whether or not a client is connected.
enum class ConnectionChange { opened, closed };
void relay_connection_changed(RelayState& relay, ConnectionChange change, std::string_view creator);

// Whether a LIVE message would reach anyone: while no relay client is
// connected, none is written.
bool relay_has_clients(const RelayState& relay);

// Sends one LIVE message, already written, to the relay clients, if any.
void relay_send_message(RelayState& relay, std::string message);

// {endpoint, error, mode, relayEnabled}, from what `control` guards.
Json live_tools_status(const RelayState& relay, const RelayControl& control);

// The live-tools commands, each with `control` held for its whole run.
boost::asio::awaitable<Json> get_live_tools(RelayState& relay);
// The mode in force, read under `control` (for connectLive).
boost::asio::awaitable<live::LiveMode> read_live_mode(RelayState& relay);
boost::asio::awaitable<Json> set_live_tools(RelayState& relay, const std::vector<Json>& args);

// Starts the relay at start-up when the settings enable it; a failed bind is
// recorded as "relay-unavailable". Takes `control`.
boost::asio::awaitable<void> start_relay_if_enabled(RelayState& relay);

}  // namespace velmora::relay
