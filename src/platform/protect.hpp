// Data protection bound to the current user: CryptProtectData /
// CryptUnprotectData on Windows (the caller's entropy passed as theirs, no
// key folder), and on Linux their counterpart below.
//
// Bytes are sealed with AES-256-GCM under a random 32-byte key that belongs to
// the user and lives outside every profile folder: the file `key` (mode 0600)
// in the folder `velmora-protect` (mode 0700) under the user's configuration
// home. The key is made on the first protect; unprotect never makes one. A
// key file of the wrong size is refused by unprotect; protect keeps it aside
// as "key.damaged-<seconds>" and makes a new key. Each
// use checks that the folder and the key file are owned by the user and open
// to nobody else, and refuses them otherwise. Every protect draws a fresh
// nonce, so sealing the same bytes twice gives two different outputs. The
// caller's entropy bytes are bound in as associated data: the output opens
// only with the same entropy. The output is opaque bytes.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

enum class ProtectErrc {
  no_key_folder,  // no configuration home could be formed
  no_key,         // unprotect: the user has no key (yet)
  key_unsafe,     // the folder or key file has the wrong owner, mode or type
  key_io,         // the folder or key file could not be created, read or written
  random_failed,
  crypto_failed,  // the cipher itself failed
  invalid_data,   // unprotect: not our format, tampered, another key or other entropy
};

struct ProtectError {
  ProtectErrc code = ProtectErrc::crypto_failed;
  std::string message;  // never holds key or data bytes
};

// The user's key folder: `velmora-protect` under $XDG_CONFIG_HOME (else
// ~/.config); nothing when neither can be formed.
std::optional<std::filesystem::path> default_protect_key_dir();

// Removes the temporary files that a key creation killed half-way leaves in
// the key folder (the default one when none is given); answers how many.
// Run at start-up, with the profile's own temporary files.
std::size_t remove_key_temp_files(const std::optional<std::filesystem::path>& key_dir = std::nullopt);

// `key_dir` replaces the default folder (tests; a folder of the user's own).
// When a key of the wrong size was kept aside for a new one, `kept_bad_key`
// gets the name it is kept under (what was sealed with it is lost).
std::expected<std::string, ProtectError> protect_data(std::string_view plain, std::string_view entropy,
                                                      const std::optional<std::filesystem::path>& key_dir = std::nullopt,
                                                      std::string* kept_bad_key = nullptr);
std::expected<std::string, ProtectError> unprotect_data(std::string_view sealed, std::string_view entropy,
                                                        const std::optional<std::filesystem::path>& key_dir = std::nullopt);

}  // namespace velmora::platform
