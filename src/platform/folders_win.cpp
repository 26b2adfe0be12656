/*
 * Finds the same folders on Windows through the shell's known-folder API, reading APPDATA first
 * for the older edition's folder. The executable's path comes from the module file name, and its
 * buffer grows until the whole name fits.
 */
#include "platform/folders.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>

#include "platform/win_util.hpp"

namespace velmora::platform {

namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  std::optional<std::filesystem::path> out;
  // An empty path counts as none. The shell's buffer is freed on every path, including failure,
  // because CoTaskMemFree accepts null.
  if (SUCCEEDED(hr) && path != nullptr && path[0] != L'\0') out = std::filesystem::path(path);
  ::CoTaskMemFree(path);
  return out;
}

}  // namespace

std::optional<std::filesystem::path> local_data_dir() { return known_folder(FOLDERID_LocalAppData); }

std::optional<std::filesystem::path> roaming_config_dir() { return known_folder(FOLDERID_RoamingAppData); }

std::optional<std::filesystem::path> legacy_app_data_dir() {
  // The older edition kept its data in the roaming folder; a set APPDATA
  // (which tests use) names it as it names it for every Windows program.
  if (const wchar_t* value = ::_wgetenv(L"APPDATA"); value != nullptr && value[0] != L'\0') {
    return std::filesystem::path(value);
  }
  // An unset or empty APPDATA falls back to the roaming known folder, the same one
  // roaming_config_dir answers.
  return known_folder(FOLDERID_RoamingAppData);
}

std::expected<std::filesystem::path, std::error_code> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::unexpected(win::last_error());
    // A count equal to the buffer size means the name was cut off. The sizes tried run 260, 520,
    // and so on up to 33280. A name still cut off at 33280 passes the check below and fails with
    // filename_too_long.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace velmora::platform
