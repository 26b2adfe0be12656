#include "native/store/user_data.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/async/runtime.hpp"
#include "platform/files.hpp"
#include "native/lines/lines.hpp"
#include "platform/random.hpp"
#include "base/text.hpp"
#include "native/store/file_helpers.hpp"
#include "platform/file_ops.hpp"

namespace velmora::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStoredKeyPrefix = "velq-";
// The document, its archive, copies and backups hold the user's settings.
constexpr unsigned kPrivateFileMode = 0600;

// Narrows a regular file (never a link) readable by others to 0600.
void narrow_file(const fs::path& path) {
  platform::narrow_private_file(path, kPrivateFileMode);
}

void report(const std::string& line) { lines::report_line(line); }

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
  if (const auto found = platform::entry_status(path, true)) {
    doc.present = true;
  } else if (found.error() != std::errc::no_such_file_or_directory) {
    doc.metadata_error = found.error();
  }
  auto bytes = read_file_limited(path, std::numeric_limits<std::size_t>::max());
  if (bytes) {
    if (auto parsed = parse_json_bounded(*bytes)) doc.value = std::move(*parsed);
    doc.bytes = std::move(*bytes);
  }
  return doc;
}

// Keeps a damaged document under a name of its own in the profile folder, so
// nothing that replaces it can lose it. A hard link needs no read access;
// where links are refused, the bytes that could be read are written instead.
bool keep_damaged_copy(const fs::path& dir, const StoredDocument& doc, std::uint64_t stamp) {
  const std::string name = "canonical-user-data.damaged-" + std::to_string(stamp) + ".json";
  std::optional<std::string_view> bytes;
  if (doc.bytes) bytes = *doc.bytes;
  const fs::path path = dir / kUserDataFileName;
  return lines::keep_damaged_file(path, name, KeepAside::copy, "dane aplikacji: zapisany dokument " + path_to_utf8(path),
                                  bytes)
      .has_value();
}

// Copies the current document into the backups folder and answers the
// backup's path; pruning waits until the new document is in place.
std::optional<fs::path> back_up_document(const fs::path& dir, const StoredDocument& doc, const WallClock& clock,
                                         bool& replaced_one) {
  const fs::path folder = dir / kUserBackupsFolderName;
  if (auto made = create_folders_synced(folder, 0700); !made) {
    report("dane aplikacji: nie można utworzyć folderu kopii zapasowych " +
           lines::file_failure_text(made.error().path, made.error().code));
    return std::nullopt;
  }
  (void)platform::set_mode(folder, 0700);
  const fs::path backup =
      folder / (std::string(kUserBackupPrefix) + std::to_string(clock()) + std::string(kUserBackupSuffix));
  replaced_one = platform::entry_status(backup, false).has_value();
  // Through a temporary file, so a crash never leaves a partial backup; the
  // bytes read under the lock are the current document. The line names the
  // file at fault: the backup, or a document that could not be read.
  std::optional<FileError> failed;
  if (doc.bytes) {
    if (auto written = write_file_atomic_sync(backup, *doc.bytes, kPrivateFileMode); !written) {
      failed = FileError{backup, written.error()};
    }
  } else if (auto copied = copy_file_durably(dir / kUserDataFileName, backup, kPrivateFileMode); !copied) {
    failed = copied.error();
  }
  if (failed) {
    report("dane aplikacji: nie można skopiować dokumentu do kopii zapasowych: " +
           lines::file_failure_text(failed->path, failed->code));
    return std::nullopt;
  }
  return backup;
}

// The newest backup that reads as a whole document, by the stamp in its name.
std::optional<StoredDocument> newest_whole_backup(const fs::path& dir, fs::path& found) {
  const fs::path folder = dir / kUserBackupsFolderName;
  std::vector<std::pair<std::uint64_t, fs::path>> candidates;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = path_to_utf8(it->path().filename());
    if (!name.starts_with(kUserBackupPrefix) || !name.ends_with(kUserBackupSuffix)) continue;
    const std::string_view digits = std::string_view(name).substr(
        kUserBackupPrefix.size(), name.size() - kUserBackupPrefix.size() - kUserBackupSuffix.size());
    // Stamps of our own names are at most 19 digits.
    auto stamp = digits.size() <= 19 ? parse_decimal(digits) : std::nullopt;
    if (!stamp) continue;
    candidates.emplace_back(*stamp, it->path());
  }
  std::sort(candidates.begin(), candidates.end(), std::greater<>());
  for (auto& [stamp, path] : candidates) {
    StoredDocument doc = read_stored_document(path);
    if (doc.present && doc.bytes && !doc.damaged()) {
      found = path;
      return doc;
    }
  }
  return std::nullopt;
}

// What loadUserData answers. A damaged document is kept aside under a name
// of its own and replaced by the newest backup that reads whole (or by the
// empty document when there is none), so the web client never mistakes it
// for a fresh install and it is reported once. Blocking.
Json load_locked(const AsyncMutex::Guard& /*held: user_data_lock*/, const fs::path& dir, const WallClock& clock) {
  const fs::path document_path = dir / kUserDataFileName;
  const StoredDocument doc = read_stored_document(document_path);
  if (!doc.damaged()) return user_data_reply(doc.value);

  fs::path backup_path;
  std::optional<StoredDocument> backup = newest_whole_backup(dir, backup_path);
  const Json answer = backup ? backup->value : Json();
  // Not kept aside: left where it is for the next load to try again.
  if (!keep_damaged_copy(dir, doc, clock())) return user_data_reply(answer);

  Json empty = user_data_reply(Json());
  const std::string replacement = backup ? *backup->bytes : dump_json(empty);
  if (auto written = write_file_atomic_sync(document_path, replacement); !written) {
    report("dane aplikacji: nie można zastąpić uszkodzonego dokumentu " +
           lines::file_failure_text(document_path, written.error()));
  } else if (backup) {
    report("dane aplikacji: dokument odtworzono z kopii " + path_to_utf8(backup_path));
  } else {
    report("dane aplikacji: żadna kopia zapasowa nie jest cała; ustawienia zaczynają się od nowa");
  }
  return user_data_reply(answer);
}

// Everything a save does under the lock, in order. Blocking. A save that
// fails leaves the document and the backups as they were: the new text is
// written to its temporary file first, and the backups are pruned only once
// the new document is in place.
bool save_locked(const AsyncMutex::Guard& /*held: user_data_lock*/, const fs::path& dir, StoredValues new_values,
                 const WallClock& clock) {
  const fs::path document_path = dir / kUserDataFileName;
  const StoredDocument doc = read_stored_document(document_path);
  if (doc.metadata_error) {
    // The document cannot even be looked at: it may exist, so it is not replaced.
    report("dane aplikacji: nie można sprawdzić zapisanego dokumentu " +
           lines::file_failure_text(document_path, doc.metadata_error));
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
    if (const auto found = platform::entry_status(archive_path, true); !found) {
      if (found.error() != std::errc::no_such_file_or_directory) {
        // Only a file known to be absent is written; anything else keeps the
        // archive text in the stored document for a later save.
        report("dane aplikacji: nie można sprawdzić pliku archiwum " +
               lines::file_failure_text(archive_path, found.error()));
        return false;
      }
      if (auto written = write_file_atomic_sync(archive_path, *archive, kPrivateFileMode); !written) {
        report("dane aplikacji: nie można zapisać pliku archiwum " +
               lines::file_failure_text(archive_path, written.error()));
        return false;
      }
    }
  }

  auto temp = write_temp_file_sync(document_path, text, kPrivateFileMode);
  if (!temp) {
    report("dane aplikacji: nie można zapisać dokumentu " + lines::file_failure_text(document_path, temp.error()));
    return false;
  }
  std::optional<fs::path> backup;
  bool replaced_backup = false;
  if (doc.present) {
    backup = back_up_document(dir, doc, clock, replaced_backup);
    if (!backup) {
      (void)platform::remove_file(*temp);
      return false;
    }
  }
  if (doc.damaged() && !keep_damaged_copy(dir, doc, clock())) {
    (void)platform::remove_file(*temp);
    if (backup && !replaced_backup) (void)platform::remove_file(*backup);
    return false;
  }
  if (auto replaced = replace_with_temp_file_sync(*temp, document_path); !replaced) {
    report("dane aplikacji: nie można zapisać dokumentu " + lines::file_failure_text(document_path, replaced.error()));
    if (backup && !replaced_backup) (void)platform::remove_file(*backup);
    return false;
  }
  if (backup) prune_files_sync(dir / kUserBackupsFolderName, kUserBackupPrefix, kUserBackupSuffix, kUserBackupsKept);
  return true;
}

}  // namespace

void make_user_data_private(const fs::path& profile_dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(profile_dir, ec)) {
    if (path_to_utf8(entry.path().filename()).starts_with("canonical-user-")) narrow_file(entry.path());
  }
  const fs::path backups = profile_dir / kUserBackupsFolderName;
  const auto found = platform::entry_status(backups, false);
  if (!found || found->kind != platform::EntryKind::folder) return;
  (void)platform::set_mode(backups, 0700);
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
  auto job = [&guard, dir = store.profile_dir(), clock = store.clock] {
    try {
      return load_locked(guard, dir, clock);
    } catch (const std::exception& e) {
      report(std::string("dane aplikacji: nie można wczytać dokumentu: ") + e.what());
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
  auto job = [&guard, dir = store.profile_dir(), clock = store.clock, new_values = std::move(new_values)]() mutable {
    try {
      return save_locked(guard, dir, std::move(new_values), clock);
    } catch (const std::exception& e) {
      report(std::string("dane aplikacji: zapis się nie udał: ") + e.what());
      return false;
    }
  };
  const bool saved = co_await on_blocking_pool(std::move(job));
  co_return saved;
}

}  // namespace velmora::store
