// The manifest latest.json: reading, version rules and the checks of its
// installer record.
#include "base/json_fields.hpp"
#include "base/text.hpp"
#include "native/updater/updater.hpp"
#include "platform/files.hpp"

namespace velmora::updater {

namespace {

// validate_release requires the installer name to be this prefix, the version text and this
// suffix, so version "1.2.3" expects "Velmora-TT-Setup-1.2.3.exe".
constexpr std::string_view kInstallerPrefix = "Velmora-TT-Setup-";
constexpr std::string_view kInstallerSuffix = ".exe";

}  // namespace

std::expected<Version, std::string_view> parse_version(std::string_view text) {
  std::uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    const bool last = i == 2;
    // Exactly two dots: the third part must hold none, the first two end at one.
    if (last != (dot == std::string_view::npos)) return std::unexpected(kInvalidVersion);
    auto value = parse_decimal(text.substr(0, dot));
    if (!value) return std::unexpected(kInvalidVersion);
    parts[i] = *value;
    // On the third part the dot is npos, so substr above took the whole remainder and nothing is
    // left to drop.
    if (!last) text.remove_prefix(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

std::expected<void, std::string_view> validate_release(const Release& release) {
  // The version must parse before it goes into the expected name, so a name built from a bad
  // version is never compared.
  if (auto version = parse_version(release.version); !version) return std::unexpected(version.error());
  std::string expected_name(kInstallerPrefix);
  expected_name += release.version;
  expected_name += kInstallerSuffix;
  const Installer& installer = release.installer;
  if (installer.versioned != expected_name) return std::unexpected(kInvalidManifest);
  if (installer.size < kMinInstallerSize || installer.size > kMaxInstallerSize) {
    return std::unexpected(kInvalidManifest);
  }
  // Only length and digits are checked; letter case is left free because the digest is compared
  // after lowering.
  if (installer.sha256.size() != 64) return std::unexpected(kInvalidManifest);
  for (char c : installer.sha256) {
    if (!is_hex_digit(c)) return std::unexpected(kInvalidManifest);
  }
  return {};
}

std::expected<Release, std::string_view> parse_release(std::string_view body) {
  // Only the shape and member types are checked here; the contents are judged by validate_release.
  auto parsed = parse_json_strict(body);
  if (!parsed || !parsed->is_object()) return std::unexpected(kInvalidManifest);
  const Json* version = json_member(*parsed, "version");
  const Json* installer = json_member(*parsed, "installer");
  if (!version || !version->is_string() || !installer || !installer->is_object()) {
    return std::unexpected(kInvalidManifest);
  }
  const Json* versioned = json_member(*installer, "versioned");
  const Json* sha256 = json_member(*installer, "sha256");
  const Json* size = json_member(*installer, "size");
  // The size is an unsigned integer as written: no sign, no fraction, no exponent.
  if (!versioned || !versioned->is_string() || !sha256 || !sha256->is_string() || !size ||
      !size->is_number_unsigned()) {
    return std::unexpected(kInvalidManifest);
  }
  Release release;
  release.version = version->get<std::string>();
  release.installer.versioned = versioned->get<std::string>();
  release.installer.sha256 = sha256->get<std::string>();
  release.installer.size = size->get<std::uint64_t>();
  return release;
}

std::string installer_file_name(const Installer& installer) {
  // A hash beginning "0123456789abcdef" gives "0123456789abcdef-Velmora-TT-Setup-1.2.3.exe", so
  // installers with different hashes get different files.
  return installer.sha256.substr(0, 16) + "-" + installer.versioned;
}

std::string part_file_name(const Installer& installer) {
  // replace_extension swaps ".exe" for ".part", giving the same stem as the finished file.
  return path_to_utf8(path_from_utf8(installer_file_name(installer)).replace_extension("part"));
}

}  // namespace velmora::updater
