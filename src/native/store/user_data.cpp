#include "native/store/user_data.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <system_error>

#include "base/async/runtime.hpp"
#include "base/files.hpp"
#include "native/store/file_helpers.hpp"
#include "platform/random.hpp"

namespace velmora::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStoredKeyPrefix = "velq-";
// The document, its archive, copies and backups hold the user's settings.
constexpr unsigned kPrivateFileMode = 0600;

// Narrows a regular file (never a link) readable by others to 0600.
void narrow_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    ::chmod(path.c_str(), kPrivateFileMode);
  }
}

void report(const std::string& line) {
  // One write per line so concurrent reports do not interleave.
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// What the profile folder holds under the document's name.
struct StoredDocument {
  bool present = false;            // its metadata could be read
  std::error_code metadata_error;  // a metadata failure other than "not found"
  std::optional<std::string> bytes;
  Json value;  // null when absent, unreadable or not JSON

  // A document that exists but holds no readable set of values. Replacing it
  // as if it were a fresh install would lose whatever it held.
  bool damaged() const {
    if (!present) return false;
    if (!value.is_object()) return true;
    const auto values = value.find("values");
    return values == value.end() || !values->is_object();
  }
};

StoredDocument read_stored_document(const fs::path& path) {
  StoredDocument doc;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    doc.present = true;
  } else if (errno != ENOENT) {
    doc.metadata_error = std::error_code(errno, std::generic_category());
  }
  auto bytes = read_file_limited(path, std::numeric_limits<std::size_t>::max());
  if (bytes) {
    Json parsed = Json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded()) doc.value = std::move(parsed);
    doc.bytes = std::move(*bytes);
  }
  return doc;
}

// Keeps a damaged document under a new name in the profile folder, so the
// save that replaces it cannot lose it. A hard link needs no read access;
// where links are refused, the bytes that could be read are written instead.
bool keep_damaged_copy(const fs::path& dir, const StoredDocument& doc, std::uint64_t stamp) {
  const fs::path source = dir / kUserDataFileName;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string name = "canonical-user-data.damaged-" + std::to_string(stamp);
    if (attempt > 0) {
      auto hex = platform::random_hex(4);
      if (!hex) return false;
      name += "-" + *hex;
    }
    name += ".json";
    const fs::path target = dir / name;
    bool kept = false;
    if (::link(source.c_str(), target.c_str()) == 0) {
      (void)sync_directory(dir);
      kept = true;
    } else if (errno == EEXIST) {
      continue;
    } else if (doc.bytes && write_file_atomic_sync(target, *doc.bytes, kPrivateFileMode)) {
      kept = true;
    }
    if (!kept) {
      report("User data: the stored document could not be read and no copy of it could be kept; it is left as it is");
      return false;
    }
    report("User data: the stored document could not be read; it was kept as " + target.string() +
           " before being replaced");
    return true;
  }
  return false;
}

// Copies the current document into the backups folder and keeps the newest.
bool back_up_document(const fs::path& dir, const StoredDocument& doc, const WallClock& clock) {
  const fs::path folder = dir / kUserBackupsFolderName;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    report("User data: cannot create the backups folder: " + ec.message());
    return false;
  }
  ::chmod(folder.c_str(), 0700);
  const fs::path backup =
      folder / (std::string(kUserBackupPrefix) + std::to_string(clock()) + std::string(kUserBackupSuffix));
  if (doc.bytes) {
    // The bytes read under the lock are the current document; writing them
    // through a temporary file means a crash never leaves a partial backup.
    if (auto written = write_file_atomic_sync(backup, *doc.bytes, kPrivateFileMode); !written) ec = written.error();
  } else {
    fs::copy_file(dir / kUserDataFileName, backup, fs::copy_options::overwrite_existing, ec);
  }
  if (ec) {
    report("User data: cannot copy the document into the backups: " + ec.message());
    return false;
  }
  prune_files_sync(folder, kUserBackupPrefix, kUserBackupSuffix, kUserBackupsKept);
  return true;
}

// Everything a save does under the lock, in order. Blocking.
bool save_locked(const fs::path& dir, StoredValues new_values, const WallClock& clock) {
  const fs::path document_path = dir / kUserDataFileName;
  const StoredDocument doc = read_stored_document(document_path);
  if (doc.metadata_error) {
    // The document cannot even be looked at: it may exist, so it is not replaced.
    report("User data: cannot look up the stored document: " + doc.metadata_error.message());
    return false;
  }

  const Json* stored_values = nullptr;
  if (doc.value.is_object()) {
    if (auto it = doc.value.find("values"); it != doc.value.end()) stored_values = &*it;
  }
  std::optional<std::string> archive;
  if (stored_values != nullptr && stored_values->is_object()) {
    auto it = stored_values->find(std::string(kUserArchiveKey));
    if (it != stored_values->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      archive = it->get<std::string>();
    }
  }

  if (!archive) {
    const StoredValues old_values = stored_values ? stored_values_filter(*stored_values) : StoredValues{};
    if (old_values == new_values) return true;
  }

  Json document = Json::object();
  document["schema"] = 2;
  document["updatedAt"] = clock();
  Json& values = document["values"] = Json::object();
  for (auto& [name, text] : new_values) values.emplace(name, std::move(text));
  const std::string text = dump_json(document);
  if (text.size() > kUserDataMaxBytes || (archive && archive->size() > kUserDataMaxBytes)) return false;

  if (archive) {
    const fs::path archive_path = dir / kUserArchiveFileName;
    struct stat st {};
    if (::stat(archive_path.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        // Only a file known to be absent is written; anything else keeps the
        // archive text in the stored document for a later save.
        report("User data: cannot look up the archive file: " + std::error_code(errno, std::generic_category()).message());
        return false;
      }
      if (auto written = write_file_atomic_sync(archive_path, *archive, kPrivateFileMode); !written) {
        report("User data: cannot write the archive file: " + written.error().message());
        return false;
      }
    }
  }

  if (doc.present && !back_up_document(dir, doc, clock)) return false;
  if (doc.damaged() && !keep_damaged_copy(dir, doc, clock())) return false;

  if (auto written = write_file_atomic_sync(document_path, text, kPrivateFileMode); !written) {
    report("User data: cannot write the document: " + written.error().message());
    return false;
  }
  return true;
}

}  // namespace

void make_user_data_private(const fs::path& profile_dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(profile_dir, ec)) {
    if (entry.path().filename().string().starts_with("canonical-user-")) narrow_file(entry.path());
  }
  const fs::path backups = profile_dir / kUserBackupsFolderName;
  struct stat st {};
  if (::lstat(backups.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  ::chmod(backups.c_str(), 0700);
  for (const auto& entry : fs::directory_iterator(backups, ec)) narrow_file(entry.path());
}

StoredValues stored_values_filter(const Json& value) {
  StoredValues out;
  if (!value.is_object()) return out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& name = it.key();
    if (!name.starts_with(kStoredKeyPrefix) || name == kUserArchiveKey || !it->is_string()) continue;
    out.emplace(name, it->get_ref<const std::string&>());
  }
  return out;
}

Json read_user_data(const fs::path& profile_dir) { return read_stored_document(profile_dir / kUserDataFileName).value; }

Json user_data_reply(const Json& stored) {
  std::uint64_t updated_at = 0;
  Json values = Json::object();
  if (stored.is_object()) {
    if (auto it = stored.find("updatedAt"); it != stored.end()) {
      if (it->is_number_unsigned()) {
        updated_at = it->get<std::uint64_t>();
      } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        updated_at = static_cast<std::uint64_t>(it->get<std::int64_t>());
      }
    }
    if (auto it = stored.find("values"); it != stored.end()) {
      for (auto& [name, text] : stored_values_filter(*it)) values.emplace(name, std::move(text));
    }
  }
  Json reply = Json::object();
  reply["schema"] = 2;
  reply["updatedAt"] = updated_at;
  reply["values"] = std::move(values);
  return reply;
}

boost::asio::awaitable<Json> load_user_data(Store& store) {
  auto guard = co_await store.user_data_lock.lock();
  auto job = [dir = store.profile_dir()] {
    try {
      return user_data_reply(read_user_data(dir));
    } catch (const std::exception& e) {
      report(std::string("User data: cannot load the document: ") + e.what());
      return user_data_reply(Json());
    }
  };
  Json reply = co_await on_blocking_pool(std::move(job));
  co_return reply;
}

boost::asio::awaitable<bool> save_user_data(Store& store, const Json& values) {
  if (!values.is_object()) co_return false;
  StoredValues new_values;
  try {
    new_values = stored_values_filter(values);
  } catch (const std::bad_alloc&) {
    co_return false;
  }
  // Only the archive key and no values: nothing to store, and never a reason
  // to empty the document.
  if (new_values.empty() && values.find(std::string(kUserArchiveKey)) != values.end()) co_return true;

  auto guard = co_await store.user_data_lock.lock();
  auto job = [dir = store.profile_dir(), clock = store.clock, new_values = std::move(new_values)]() mutable {
    try {
      return save_locked(dir, std::move(new_values), clock);
    } catch (const std::exception& e) {
      report(std::string("User data: the save failed: ") + e.what());
      return false;
    }
  };
  const bool saved = co_await on_blocking_pool(std::move(job));
  co_return saved;
}

}  // namespace velmora::store
