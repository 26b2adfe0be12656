// Known folders: the Linux counterparts of Local AppData and APPDATA, and
// the older edition's APPDATA folder.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

namespace velmora::platform {

// $XDG_DATA_HOME, else ~/.local/share; nothing when neither can be formed.
std::optional<std::filesystem::path> local_data_dir();
// $XDG_CONFIG_HOME, else ~/.config; nothing when neither can be formed.
std::optional<std::filesystem::path> roaming_config_dir();
// The older edition's roaming application-data folder: the APPDATA
// environment variable as it is set (Windows sets it; on Linux only a user
// or a test does); nothing when it is unset or empty.
std::optional<std::filesystem::path> legacy_app_data_dir();
// The running executable's full path.
std::expected<std::filesystem::path, std::error_code> executable_path();

}  // namespace velmora::platform
