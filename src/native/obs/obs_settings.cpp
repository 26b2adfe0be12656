/*
 * Reads, checks and writes the OBS settings file, and builds the controller from it.
 * load_obs_controller reads the file once at start-up, parses it with parse_stored_config and
 * opens the sealed password through protect_obs_password. It fills the controller only when every
 * step succeeds. save_obs_settings runs the other way on the blocking pool: it keeps a copy of a
 * damaged file, seals the password, then writes the compact JSON from stored_config_json.
 * obs_status_json copies the controller's fields into the status record.
 */
#include "native/obs/obs_settings.hpp"

#include <openssl/crypto.h>

#include "base/wiped.hpp"
#include "base/async/runtime.hpp"
#include "base/encoding.hpp"
#include "platform/files.hpp"
#include "base/text.hpp"
#include "base/json_fields.hpp"
#include "platform/protect.hpp"

namespace velmora::obs {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSettingsFileLimit = kObsSettingsFileMaxBytes;

// A settings file that does not read as settings is kept under a name of
// its own before a save replaces it.
void keep_unreadable_settings(const fs::path& target, std::uint64_t stamp) {
  auto bytes = read_file_limited(target, kSettingsFileLimit);
  if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) return;
  if (bytes) {
    auto stored = parse_stored_config(*bytes);
    if (stored && stored->schema == 1 && stored->port != 0) return;
  }
  const std::string name =
      path_to_utf8(target.stem()) + ".damaged-" + std::to_string(stamp) + path_to_utf8(target.extension());
  // The bytes already read are passed on when there are any; after a read error none are. The
  // result of keeping the file aside is ignored, so the save goes ahead either way.
  std::optional<std::string_view> kept_bytes;
  if (bytes) kept_bytes = *bytes;
  (void)keep_damaged_file(target, name, KeepAside::copy, "ustawienia OBS: " + path_to_utf8(target), kept_bytes);
}

}  // namespace

// Accepts only an object holding all four keys with their types. A port of 70000, a schema of 256
// or a missing autoConnect each give nothing rather than a default. Port 0 passes here and is
// refused by the callers.
std::optional<StoredConfig> parse_stored_config(std::string_view bytes) {
  auto parsed = parse_json_strict(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto schema = json_non_negative_integer(json_member(*parsed, "schema"));
  const auto port = json_non_negative_integer(json_member(*parsed, "port"));
  const std::string* password = json_string(json_member(*parsed, "encryptedPassword"));
  const auto auto_connect = json_boolean(json_member(*parsed, "autoConnect"));
  if (!schema || *schema > 0xFF || !port || *port > 0xFFFF || password == nullptr || !auto_connect) {
    return std::nullopt;
  }
  return StoredConfig{*schema, static_cast<std::uint16_t>(*port), *password, *auto_connect};
}

std::string stored_config_json(const StoredConfig& config) {
  OrderedJson out;
  out["schema"] = config.schema;
  out["port"] = config.port;
  out["encryptedPassword"] = config.encrypted_password;
  out["autoConnect"] = config.auto_connect;
  return dump_json(out);
}

// Only sealing passes the out-parameter that platform::protect_data fills with the kept key file's
// name. Any failure of either call becomes obs-password-unavailable, whatever the platform's
// reason was.
ObsResult<std::string> protect_obs_password(std::string_view bytes, bool protect, const ObsOptions& options) {
  std::string kept_bad_key;
  auto result = protect ? platform::protect_data(bytes, kObsPasswordEntropy, options.protect_key_dir, &kept_bad_key)
                        : platform::unprotect_data(bytes, kObsPasswordEntropy, options.protect_key_dir);
  // Tells the user the wrong-length key file was kept under the given name and a new key was made,
  // so a password saved earlier must be typed again.
  if (!kept_bad_key.empty()) {
    report_line("dane chronione: plik klucza miał złą długość; zachowano go jako " + kept_bad_key +
                " i utworzono nowy klucz (zapisanego wcześniej hasła OBS nie da się odczytać: wpisz je ponownie).");
  }
  if (!result) return std::unexpected(kObsPasswordUnavailable);
  return std::move(*result);
}

std::shared_ptr<ObsControl> load_obs_controller(fs::path profile_dir, ObsOptions options) {
  auto control = std::make_shared<ObsControl>();
  ObsController& controller = control->controller;
  controller.profile_dir = std::move(profile_dir);
  controller.options = std::move(options);

  auto bytes = read_file_limited(controller.profile_dir / kObsSettingsFileName, kSettingsFileLimit);
  // A missing file is not an error: the controller keeps its defaults and no error is set. Any
  // other read failure sets obs-settings-invalid.
  if (!bytes) {
    if (bytes.error() != std::errc::no_such_file_or_directory) controller.last_error = kObsSettingsInvalid;
    return control;
  }
  auto stored = parse_stored_config(*bytes);
  // A schema other than 1 or a port of 0 rejects the whole file, and configured stays false.
  if (!stored || stored->schema != 1 || stored->port == 0) {
    controller.last_error = kObsSettingsInvalid;
    return control;
  }
  Wiped<std::string> password;
  // An empty encryptedPassword means no password, so nothing is opened and the password stays
  // empty.
  if (!stored->encrypted_password.empty()) {
    auto sealed = base64_decode(stored->encrypted_password);
    auto opened = sealed ? protect_obs_password(*sealed, false, controller.options)
                         : ObsResult<std::string>(std::unexpected(kObsPasswordInvalid));
    // Base64 that does not decode and opened bytes that are not UTF-8 both give
    // obs-password-invalid. The opened text is cleansed before it is dropped, and the early return
    // leaves config at its defaults.
    if (!opened || !is_valid_utf8(*opened)) {
      // The file's port and automatic connection are not taken either.
      if (opened) OPENSSL_cleanse(opened->data(), opened->size());
      controller.last_error = kObsPasswordInvalid;
      return control;
    }
    password.value = std::move(*opened);
  }
  controller.config = ObsConfig{password.value, stored->port, stored->auto_connect};
  // configured becomes true only after the port check and the password have both succeeded.
  controller.configured = true;
  return control;
}

asio::awaitable<ObsResult<void>> save_obs_settings(ObsController& controller, const ObsConfig& config) {
  // Carries an optional error code back from the blocking pool; an empty one means the save
  // succeeded.
  struct SaveError {
    std::optional<ObsErrorCode> error;
  };
  // The job holds copies of everything it needs, including the clock stamp taken here, so it never
  // reads the controller while it runs on the blocking pool.
  auto job = [target = controller.profile_dir / kObsSettingsFileName, password = config.password,
              port = config.port, auto_connect = config.auto_connect, options = controller.options,
              stamp = controller.now_ms()]() mutable {
    Wiped<std::string> plain{std::move(password)};
    // Runs before the write, so a damaged file is kept before write_file_atomic_sync replaces it.
    keep_unreadable_settings(target, stamp);
    StoredConfig stored{1, port, {}, auto_connect};
    if (!plain.value.empty()) {
      auto sealed = protect_obs_password(plain.value, true, options);
      // A sealing failure returns before any write, so the previous file stays where it is.
      if (!sealed) return SaveError{kObsPasswordUnavailable};
      stored.encrypted_password = base64_encode(*sealed);
    }
    // The file holds the sealed password: nobody else may read it.
    auto written = write_file_atomic_sync(target, stored_config_json(stored), 0600);
    if (!written) return SaveError{kObsSettingsWriteFailed};
    return SaveError{};
  };
  auto work = on_blocking_pool(std::move(job));
  auto done = co_await std::move(work);
  if (done.error) co_return std::unexpected(*done.error);
  co_return ObsResult<void>{};
}

// "connecting" is always false in this record. "connected" is true while a socket exists, and
// "error" is null when no error is set.
Json obs_status_json(const ObsController& controller) {
  return Json{
      {"autoConnect", controller.config.auto_connect},
      {"configured", controller.configured},
      {"connected", controller.socket != nullptr},
      {"connecting", false},
      {"duckedInputs", controller.ducks.size()},
      {"error", controller.last_error ? Json(*controller.last_error) : Json(nullptr)},
      {"hasPassword", !controller.config.password.empty()},
      {"host", controller.options.host},
      {"port", controller.config.port},
      {"replayBufferActive",
       controller.replay_buffer_active ? Json(*controller.replay_buffer_active) : Json(nullptr)},
      {"sceneName", controller.scene_name},
  };
}

}  // namespace velmora::obs
