// The one-time import of the older edition's profile (under APPDATA) into the
// new profile folder.
//
// Everything is create-only: each file goes to a temporary name beside its
// destination, is flushed, and is hard-linked into place, so an existing file
// is never replaced. canonical-user-data.json is written last; its presence
// marks the import as done.
//
// Nothing in the old root is trusted: a file is read only when it is a
// regular file itself (links are never followed) and no larger than the
// reader of that file accepts; folders and the overlay database are used
// only when they are not links either. An old document that cannot be used
// (too large, not JSON, nested too deep, no values) or an old OBS settings
// file that cannot be read is said once and moved aside in the old root
// (under "<name>.damaged-<seconds>"), so no later start reads it again; the
// document ends the import, the settings file is only left out.
//
// A failed import also leaves the retry marker (kImportRetryMarkerName) in
// the new profile folder. While it exists, every start imports again even
// when the new document exists (the web client may have written one since):
// files already in place are kept, and an overlay database that holds no
// user rows (the empty one a start creates) is replaced by the old one. A
// completed import removes the marker.
//
// Blocking; runs alone before any service of the new profile exists.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace velmora::migration {

inline constexpr std::string_view kImportRetryMarkerName = "legacy-import-retry";
inline constexpr std::string_view kStudioRootName = "Velmora TT Studio";
inline constexpr std::string_view kPlainRootName = "Velmora TT";
// Bound of the old document (2^26 bytes is allowed).
inline constexpr std::uintmax_t kLegacyDocumentMaxBytes = 67'108'864;
inline constexpr std::string_view kProfileTooLargeText = "Profil jest za duży.";
inline constexpr std::string_view kInvalidProfileText = "Nieprawidłowy profil.";
// Every line the import says begins so.
inline constexpr std::string_view kImportLinePrefix = "Import profilu Velmora TT: ";

struct ImportError {
  std::string message;        // printed after "Import profilu Velmora TT: "
  bool invalid_data = false;  // the old profile itself is unusable
};

struct ImportOptions {
  // How long the copy of the old overlay database waits for its lock.
  std::chrono::milliseconds busy_timeout{2000};
};

// Imports from the root under the APPDATA folder into `profile_dir`.
// Success also when there is nothing to import; otherwise the first error.
std::expected<void, ImportError> import_legacy_profile(const std::filesystem::path& profile_dir,
                                                       const ImportOptions& options = {});

// The old root under `app_data`: the Studio root when it holds
// canonical-user-data.json or Partitions/velmora-tt-studio, else the plain one.
std::filesystem::path choose_legacy_root(const std::filesystem::path& app_data);

// Keeps the entries whose key begins with "velq-", whose value is a string,
// and whose key is not "velq-offline-user".
void retain_legacy_values(Json& values);

}  // namespace velmora::migration
