/*
 * Finds the per-user data and config folders by the XDG rules, the older edition's folder from
 * APPDATA, and the executable's path from the /proc/self/exe link. Both XDG lookups share one
 * helper. It takes the variable's value when that value is absolute, and otherwise joins the home
 * folder with a fixed relative fallback.
 */
#include "platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace velmora::platform {

namespace {

std::optional<std::filesystem::path> home_dir() {
  // Only an absolute HOME counts. A relative or empty one falls through to the password entry of
  // the real user id.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
    return pw->pw_dir;
  }
  return std::nullopt;
}

// XDG says relative values are invalid and must be ignored.
std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return value;
  auto home = home_dir();
  if (!home) return std::nullopt;
  // With XDG_DATA_HOME unset and HOME=/home/u, the result is /home/u/.local/share.
  return *home / fallback;
}

}  // namespace

std::optional<std::filesystem::path> local_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> roaming_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> legacy_app_data_dir() {
  const char* value = std::getenv("APPDATA");
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

std::expected<std::filesystem::path, std::error_code> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  return path;
}

}  // namespace velmora::platform
