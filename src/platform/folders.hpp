// Known folders: the Linux counterparts of Local AppData and APPDATA.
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
// The running executable's full path.
std::expected<std::filesystem::path, std::error_code> executable_path();

}  // namespace velmora::platform
