// The OBS connection settings file obs-control.json, the protection of the
// password at rest, and the status record of the OBS commands.
//
// The file is {"schema":1,"port":...,"encryptedPassword":...,"autoConnect":...}
// in that order, compact, mode 0600, replaced durably. The password is stored
// only sealed by the platform's per-user protection (Base64 of the sealed
// bytes); every save seals it anew. A file that cannot be used leaves the
// defaults in force and its reason in the status' "error"; it is never
// rewritten on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "native/obs/obs_controller.hpp"

namespace velmora::obs {

inline constexpr std::string_view kObsSettingsInvalid = "obs-settings-invalid";
inline constexpr std::string_view kObsPasswordInvalid = "obs-password-invalid";
inline constexpr std::string_view kObsPasswordUnavailable = "obs-password-unavailable";
inline constexpr std::string_view kObsSettingsWriteFailed = "obs-settings-write-failed";

inline constexpr std::string_view kObsSettingsFileName = "obs-control.json";
// The largest settings file read; a larger one is not settings.
inline constexpr std::size_t kObsSettingsFileMaxBytes = 1024 * 1024;
// Bound into every sealed password, so bytes sealed for another purpose of
// the same user never open as an OBS password.
inline constexpr std::string_view kObsPasswordEntropy = "nk.vorpilund.mosk-ward.qxe";

struct StoredConfig {
  std::uint64_t schema = 1;
  std::uint16_t port = 4455;
  std::string encrypted_password;  // Base64; empty for no password
  bool auto_connect = false;
};

// All four keys with their types (schema fits 8 bits, port 16 bits); unknown
// keys ignored; duplicate keys, a byte-order mark or trailing bytes invalid.
// Schema and port values are judged by the caller.
std::optional<StoredConfig> parse_stored_config(std::string_view bytes);
std::string stored_config_json(const StoredConfig& config);

// Builds the controller from the settings file of `profile_dir` (blocking
// read; start-up only). Never fails: problems leave the defaults and an error.
std::shared_ptr<ObsControl> load_obs_controller(std::filesystem::path profile_dir, ObsOptions options = {});

// Seals (protect true) or opens the bytes with the user's key and the OBS
// entropy. Blocking (it reads the key file). Fails with obs-password-unavailable.
ObsResult<std::string> protect_obs_password(std::string_view bytes, bool protect, const ObsOptions& options);

// Writes `config` to the settings file; the controller itself is not changed.
boost::asio::awaitable<ObsResult<void>> save_obs_settings(ObsController& controller, const ObsConfig& config);

// {"autoConnect","configured","connected","connecting","duckedInputs","error",
//  "hasPassword","host","port","replayBufferActive","sceneName"}; never the password.
Json obs_status_json(const ObsController& controller);

}  // namespace velmora::obs
