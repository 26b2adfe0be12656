/*
 * Loads, stores and serves the live-tools settings and drives the relay server's lifecycle.
 * load_relay_state reads the settings file once, narrowing its mode to the owner. It falls back to
 * defaults and a fresh random token on any problem, then builds the RelayState whose shared part
 * the relay sessions use. The commands and start_relay_if_enabled each hold the control lock for
 * their whole run, so a server start, a settings write and a server stop never interleave.
 * set_live_tools binds a new server before writing the file and keeps it only once the write
 * succeeded.
 */
#include "native/relay/live_tools.hpp"

#include <algorithm>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/json_fields.hpp"
#include "base/async/runtime.hpp"
#include "base/net/listener.hpp"
#include "platform/files.hpp"
#include "native/lines/lines.hpp"
#include "platform/random.hpp"
#include "base/text.hpp"
#include "native/relay/relay_server.hpp"
#include "platform/file_ops.hpp"

namespace velmora::relay {

namespace fs = std::filesystem;

namespace {

// The same bound as loading, so a file larger than this reads as unreadable and is kept aside
// before being replaced.
constexpr std::size_t kSettingsFileLimit = kLiveToolsFileMaxBytes;

bool is_hex_token(std::string_view t) {
  // Exactly 64 characters, each a hex digit; 63 or 65 digits fail.
  if (t.size() != 64) return false;
  return std::all_of(t.begin(), t.end(), is_hex_digit);
}

std::string endpoint_for(std::uint16_t port, const std::string& token) {
  return "ws://127.0.0.1:" + std::to_string(port) + "/?token=" + token;
}

// The file holds the relay token: readable by its owner only, however it
// was made. False when there is no such file.
bool narrow_to_owner(const fs::path& path) {
  const auto found = platform::entry_status(path, true);
  if (!found) return false;
  // Only a regular file with any group or other bit set is changed, and a failed set_mode is
  // ignored; any other kind of entry still counts as present.
  if (found->kind == platform::EntryKind::regular && (found->mode & 077) != 0) (void)platform::set_mode(path, 0600);
  return true;
}

// Creates the settings file with mode 0600 when it is missing (and narrows an
// existing one), so the atomic replacement, which keeps the mode, never
// leaves the token readable by others. True when the file was created here.
bool prepare_private_file(const fs::path& path) {
  // An existing file is never counted as created, so a failed write below never removes the user's
  // file.
  if (narrow_to_owner(path)) return false;
  return !platform::create_file_exclusive(path, 0600);
}

void report_to_user(const RelayOptions& options, const std::string& line) {
  // The options' report callback, when set, takes every line instead of lines::report_line.
  if (options.report) {
    options.report(line);
  } else {
    lines::report_line(line);
  }
}

// Stores the settings durably. A file that cannot be read as settings is
// kept beside it first, so nothing the user had is silently overwritten.
std::expected<void, std::error_code> store_settings(const fs::path& path, const std::string& bytes) {
  // Narrowed first: the copy of a damaged file shares its mode.
  const bool created = prepare_private_file(path);
  // Read after preparing: a file just created reads as empty, and an empty file is not treated as
  // damaged.
  auto current = read_file_limited(path, kSettingsFileLimit);
  // One that cannot even be read (too large, say) is kept as well.
  const bool unreadable = !current && current.error() != std::errc::no_such_file_or_directory;
  // A missing file is neither unreadable nor damaged; any other read error, or bytes that do not
  // parse as settings, trigger the copy.
  if (unreadable || (current && !current->empty() && !parse_settings_file(*current))) {
    // Under a name of its own each time: a second damage never replaces the
    // first copy. A link keeps the file's own (private) mode.
    std::optional<std::string_view> bytes;
    // An unreadable file hands on no bytes.
    if (current) bytes = *current;
    (void)lines::keep_damaged_file(path, path_to_utf8(path.filename()) + ".invalid", KeepAside::copy,
                            "narzędzia LIVE: plik ustawień " + path_to_utf8(path), bytes);
  }
  auto written = write_file_atomic_sync(path, bytes);
  // Removing a file created here keeps a failed first save from leaving an empty file, which the
  // next load would reject as not settings.
  if (!written && created) (void)platform::remove_file(path);
  return written;
}

std::optional<Settings> settings_from_values(const Json& mode, const Json& relay, const Json& token) {
  // Types are strict: a number for relayEnabled or a non-string token gives nothing; the token's
  // form is not checked here.
  if (!mode.is_string() || !relay.is_boolean() || !token.is_string()) return std::nullopt;
  // A valid file with another mode keeps its other values.
  return Settings{live::live_mode_or_standard(mode.get_ref<const std::string&>()), relay.get<bool>(),
                  token.get<std::string>()};
}

bool valid_argument(const std::vector<Json>& args, live::LiveMode& mode, bool& relay_enabled) {
  // Only args[0] is read. The mode must parse exactly, unlike the file's mode, and the outputs are
  // written only on success.
  if (args.empty()) return false;
  const std::string* text = json_string(json_member(args[0], "mode"));
  const std::optional<bool> relay = json_boolean(json_member(args[0], "relayEnabled"));
  if (text == nullptr || !relay) return false;
  const std::optional<live::LiveMode> parsed = live::parse_live_mode(*text);
  if (!parsed) return false;
  mode = *parsed;
  relay_enabled = *relay;
  return true;
}

asio::any_io_executor runtime_executor(asio::any_io_executor ex) {
  // Serve tasks belong on the runtime itself, not on the strand of the
  // request that happened to start them.
  while (auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) {
    asio::any_io_executor inner = strand->get_inner_executor();
    ex = std::move(inner);
  }
  return ex;
}

}  // namespace

std::string relay_port_taken_line(std::uint16_t port) {
  const std::string p = std::to_string(port);
  return "Velmora TT Nevri: przekaźnik LIVE jest wyłączony, bo port " + p +
         " na 127.0.0.1 jest zajęty przez inny program. Zamknij ten program (sprawdzi to: " +
         net::port_holder_command(port) +
         ") i zapisz ustawienia narzędzi LIVE ponownie; przekaźnik spróbuje wtedy jeszcze raz.";
}

std::string relay_port_failure_line(std::uint16_t port, const boost::system::error_code& error) {
  if (net::is_port_taken(error)) return relay_port_taken_line(port);
  return "Velmora TT Nevri: przekaźnik LIVE jest wyłączony, bo nie można otworzyć portu " + std::to_string(port) +
         " na 127.0.0.1 (" + error.message() +
         "). Zapisz ustawienia narzędzi LIVE ponownie; przekaźnik spróbuje wtedy jeszcze raz.";
}

std::optional<Settings> parse_settings_file(std::string_view bytes) {
  // The array form needs exactly three values in the order mode, relayEnabled, token; the object
  // form needs all three members.
  auto parsed = parse_json_strict(bytes);
  if (!parsed) return std::nullopt;
  const Json& v = *parsed;
  if (v.is_array()) {
    if (v.size() != 3) return std::nullopt;
    return settings_from_values(v[0], v[1], v[2]);
  }
  if (v.is_object()) {
    const Json* m = json_member(v, "mode");
    const Json* r = json_member(v, "relayEnabled");
    const Json* t = json_member(v, "token");
    if (m == nullptr || r == nullptr || t == nullptr) return std::nullopt;
    return settings_from_values(*m, *r, *t);
  }
  return std::nullopt;
}

void write_settings_json(const Settings& settings, std::string& out) {
  // OrderedJson keeps insertion order. The text is appended to `out`, not put in its place.
  OrderedJson j = OrderedJson::object();
  j["mode"] = live::live_mode_text(settings.mode);
  j["relayEnabled"] = settings.relay_enabled;
  j["token"] = settings.token;
  out += dump_json(j);
}

std::string settings_json(const Settings& settings) {
  std::string out;
  write_settings_json(settings, out);
  return out;
}

std::expected<std::shared_ptr<RelayState>, std::error_code> load_relay_state(fs::path settings_path,
                                                                               RelayOptions options) {
  // Drawn before the file is read, whatever it holds; its failure is the only way this function
  // fails.
  auto fresh = velmora::random_hex(32);
  if (!fresh) return std::unexpected(fresh.error());

  Settings settings{live::LiveMode::standard, false, *fresh};
  std::string notice;
  // A file the user wrote by hand may be readable by everyone: narrowed
  // before anything else; its content is left as it is.
  (void)narrow_to_owner(settings_path);
  auto bytes = read_file_limited(settings_path, kSettingsFileLimit);
  // A missing file gives no notice: defaults are in force and the relay stays off.
  if (!bytes && bytes.error() != std::errc::no_such_file_or_directory) {
    notice = "Velmora TT Nevri: przekaźnik: nie można odczytać " + path_to_utf8(settings_path) + " (" +
             error_text(bytes.error()) + "); przekaźnik pozostaje wyłączony.";
  }
  if (bytes) {
    if (auto loaded = parse_settings_file(*bytes)) {
      settings = std::move(*loaded);
      // Only the token is replaced, for this run; the file is not rewritten and mode and
      // relayEnabled stay as read. The notice is given only when the relay is enabled.
      if (!is_hex_token(settings.token)) {
        settings.token = *fresh;
        if (settings.relay_enabled) {
          notice = "Velmora TT Nevri: przekaźnik: token w " + path_to_utf8(settings_path) +
                   " nie ma 64 cyfr szesnastkowych, więc do końca tego uruchomienia obowiązuje nowy, losowy token "
                   "(adres z nim pokazują narzędzia LIVE aplikacji). Wpisz w pliku własny token (np. wynik "
                   "openssl rand -hex 32) i uruchom program ponownie.";
        }
      }
    } else {
      notice = "Velmora TT Nevri: przekaźnik: pominięto " + path_to_utf8(settings_path) +
               ", bo nie jest obiektem JSON z polami mode (\"standard\" albo \"browser\"), relayEnabled "
               "(true/false) i token (64 cyfry szesnastkowe); przekaźnik pozostaje wyłączony. Popraw plik i uruchom "
               "program ponownie.";
    }
  }

  // The token is copied into the control settings, state->token and RelayShared; none of them
  // changes afterwards.
  auto state = std::make_shared<RelayState>(settings);
  state->settings_path = std::move(settings_path);
  state->token = settings.token;
  state->settings_notice = std::move(notice);
  state->shared = std::make_shared<RelayShared>(settings.token);
  state->options = options;
  return state;
}

Json connection_json(const Connection& connection) {
  return Json{{"connected", connection.connected}, {"creator", connection.creator}};
}

void relay_connection_changed(RelayState& relay, ConnectionChange change, std::string_view creator) {
  RelayShared& shared = *relay.shared;
  Json message;
  {
    // The record is changed and the message built under the mutex, so a session building its
    // config message sees connected and creator together; the broadcast happens after the lock is
    // released.
    std::lock_guard lk(shared.connection_mutex);
    if (change == ConnectionChange::opened) {
      shared.connection.creator = std::string(creator);
      shared.connection.connected = true;
    } else {
      shared.connection.creator.clear();
      shared.connection.connected = false;
    }
    message = Json{{"data", connection_json(shared.connection)}, {"event", "connection"}};
  }
  shared.relay_events.send(dump_json(message));
}

bool relay_has_clients(const RelayState& relay) { return relay.shared->relay_events.receiver_count() != 0; }

void relay_send_message(RelayState& relay, std::string message) {
  RelayShared& shared = *relay.shared;
  // Nothing is broadcast while no relay client is subscribed.
  if (shared.relay_events.receiver_count() == 0) return;
  shared.relay_events.send(std::move(message));
}

Json live_tools_status(const RelayState& relay, const RelayControl& control) {
  // relayEnabled reports whether a server runs, not the stored setting: after a failed bind it is
  // false, and the endpoint is empty.
  const bool running = control.server.has_value();
  return Json{{"endpoint", running ? endpoint_for(control.server->port, relay.token) : std::string()},
              {"error", control.error},
              {"mode", live::live_mode_text(control.settings.mode)},
              {"relayEnabled", running}};
}

asio::awaitable<Json> get_live_tools(RelayState& relay) {
  auto control = co_await relay.control.lock();
  co_return live_tools_status(relay, *control);
}

asio::awaitable<live::LiveMode> read_live_mode(RelayState& relay) {
  auto control = co_await relay.control.lock();
  co_return control->settings.mode;
}

asio::awaitable<Json> set_live_tools(RelayState& relay, const std::vector<Json>& args) {
  auto guard = co_await relay.control.lock();
  RelayControl& control = *guard;

  live::LiveMode mode = live::LiveMode::standard;
  bool relay_enabled = false;
  // Invalid arguments change nothing, and control.error keeps its value; only the returned status
  // carries the error.
  if (!valid_argument(args, mode, relay_enabled)) {
    Json status = live_tools_status(relay, control);
    status["error"] = std::string(kInvalidLiveSettings);
    co_return status;
  }

  std::optional<RelayServer> started;
  // The port is bound before the file is written, so a taken port leaves the file and the settings
  // in force untouched.
  if (relay_enabled && !control.server) {
    auto ex = runtime_executor(co_await asio::this_coro::executor);
    auto server = start_relay_server(relay, ex);
    if (!server) {
      control.error = std::string(kRelayUnavailable);
      report_to_user(relay.options, relay_port_failure_line(relay.options.port, server.error()));
      co_return live_tools_status(relay, control);
    }
    started = std::move(*server);
  }

  // The token never changes; only mode and relayEnabled come from the arguments.
  Settings next{mode, relay_enabled, control.settings.token};
  std::string bytes = settings_json(next);
  // The job owns copies of the path and bytes, as it runs on the blocking pool.
  auto job = [path = relay.settings_path, bytes = std::move(bytes)] { return store_settings(path, bytes); };
  auto stored = co_await on_blocking_pool(std::move(job));
  if (!stored) {
    // Only a server started by this call is stopped; one already running keeps serving under the
    // old settings.
    if (started) {
      co_await abort_relay_server(std::move(*started));
      relay.shared->settings_changed.notify();
    }
    // The settings could not be written: said as what it is, not as a relay fault.
    const std::error_code ec = stored.error();
    control.error = std::string(is_disk_full(ec)   ? kDiskFull
                                : is_read_only(ec) ? kProfileReadOnly
                                                   : kLiveSettingsWriteFailed);
    report_to_user(relay.options, "Velmora TT Nevri: nie zapisano ustawień narzędzi LIVE w " +
                                      lines::file_failure_text(relay.settings_path, ec));
    co_return live_tools_status(relay, control);
  }

  // Committed only now that the file holds the new settings.
  if (started) control.server = std::move(*started);
  if (!relay_enabled && control.server) {
    // Taken out of control before the abort, so the status never shows a server being stopped. The
    // notify then ends its sessions.
    RelayServer old = std::move(*control.server);
    control.server.reset();
    co_await abort_relay_server(std::move(old));
    relay.shared->settings_changed.notify();
  }
  control.settings = std::move(next);
  control.error.clear();
  co_return live_tools_status(relay, control);
}

asio::awaitable<void> start_relay_if_enabled(RelayState& relay) {
  auto guard = co_await relay.control.lock();
  RelayControl& control = *guard;
  // Does nothing when the settings keep the relay off or a server already runs.
  if (!control.settings.relay_enabled || control.server) co_return;
  auto ex = runtime_executor(co_await asio::this_coro::executor);
  auto server = start_relay_server(relay, ex);
  if (server) {
    control.server = std::move(*server);
  } else {
    control.error = std::string(kRelayUnavailable);
    report_to_user(relay.options, relay_port_failure_line(relay.options.port, server.error()));
  }
}

}  // namespace velmora::relay
