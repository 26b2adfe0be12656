#include "native/migration/profile_import.hpp"

#include <array>
#include <cerrno>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "platform/files.hpp"
#include "native/lines/lines.hpp"
#include "platform/random.hpp"
#include "base/sqlite/sqlite.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "native/obs/obs_settings.hpp"
#include "native/relay/live_tools.hpp"
#include "native/store/avatars.hpp"
#include "native/store/file_helpers.hpp"
#include "native/store/sounds.hpp"
#include "native/store/user_data.hpp"
#include "platform/file_ops.hpp"
#include "platform/folders.hpp"

namespace velmora::migration {

namespace fs = std::filesystem;

namespace {

using Result = std::expected<void, ImportError>;

constexpr std::string_view kDocumentName = "canonical-user-data.json";
constexpr std::string_view kArchiveName = "canonical-user-archive.json";
constexpr std::string_view kLiveToolsName = "live-tools.json";
constexpr std::string_view kObsControlName = "obs-control.json";
constexpr std::string_view kArchiveKey = "velq-archive";

ImportError io_error(const fs::path& path, std::error_code ec) {
  return {path_to_utf8(path) + ": " + error_text(ec), false};
}

std::unexpected<ImportError> fail(const fs::path& path, std::error_code ec) { return std::unexpected(io_error(path, ec)); }

std::unexpected<ImportError> fail(const FileError& error) { return fail(error.path, error.code); }

Result lift(std::expected<void, FileError> done) {
  if (!done) return fail(done.error());
  return {};
}

// Anything at the path, a dangling link included, counts as existing.
std::expected<bool, ImportError> entry_exists(const fs::path& path) {
  auto present = velmora::entry_exists(path);
  if (!present) return fail(present.error());
  return *present;
}

bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// A folder of the old root itself, never a link to one elsewhere.
bool is_own_folder(const fs::path& path) {
  auto st = platform::entry_status(path, false);
  return st && st->kind == platform::EntryKind::folder;
}

// Anything in the old root may have been put there by another local
// program: a name is read only when it is a regular file itself (no link is
// followed, a FIFO never holds the import up) and holds no more than the
// reader of that file accepts.
struct OpenedSource {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// Nothing when the name is missing, a link or not a regular file.
std::expected<std::optional<OpenedSource>, ImportError> open_source(const fs::path& path) {
  auto fd = platform::open_no_follow(path);
  if (!fd) {
    // ELOOP: the name is a link (open refuses to follow it).
    if (fd.error() == std::errc::no_such_file_or_directory ||
        fd.error() == std::errc::too_many_symbolic_link_levels) {
      return std::nullopt;
    }
    return fail(path, fd.error());
  }
  auto st = platform::entry_status(fd->get());
  if (!st) return fail(path, st.error());
  if (st->kind != platform::EntryKind::regular) return std::nullopt;
  return OpenedSource{std::move(*fd), st->size};
}

// The whole file, when it holds at most `max_bytes` (file_too_large past them).
std::expected<std::string, std::error_code> read_source(OpenedSource& source, std::size_t max_bytes) {
  if (source.size > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  std::string out;
  out.resize(static_cast<std::size_t>(source.size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      // The file grew since it was looked at.
      if (out.size() > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
      out.resize(std::min(out.size() * 2, max_bytes + 1));
    }
    auto n = platform::read_some(source.fd.get(), out.data() + got, out.size() - got);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  if (got > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  out.resize(got);
  return out;
}

// A source that cannot be used is moved out of its place in the old root
// (said on standard error in one line, with `why` when given), so later
// starts neither read it again nor fail on it again. False when it could not
// be moved.
bool keep_failed_source(const fs::path& path, std::string_view why = {}) {
  const fs::path name = path.filename();
  const std::string aside =
      path_to_utf8(name.stem()) + ".damaged-" + std::to_string(now_ms() / 1000) + path_to_utf8(name.extension());
  std::string what = std::string(kImportLinePrefix) + path_to_utf8(path);
  if (!why.empty()) what += " (" + std::string(why) + ")";
  return lines::keep_damaged_file(path, aside, KeepAside::move, what).has_value();
}

Result create_folders(const fs::path& folder) { return lift(create_folders_synced(folder)); }

void remove_quietly(const fs::path& path) { (void)platform::remove_file(path); }

std::expected<fs::path, ImportError> temporary_path(const fs::path& destination) {
  auto hex = velmora::random_hex(8);
  if (!hex) return fail(destination, hex.error());
  return atomic_temp_path(destination, *hex);
}

Result link_new_file(const fs::path& temp, const fs::path& destination) {
  return lift(velmora::link_new_file(temp, destination));
}

// Imported files are the user's settings, sounds and overlay links.
Result place_new_file(const fs::path& destination, const std::function<std::error_code(int fd)>& fill) {
  return lift(velmora::place_new_file(destination, fill, 0600));
}

Result write_new_file(const fs::path& destination, std::string_view bytes) {
  return place_new_file(destination, [bytes](int fd) { return write_all(fd, bytes); });
}

// The source's bytes under the destination's name, when the source is a
// regular file of at most `max_bytes` and the destination does not exist. A
// larger file is said and left out: its reader would refuse it.
Result copy_if_missing(const fs::path& source, const fs::path& destination, std::size_t max_bytes) {
  auto opened = open_source(source);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return {};
  auto present = entry_exists(destination);
  if (!present) return std::unexpected(present.error());
  if (*present) return {};
  auto bytes = read_source(**opened, max_bytes);
  if (!bytes && bytes.error() == std::errc::file_too_large) {
    lines::report_line(std::string(kImportLinePrefix) + path_to_utf8(source) + " jest większy niż " +
                lines::polish_count(max_bytes, "bajt", "bajty", "bajtów") + "; nie zaimportowano go");
    return {};
  }
  if (!bytes) return fail(source, bytes.error());
  return write_new_file(destination, *bytes);
}

// An old settings file that cannot be read as JSON (or is larger than the
// settings reader accepts) is said once, kept aside and left out; the rest
// of the import goes on.
Result import_obs_settings(const fs::path& root, const fs::path& dir) {
  const fs::path source = root / kObsControlName;
  const fs::path destination = dir / kObsControlName;
  auto opened = open_source(source);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return {};
  auto present = entry_exists(destination);
  if (!present) return std::unexpected(present.error());
  if (*present) return {};
  auto text = read_source(**opened, obs::kObsSettingsFileMaxBytes);
  if (!text && text.error() != std::errc::file_too_large) return fail(source, text.error());
  opened->reset();
  std::expected<Json, JsonError> parsed =
      text ? parse_json_bounded(*text)
           : std::unexpected(JsonError{"większy niż " + lines::polish_count(obs::kObsSettingsFileMaxBytes, "bajt", "bajty", "bajtów")});
  if (!parsed) {
    (void)keep_failed_source(source, parsed.error().message);
    return {};
  }
  const Json& old = *parsed;
  if (!old.is_object()) return {};
  const auto port = old.find("port");
  const auto schema = old.find("schema");
  if (port == old.end() || !port->is_number_integer() || schema == old.end() || !schema->is_number_integer()) {
    return {};
  }
  if (port->get<std::int64_t>() < 1 || port->get<std::int64_t>() > 65535 || schema->get<std::int64_t>() != 1) {
    return {};
  }
  const auto password = old.find("encryptedPassword");
  const bool has_password =
      password != old.end() && password->is_string() && !password->get_ref<const std::string&>().empty();
  const auto auto_connect = old.find("autoConnect");
  const bool connect = auto_connect != old.end() && auto_connect->is_boolean() && auto_connect->get<bool>();
  Json settings = Json::object();
  settings["autoConnect"] = connect && !has_password;
  // A protected password is bound to the old installation; it is never carried over.
  settings["encryptedPassword"] = "";
  settings["port"] = *port;
  settings["schema"] = 1;
  return write_new_file(destination, dump_json(settings));
}

ImportError sqlite_error(const fs::path& path, const SqliteError& error) {
  return {path_to_utf8(path) + ": SQLite: " + error.message, false};
}

std::expected<SqliteDb, ImportError> open_db(const fs::path& path, bool read_only,
                                             std::chrono::milliseconds busy_timeout) {
  auto db = SqliteDb::open(
      path, {.create = false, .read_only = read_only, .uri = false, .no_follow = true, .busy_timeout = busy_timeout});
  if (!db) return std::unexpected(sqlite_error(path, db.error()));
  return std::move(*db);
}

// Runs a constant statement with text parameters and answers whether it gave a row.
std::expected<bool, ImportError> query_has_row(SqliteDb& db, const fs::path& path, SqlText sql,
                                               std::initializer_list<std::string_view> params) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(sqlite_error(path, stmt.error()));
  int index = 1;
  for (std::string_view p : params) {
    if (auto bound = stmt->bind_text(index++, p); !bound) return std::unexpected(sqlite_error(path, bound.error()));
  }
  auto row = stmt->step();
  if (!row) return std::unexpected(sqlite_error(path, row.error()));
  return *row;
}

// Whether the overlay database holds an account row or a stored sound.
std::expected<bool, ImportError> holds_user_rows(const fs::path& path, std::chrono::milliseconds busy_timeout) {
  auto db = open_db(path, false, busy_timeout);
  if (!db) return std::unexpected(db.error());
  struct Table {
    std::string_view name;
    SqlText any_row;
  };
  static constexpr Table kTables[] = {{"obs_overlays", "SELECT 1 FROM obs_overlays LIMIT 1"},
                                      {"obs_media", "SELECT 1 FROM obs_media LIMIT 1"}};
  for (const Table& table : kTables) {
    auto present =
        query_has_row(*db, path, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1", {table.name});
    if (!present) return std::unexpected(present.error());
    if (!*present) continue;
    auto rows = query_has_row(*db, path, table.any_row, {});
    if (!rows) return std::unexpected(rows.error());
    if (*rows) return true;
  }
  // Closing the last connection checkpoints and removes its write-ahead log.
  *db = SqliteDb();
  return false;
}

// Puts the copy in place of an empty overlay database. Its side files go
// first: a log left beside the new file would be replayed into it.
Result replace_empty_database(const fs::path& temp, const fs::path& destination) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    fs::path side = destination;
    side += suffix;
    if (auto ec = platform::remove_file(side); ec && ec != std::errc::no_such_file_or_directory) {
      remove_quietly(temp);
      return fail(side, ec);
    }
  }
  if (auto ec = platform::rename_replacing(temp, destination)) {
    remove_quietly(temp);
    return fail(destination, ec);
  }
  if (auto ec = sync_directory(destination.parent_path())) return fail(destination.parent_path(), ec);
  return {};
}

Result import_overlay_database(const fs::path& root, const fs::path& dir, bool retrying,
                               std::chrono::milliseconds busy_timeout) {
  const fs::path source = root / "obs" / "overlays.sqlite";
  const fs::path destination = dir / "obs" / "overlays.sqlite";
  if (!is_own_folder(source.parent_path())) return {};
  if (auto st = platform::entry_status(source, false); !st || st->kind != platform::EntryKind::regular) return {};
  auto present = entry_exists(destination);
  if (!present) return std::unexpected(present.error());
  if (*present) {
    if (!retrying) return {};
    auto rows = holds_user_rows(destination, busy_timeout);
    if (!rows) return std::unexpected(rows.error());
    if (*rows) return {};
  }
  if (auto made = create_folders(destination.parent_path()); !made) return made;
  auto temp = temporary_path(destination);
  if (!temp) return std::unexpected(temp.error());

  {
    auto db = open_db(source, true, busy_timeout);
    if (!db) {
      remove_quietly(*temp);
      return std::unexpected(db.error());
    }
    std::expected<void, SqliteError> copied;
    {
      auto stmt = db->prepare("VACUUM INTO ?1");
      if (!stmt) {
        copied = std::unexpected(stmt.error());
      } else if (auto bound = stmt->bind_text(1, temp->string()); !bound) {
        copied = std::unexpected(bound.error());
      } else {
        copied = stmt->run();
      }
    }
    if (!copied) {
      ImportError error = sqlite_error(source, copied.error());
      *db = SqliteDb();
      remove_quietly(*temp);
      return std::unexpected(std::move(error));
    }
  }
  if (auto ec = fsync_path(*temp)) {
    remove_quietly(*temp);
    return fail(*temp, ec);
  }
  if (*present) return replace_empty_database(*temp, destination);
  return link_new_file(*temp, destination);
}

Result import_hashed_folder(const fs::path& root, const fs::path& dir, std::string_view folder,
                            std::string_view ext, std::size_t max_bytes) {
  const fs::path source = root / folder;
  if (!is_own_folder(source)) return {};
  const fs::path destination = dir / folder;
  if (auto made = create_folders(destination); !made) return made;
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return fail(source, ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    // Only regular files themselves: links and folders are skipped.
    const auto status = entry.symlink_status(ec);
    if (ec) return fail(entry.path(), ec);
    if (!fs::is_regular_file(status)) continue;
    const std::string name = path_to_utf8(entry.path().filename());
    if (!is_valid_utf8(name) || !store::is_hashed_file_name(name, ext)) continue;
    auto copied = copy_if_missing(entry.path(), destination / entry.path().filename(), max_bytes);
    if (!copied) return copied;
  }
  if (ec) return fail(source, ec);
  return {};
}

// The old document was refused: nothing more is imported.
struct Refused {
  ImportError error;
  fs::path source;  // the refused file, kept aside so later starts pass it by
};
using RootResult = std::expected<void, std::variant<ImportError, Refused>>;

std::unexpected<std::variant<ImportError, Refused>> refuse(const fs::path& source, std::string message) {
  return std::unexpected(std::variant<ImportError, Refused>(Refused{ImportError{std::move(message), true}, source}));
}

RootResult lift_root(Result r) {
  if (!r) return std::unexpected(std::variant<ImportError, Refused>(std::move(r.error())));
  return {};
}

// Steps 5 on: the old document is read and everything is placed, the new
// document last.
RootResult import_from_root(const fs::path& root, const fs::path& dir, bool retrying, const ImportOptions& options) {
  const fs::path old_document = root / kDocumentName;
  auto opened = open_source(old_document);
  if (!opened) return lift_root(std::unexpected(opened.error()));
  if (!*opened) return {};  // gone, or a link, since the root was chosen
  if ((*opened)->size > kLegacyDocumentMaxBytes) return refuse(old_document, std::string(kProfileTooLargeText));
  auto text = read_source(**opened, kLegacyDocumentMaxBytes);
  opened->reset();
  if (!text) {
    if (text.error() == std::errc::file_too_large) return refuse(old_document, std::string(kProfileTooLargeText));
    return lift_root(fail(old_document, text.error()));
  }
  auto parsed = parse_json_bounded(*text);
  if (!parsed) return refuse(old_document, path_to_utf8(old_document) + ": " + parsed.error().message);
  text->clear();
  Json document = std::move(*parsed);
  if (!document.is_object() || !document.contains("values") || !document["values"].is_object()) {
    return refuse(old_document, std::string(kInvalidProfileText));
  }
  Json& values = document["values"];
  std::optional<std::string> archive;
  if (auto it = values.find(std::string(kArchiveKey)); it != values.end()) {
    if (it->is_string()) archive = it->get<std::string>();
    values.erase(it);
  }
  retain_legacy_values(values);

  auto steps = [&]() -> Result {
    if (auto made = create_folders(dir); !made) return made;
    if (auto r = copy_if_missing(root / kArchiveName, dir / kArchiveName, store::kUserDataMaxBytes); !r) return r;
    if (archive) {
      if (auto r = write_new_file(dir / kArchiveName, *archive); !r) return r;
    }
    if (auto r = copy_if_missing(root / kLiveToolsName, dir / kLiveToolsName, relay::kLiveToolsFileMaxBytes); !r) {
      return r;
    }
    if (auto r = import_obs_settings(root, dir); !r) return r;
    if (auto r = import_hashed_folder(root, dir, "custom-sounds", "sound", store::kSoundFileMaxBytes); !r) return r;
    if (auto r = import_hashed_folder(root, dir, "creator-avatars", "avatar", store::kAvatarMaxBytes); !r) return r;
    if (auto r = import_overlay_database(root, dir, retrying, options.busy_timeout); !r) return r;
    return write_new_file(dir / kDocumentName, dump_json(document));
  };
  return lift_root(steps());
}

void leave_retry_marker(const fs::path& dir, const ImportError& error) {
  if (!create_folders(dir)) return;
  // The import's own error is what gets reported; a marker that cannot be
  // written only loses the retry after a later document.
  (void)write_file_atomic_sync(dir / kImportRetryMarkerName, error.message + "\n");
}

Result remove_retry_marker(const fs::path& dir) {
  const fs::path marker = dir / kImportRetryMarkerName;
  if (auto ec = platform::remove_file(marker)) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return fail(marker, ec);
  }
  if (auto ec = sync_directory(dir)) return fail(dir, ec);
  return {};
}

}  // namespace

fs::path choose_legacy_root(const fs::path& app_data) {
  const fs::path studio = app_data / kStudioRootName;
  if (is_plain_file(studio / kDocumentName) || is_folder(studio / "Partitions" / "velmora-tt-studio")) return studio;
  return app_data / kPlainRootName;
}

void retain_legacy_values(Json& values) {
  if (!values.is_object()) return;
  for (auto it = values.begin(); it != values.end();) {
    const bool keep = it.key().starts_with("velq-") && it.key() != "velq-offline-user" && it->is_string();
    it = keep ? std::next(it) : values.erase(it);
  }
}

std::expected<void, ImportError> import_legacy_profile(const fs::path& profile_dir, const ImportOptions& options) {
  const auto app_data = platform::legacy_app_data_dir();
  if (!app_data) return {};

  auto marker = entry_exists(profile_dir / kImportRetryMarkerName);
  if (!marker) return std::unexpected(marker.error());
  auto document = entry_exists(profile_dir / kDocumentName);
  if (!document) return std::unexpected(document.error());
  if (*document && !*marker) return {};

  const fs::path root = choose_legacy_root(*app_data);
  // Nothing to import yet; a later start looks again.
  if (!is_plain_file(root / kDocumentName)) return {};

  RootResult imported;
  try {
    imported = import_from_root(root, profile_dir, *marker, options);
  } catch (const std::exception& e) {
    imported = std::unexpected(std::variant<ImportError, Refused>(ImportError{e.what(), false}));
  }
  if (!imported) {
    if (auto* refused = std::get_if<Refused>(&imported.error())) {
      // A refused document is over for good once it is out of the way: the
      // next start finds nothing to import and says nothing more.
      if (keep_failed_source(refused->source)) {
        if (auto removed = remove_retry_marker(profile_dir); !removed) return removed;
      } else {
        leave_retry_marker(profile_dir, refused->error);
      }
      return std::unexpected(std::move(refused->error));
    }
    ImportError& error = std::get<ImportError>(imported.error());
    leave_retry_marker(profile_dir, error);
    return std::unexpected(std::move(error));
  }
  return remove_retry_marker(profile_dir);
}

}  // namespace velmora::migration
