// The web client's stored document: every "velq-" setting of the web client
// as one JSON file in the profile folder, read and replaced whole.
//
// canonical-user-data.json      {"schema":2,"updatedAt":ms,"values":{key:text}}
// canonical-user-archive.json   the older edition's archive text, written once
// canonical-user-data-backups/  the 10 newest earlier documents, byte for byte
// (all of them private to the user: files 0600, the folder 0700)
//
// Every access holds the store's user_data_lock; the file work runs on the
// blocking pool. Nothing of the document is kept in memory between commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "native/store/store.hpp"

namespace velmora::store {

inline constexpr std::string_view kUserDataFileName = "canonical-user-data.json";
inline constexpr std::string_view kUserArchiveFileName = "canonical-user-archive.json";
inline constexpr std::string_view kUserBackupsFolderName = "canonical-user-data-backups";
inline constexpr std::string_view kUserBackupPrefix = "canonical-user-data-";
inline constexpr std::string_view kUserBackupSuffix = ".json";
inline constexpr std::string_view kUserArchiveKey = "velq-archive";
inline constexpr std::size_t kUserBackupsKept = 10;
// Bound of the document text and of the archive text (2^26 bytes is allowed).
inline constexpr std::size_t kUserDataMaxBytes = 67'108'864;

// The document and everything beside it are the user's own: files 0600 and
// the backups folder 0700. Narrows what an earlier run or edition left wider.
// Blocking; run at start.
void make_user_data_private(const std::filesystem::path& profile_dir);

// Stored values: name -> text, ordered by name.
using StoredValues = std::map<std::string, std::string>;

// The members of an object whose name begins with "velq-", is not
// "velq-archive", and whose value is a string. Anything else yields nothing.
StoredValues stored_values_filter(const Json& value);

// The whole stored document parsed, or null when it is missing, cannot be
// read or is not JSON. Blocking.
Json read_user_data(const std::filesystem::path& profile_dir);

// The loadUserData reply for a stored value (null for no document):
// {"schema":2,"updatedAt":stored stamp or 0,"values":filtered values}.
Json user_data_reply(const Json& stored);

// loadUserData: never fails; a missing or damaged document answers
// {"schema":2,"updatedAt":0,"values":{}}.
boost::asio::awaitable<Json> load_user_data(Store& store);

// saveUserData: true when the document holds `values` afterwards (or the
// save had nothing to do), false on any failure. The stored document is
// always either the old or the new one, whole.
boost::asio::awaitable<bool> save_user_data(Store& store, const Json& values);

}  // namespace velmora::store
