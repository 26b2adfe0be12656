/*
 * Keeps the overlays' lasting data in one SQLite file: it opens and checks the file, moves a
 * damaged one aside, falls back to a read-only connection when the folder cannot be written, and
 * hands the connection out only through OverlayDb, which holds the database mutex until it is
 * destroyed. open_overlay_store creates the folder, narrows its modes and opens the file once;
 * each request then calls lock, tries current_row, falls back to read_overlay_row, and reports
 * every write through rows_changed, or through begin_state_write and remember_state for a state.
 * OverlayDatabase keeps a small most-recently-used cache of parsed rows, KnownLinks keeps the one
 * link and snapshot that public requests reuse, and RateWindows counts requests per key under its
 * own mutex.
 */
#include "native/overlay/overlay_service.hpp"

#include <sqlite3.h>
#include <stdio.h>

#include <algorithm>
#include <array>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "platform/files.hpp"
#include "native/lines/lines.hpp"
#include "platform/random.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "native/overlay/engine/config.hpp"
#include "platform/file_ops.hpp"

namespace velmora::overlay {

namespace fs = std::filesystem;

// Age from which a stored state reads as none: 86,400,000 ms is 24 hours, measured against the
// service clock in both read_overlay_row and current_row.
constexpr std::uint64_t kStaleRuntimeMs = 86'400'000;

namespace {


// Only a column stored as text gives a value; NULL, integer, real and blob columns give nothing,
// which callers treat as "not text".
std::optional<std::string_view> text_column(const SqliteStatement& stmt, int column) {
  if (stmt.column_type(column) != SqliteType::text) return std::nullopt;
  return stmt.column_text(column);
}

// The folder and the database with its journal files hold link tokens and the
// account's sounds: private to the user, existing ones narrowed.
void make_private(const fs::path& folder, const fs::path& file) {
  (void)platform::set_mode(folder, 0700);
  platform::make_file_private(file, 0600);
  // Each side file is named from the database path plus its suffix, for example
  // overlays.sqlite-wal.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    fs::path side = file;
    side += suffix;
    platform::narrow_private_file(side);
  }
}

}  // namespace

// The single answer used for every internal failure that is not a full disk or a read-only folder.
OverlayError overlay_unavailable() { return OverlayError{503, std::string(kUnavailableText)}; }

bool is_allowed_sound_type(std::string_view type) {
  // Exact, case-sensitive match against the listed types, so "audio/WAV" or "audio/ogg;
  // codecs=opus" is refused.
  return std::find(std::begin(kSoundTypes), std::end(kSoundTypes), type) != std::end(kSoundTypes);
}

bool is_link_token_text(std::string_view text) {
  // The length is tested first: a 63- or 65-character text fails before any digit is examined.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), is_hex_digit);
}

// A set clock replaces the wall clock for every time the service reads, including rate windows and
// damaged-file names.
std::uint64_t overlay_now(const OverlayOptions& options) { return options.clock ? options.clock() : now_ms(); }

// Member order matters: rates is built from options_.rates, and database keeps references to
// options_ and known, all declared before it in the class.
OverlayService::OverlayService(fs::path folder, std::string account_base, OverlayOptions options)
    : folder_(std::move(folder)),
      account_base_(std::move(account_base)),
      options_(std::move(options)),
      rates(options_.rates),
      database(folder_, options_, known) {}

// Like the clock, an installed random function replaces the system source for link tokens and
// sound ids.
std::error_code OverlayService::fill_random(std::span<std::uint8_t> out) const {
  return options_.random ? options_.random(out) : velmora::fill_random(out);
}

// options_ and known_ are references into the owning service, which must outlive this object.
OverlayDatabase::OverlayDatabase(const fs::path& folder, const OverlayOptions& options, KnownLinks& known)
    : folder_(folder), file_(folder / kDatabaseFileName), options_(options), known_(known) {}

// Read under the database mutex: empty while a connection is open, otherwise the message of the
// last failed open.
std::string OverlayDatabase::unavailable_reason() const {
  std::lock_guard lock(mutex_);
  return db_ ? std::string() : db_failure_;
}

namespace {

// "file:" URI of a path that SQLite reads as never changing.
std::string immutable_uri(const fs::path& file) {
  std::string uri = "file:";
  // Only '%', '?' and '#' are encoded so the path is not cut into a query or fragment; for example
  // /p/a#b/overlays.sqlite becomes file:/p/a%23b/overlays.sqlite?immutable=1.
  append_percent_encoded(uri, path_to_utf8(file), [](unsigned char c) { return c == '%' || c == '?' || c == '#'; });
  return uri + "?immutable=1";
}

// One open: the quick check first, so a damaged file is found before
// anything is written into it, then (writable only) the schema batch.
std::expected<SqliteDb, SqliteError> open_checked(const fs::path& file, SqliteOpenOptions options, bool read_only) {
  // The options arrive by value, so setting read_only here leaves the caller's copy unchanged.
  options.read_only = read_only;
  auto db = SqliteDb::open(file, options);
  // The immutable reopen is tried only for a read-only open in a folder that reports a read-only
  // problem, and only when a first query fails.
  if (db && read_only && is_read_only(folder_write_problem(file.parent_path()))) {
    // A write-ahead-log database needs its index files beside it, which a
    // read-only file system cannot hold; nobody can change the file there,
    // so it is read as it stands.
    if (auto probe = db->query_text("PRAGMA schema_version"); !probe) {
      db = SqliteDb::open(path_from_utf8(immutable_uri(file)), options);
    }
  }
  if (!db) return std::unexpected(db.error());
  // A sound file answers "ok"; any other text, or no row at all, is turned into SQLITE_CORRUPT so
  // open_database treats the file as damaged.
  auto check = db->query_text("PRAGMA quick_check");
  if (!check) return std::unexpected(check.error());
  if (!*check || **check != "ok") {
    return std::unexpected(SqliteError{SQLITE_CORRUPT, "quick_check: " + check->value_or("no answer")});
  }
  // A read-only connection stops here, because the page size and schema steps would write.
  if (read_only) return db;
  // A new file gets large pages: the stored state (up to about a megabyte)
  // is rewritten by every accepted post, a page at a time. An existing file
  // keeps its page size (this changes nothing in it).
  if (auto done = db->exec("PRAGMA page_size=65536"); !done) return std::unexpected(done.error());
  // The schema batch, in this order, on every open.
  for (SqlText sql : {SqlText("PRAGMA journal_mode=WAL"),
                      SqlText("CREATE TABLE IF NOT EXISTS obs_overlays(user_id TEXT PRIMARY KEY,access_token TEXT,"
                              "token_hash TEXT,config_json TEXT,runtime_json TEXT,updated_at INTEGER)"),
                      SqlText("CREATE TABLE IF NOT EXISTS obs_media(id TEXT PRIMARY KEY,user_id TEXT,name TEXT,"
                              "mime TEXT,bytes BLOB,created_at INTEGER)")}) {
    if (auto done = db->exec(sql); !done) return std::unexpected(done.error());
  }
  return db;
}

// What a storage failure means for the user, from the code and the folder.
std::optional<std::string_view> storage_cause(int code, const fs::path& folder) {
  // Extended result codes carry their primary code in the low byte, so masking with 0xFF matches
  // any variant of SQLITE_FULL.
  if ((code & 0xFF) == SQLITE_FULL) return kDiskFullText;
  // Otherwise the folder itself is probed; nothing means a failure the user is not told about
  // specifically.
  std::error_code ec = folder_write_problem(folder);
  if (is_disk_full(ec)) return kDiskFullText;
  if (is_read_only(ec)) return kReadOnlyText;
  return std::nullopt;
}

}  // namespace

// The unused lock argument shows the caller holds mutex_, which guards reported_. A line equal to
// the last one is not printed again, but it is printed again after a different line.
void OverlayDatabase::report(const std::unique_lock<std::mutex>&, const std::string& line) {
  if (line == reported_) return;
  reported_ = line;
  lines::report_line(line);
}

void OverlayDatabase::keep_damaged_database(const std::unique_lock<std::mutex>& held, const std::string& why) {
  // The cause is reported before the move, so it reaches standard error even when the file cannot
  // be moved.
  report(held, "nakładki: baza " + path_to_utf8(file_) + " jest uszkodzona (" + why + ")");
  // With the clock at 12345 the kept name is overlays.damaged-12345.sqlite: stem, suffix with the
  // time, then the original extension.
  const std::string name = path_to_utf8(file_.stem()) + ".damaged-" + std::to_string(overlay_now(options_)) +
                           path_to_utf8(file_.extension());
  auto kept = lines::keep_damaged_file(file_, name, KeepAside::move, "nakładki: baza " + path_to_utf8(file_));
  // When the move fails, the side files are left where they are.
  if (!kept) return;
  // Its write-ahead log belongs to it; the shared-memory index is rebuilt.
  fs::path wal = file_;
  wal += "-wal";
  fs::path kept_wal = *kept;
  kept_wal += "-wal";
  (void)platform::rename_replacing(wal, kept_wal);
  fs::path shm = file_;
  shm += "-shm";
  (void)platform::remove_file(shm);
  (void)sync_directory(folder_);
}

bool OverlayDatabase::open_database(const std::unique_lock<std::mutex>& held) {
  SqliteOpenOptions open_options;
  open_options.busy_timeout = options_.busy_timeout;
  // Reset before every attempt so an earlier read-only open does not carry over.
  read_only_ = false;
  auto db = open_checked(file_, open_options, false);
  // Only damage leads to moving the file aside, and the open is retried just once.
  if (!db && is_damaged_database(db.error().code)) {
    // Never written into: kept whole for whoever wants to look, and a new
    // database takes its place.
    keep_damaged_database(held, db.error().message);
    db = open_checked(file_, open_options, false);
  }
  // This also covers a storage failure of the retry. The read-only path needs the file to exist,
  // since a missing file has nothing to read.
  if (!db && is_storage_failure(db.error().code)) {
    // A folder that cannot be written: what is stored can still be read.
    const SqliteError failure = db.error();
    std::error_code exists_ec;
    if (fs::exists(file_, exists_ec)) {
      auto readable = open_checked(file_, open_options, true);
      if (readable) {
        db_ = std::move(*readable);
        db_failure_.clear();
        open_failure_code_ = 0;
        read_only_ = true;
        // A database opened anew may hold anything: nothing known of it stands.
        known_.forget(true);
        // The cause comes from the failed writable open, not from the read-only one that
        // succeeded.
        const auto cause = storage_cause(failure.code, folder_);
        report(held, "nakładki: nie można zapisywać w bazie " + path_to_utf8(file_) + " (" +
                      (cause == kDiskFullText  ? std::string("dysk jest pełny")
                       : cause == kReadOnlyText ? std::string("folder jest tylko do odczytu")
                                                : failure.message) +
                      "); jej zawartość jest tylko odczytywana");
        // reported_ is kept here, unlike on a writable open, so the same read-only line is not
        // printed twice in a row.
        return true;
      }
    }
  }
  // The connection stays closed; open_failure_code_ lets take_storage_failure answer before any
  // connection exists, and lock tries again on the next request.
  if (!db) {
    db_failure_ = db.error().message;
    open_failure_code_ = db.error().code;
    report(held, "nakładki: nie można otworzyć bazy " + path_to_utf8(file_) + ": " + db_failure_);
    return false;
  }
  // The state is written to the log once per post; copying it into the file
  // waits until the log holds about 16 MiB, so most posts write it once.
  auto page_size = db->query_text("PRAGMA page_size");
  // A failed or empty answer gives an empty text and so the last branch.
  const std::string page_bytes = page_size && *page_size ? **page_size : std::string();
  // Each branch keeps pages times page size at 16 MiB: 256 × 65536 = 512 × 32768 = 1024 × 16384 =
  // 2048 × 8192 = 4096 × 4096 = 16,777,216 bytes; any other size also gets 4096 pages.
  if (page_bytes == "65536") {
    (void)db->exec("PRAGMA wal_autocheckpoint=256");
  } else if (page_bytes == "32768") {
    (void)db->exec("PRAGMA wal_autocheckpoint=512");
  } else if (page_bytes == "16384") {
    (void)db->exec("PRAGMA wal_autocheckpoint=1024");
  } else if (page_bytes == "8192") {
    (void)db->exec("PRAGMA wal_autocheckpoint=2048");
  } else {
    (void)db->exec("PRAGMA wal_autocheckpoint=4096");
  }
  db_ = std::move(*db);
  db_failure_.clear();
  open_failure_code_ = 0;
  // Cleared so that a later failure is reported even when it repeats the line said before this
  // successful open.
  reported_.clear();
  known_.forget(true);
  return true;
}

std::optional<OverlayError> OverlayDatabase::take_storage_failure() {
  std::unique_lock held(mutex_);
  // With no connection, the code of the last failed open is used instead.
  const int code = db_ ? db_.take_storage_failure() : open_failure_code_;
  if (code == 0 || !is_storage_failure(code)) return std::nullopt;
  // Opened read only: the next request tries to write again.
  if (read_only_) db_ = SqliteDb();
  const auto cause = storage_cause(code, folder_);
  // A storage failure with no cause the user can be told about gives nothing, and the caller keeps
  // its generic answer.
  if (!cause) return std::nullopt;
  report(held, "nakładki: nie można zapisywać w bazie " + path_to_utf8(file_) + ": " +
                (*cause == kDiskFullText ? "dysk jest pełny" : "folder jest tylko do odczytu"));
  return OverlayError{503, std::string(*cause)};
}

void KnownLinks::forget(bool link) {
  std::lock_guard lock(mutex_);
  // With link false only the snapshot goes; state writes and configuration changes use that form.
  if (link) link_.reset();
  snapshot_.reset();
}

std::optional<KnownLinks::Link> KnownLinks::link(std::string_view user_id) {
  std::lock_guard lock(mutex_);
  // There is one entry, so a request for any other user misses.
  if (!link_ || link_->user_id != user_id) return std::nullopt;
  return link_;
}

std::shared_ptr<const SnapshotReply> KnownLinks::snapshot(std::string_view user_id, std::string_view token_hash) {
  std::lock_guard lock(mutex_);
  // The snapshot must match both the user and the token hash it was built for, so a link renewed
  // under a new hash misses.
  if (!link_ || link_->user_id != user_id || snapshot_hash_ != token_hash) return nullptr;
  return snapshot_;
}

void KnownLinks::remember_link(std::string_view user_id, std::string_view token_hash) {
  std::lock_guard lock(mutex_);
  // The same link again keeps the snapshot. A new user or hash replaces the link and drops the
  // snapshot, which was built for the old one.
  if (link_ && link_->user_id == user_id && link_->token_hash == token_hash) return;
  link_ = Link{std::string(user_id), std::string(token_hash)};
  snapshot_.reset();
}

void KnownLinks::remember_snapshot(std::string_view user_id, std::string_view token_hash,
                                   std::shared_ptr<const SnapshotReply> reply) {
  std::lock_guard lock(mutex_);
  // Storing a snapshot also installs its link, replacing a link kept for another user.
  if (!link_ || link_->user_id != user_id || link_->token_hash != token_hash) {
    link_ = Link{std::string(user_id), std::string(token_hash)};
  }
  snapshot_hash_ = std::string(token_hash);
  snapshot_ = std::move(reply);
}

std::expected<std::shared_ptr<OverlayService>, std::string> open_overlay_store(const fs::path& folder,
                                                                               std::string account_base,
                                                                               OverlayOptions options) {
  // Folder creation is the only step whose failure stops the service; its error code becomes the
  // returned text.
  if (auto made = create_folders_synced(folder); !made) return std::unexpected(error_text(made.error().code));
  auto service = std::make_shared<OverlayService>(folder, std::move(account_base), std::move(options));
  // SQLite gives the journal files the mode of the database file.
  make_private(folder, service->database_file());
  // A failed open is not returned: the reason stays readable through unavailable_reason, and lock
  // tries again later.
  service->database.open();
  return service;
}

void OverlayDatabase::open() {
  std::unique_lock held(mutex_);
  (void)open_database(held);
}

std::expected<OverlayDb, OverlayError> OverlayDatabase::lock(OverlayService& owner) {
  std::unique_lock held(mutex_);
  // While the database is closed, every request tries to open it again under the lock that
  // OverlayDb will hold.
  if (!db_ && !open_database(held)) return std::unexpected(overlay_unavailable());
  // Storage failures are counted from here, for this request's answer.
  (void)db_.take_storage_failure();
  // The lock moves into OverlayDb, and mutex_ is released when that object is destroyed.
  return OverlayDb(std::move(held), this, &owner);
}

std::expected<OverlayDb, OverlayError> lock_overlay_db(OverlayService& service) { return service.database.lock(service); }

OverlayDatabase::ParsedRow* OverlayDatabase::find_parsed(std::string_view user_id) {
  // A linear search, since the list holds at most max(parsed_rows, 1) entries, four by default.
  auto it = std::find_if(parsed_.begin(), parsed_.end(), [&](const auto& row) { return row.user_id == user_id; });
  return it == parsed_.end() ? nullptr : &*it;
}

OverlayDb::Parsed OverlayDb::parse_row(std::string_view user_id, std::optional<std::string_view> config_text,
                                       std::optional<std::string_view> runtime_text) {
  auto& cache = db_->parsed_;
  auto it = std::find_if(cache.begin(), cache.end(), [&](const auto& row) { return row.user_id == user_id; });
  if (it == cache.end()) {
    // With no room kept the entry still serves this one read.
    cache.emplace_front();
    cache.front().user_id = std::string(user_id);
    while (cache.size() > std::max<std::size_t>(db_->options_.parsed_rows, 1)) cache.pop_back();
  } else if (it != cache.begin()) {
    // splice moves the node without copying and without invalidating references to it.
    cache.splice(cache.begin(), cache, it);
  }
  auto& row = cache.front();

  // The cached configuration is reused only when the column kind matches: both not text, or both
  // text with equal bytes; config_null tells an empty text from NULL.
  const bool config_same = row.config && (config_text ? !row.config_null && row.config_text == *config_text
                                                      : row.config_null);
  if (!config_same) {
    Json value;  // null: NULL, not text, or not JSON
    if (config_text) {
      auto parsed = parse_json_bounded(*config_text);
      if (parsed) value = std::move(*parsed);
    }
    // A failed parse leaves value null, which normalize_overlay_config turns into the defaults.
    row.config = std::make_shared<const Json>(normalize_overlay_config(value));
    row.config_text = std::string(config_text.value_or(std::string_view{}));
    row.config_null = !config_text;
  }

  Parsed out{row.config, nullptr};
  // With no rows kept, the state is parsed into a fresh object and the cache emptied, so the next
  // read parses again; `out` keeps both results alive.
  if (db_->options_.parsed_rows == 0) {
    if (runtime_text) {
      auto state = read_overlay_state(*runtime_text);
      if (state) out.runtime = std::make_shared<const State>(std::move(*state));
    }
    cache.clear();
    return out;
  }
  // A state column that is not text drops the cached state and its text.
  row.runtime_null = !runtime_text;
  if (!runtime_text) {
    row.runtime.reset();
    row.runtime_text.clear();
    return out;
  }
  // Equal bytes return the shared parse. An unreadable text is cached with a null state and parsed
  // again on every read.
  if (row.runtime && row.runtime_text == *runtime_text) {
    out.runtime = row.runtime;
    return out;
  }
  auto state = read_overlay_state(*runtime_text);
  row.runtime_text.assign(runtime_text->data(), runtime_text->size());
  row.runtime = state ? std::make_shared<State>(std::move(*state)) : nullptr;
  out.runtime = row.runtime;
  return out;
}

void OverlayDb::remember_state(std::string_view user_id, State state, bool current) {
  auto* it = db_->find_parsed(user_id);
  if (!it) return;  // the next read parses it
  // Swapped, not copied: the buffer takes the old text's room for the next write.
  std::swap(it->runtime_text, db_->state_buffer_);
  // After the swap, runtime_text holds the text just stored, and this state becomes its parse.
  it->runtime = std::make_shared<State>(std::move(state));
  it->runtime_null = false;
  // The flag from begin_state_write is restored, so a row known whole before the write stays known
  // whole after it.
  it->current = current;
}

State OverlayDb::take_state(std::string_view user_id, std::shared_ptr<const State> runtime) {
  auto* it = db_->find_parsed(user_id);
  // Only the cached state itself is moved out; the entry is left without a state, so current_row
  // reads the row again unless it is given back.
  if (it && it->runtime && it->runtime == runtime) {
    std::shared_ptr<State> owned = std::move(it->runtime);
    // The caller's reference is dropped first so the use count can fall to one.
    runtime.reset();
    // Cache entries are created non-const, so the sole owner may move it out.
    if (owned.use_count() == 1) return std::move(*owned);
    // Another holder, such as a row still in use, shares the state, so it is copied.
    return *owned;
  }
  // A state not from the cache is copied; `runtime` must not be null here.
  return *runtime;
}

void OverlayDb::give_back_state(std::string_view user_id, State state) {
  auto* it = db_->find_parsed(user_id);
  // Refills only a slot emptied by take_state: no parsed state but a stored text. An entry whose
  // text is empty is left alone.
  if (it && !it->runtime && !it->runtime_text.empty()) {
    it->runtime = std::make_shared<State>(std::move(state));
  }
}

void OverlayDb::rows_changed(RowChange change) {
  // A configuration or link change clears the flag on every cached row, not only the one written;
  // a state write keeps the flags.
  if (change != RowChange::state) {
    for (auto& row : db_->parsed_) row.current = false;
  }
  // The snapshot is always dropped; the link only when the token or row changes.
  db_->known_.forget(change == RowChange::link);
}

bool OverlayDb::begin_state_write(std::string_view user_id) {
  rows_changed(RowChange::state);
  auto* it = db_->find_parsed(user_id);
  if (!it) return false;
  // Returns the earlier flag and clears it, so a failed write leaves the row not current.
  return std::exchange(it->current, false);
}

// SQLite changes this value when another connection commits; nothing on a failed prepare or step,
// or with no row.
std::optional<std::int64_t> OverlayDb::data_version() {
  auto stmt = db_->db_.prepare("PRAGMA data_version");
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->column_int64(0);
}

void OverlayDb::mark_current(std::string_view user_id, std::string access_token, std::int64_t version) {
  auto* it = db_->find_parsed(user_id);
  if (!it) return;
  // Rows known at another version are not known any more.
  if (version != db_->data_version_) {
    for (auto& row : db_->parsed_) row.current = false;
    db_->data_version_ = version;
  }
  it->current = true;
  it->access_token = std::move(access_token);
}

std::optional<OverlayRow> OverlayDb::current_row(std::string_view user_id) {
  auto& cache = db_->parsed_;
  auto it = std::find_if(cache.begin(), cache.end(), [&](const auto& row) { return row.user_id == user_id; });
  if (it == cache.end() || !it->current || !it->config) return std::nullopt;
  // A state taken out and not given back is read again.
  if (!it->runtime && !it->runtime_null) return std::nullopt;
  auto version = data_version();
  // Checked again now: a commit by another connection since mark_current makes this miss.
  if (!version || *version != db_->data_version_) return std::nullopt;
  OverlayRow row{it->access_token, nullptr, it->config};
  if (it->runtime) {
    const std::uint64_t now = service_->now();
    const std::uint64_t seen = it->runtime->seen;
    // Same rule as read_overlay_row: seen at 1000 and now at 86,401,000 gives an age of
    // 86,400,000, not below the limit, so the row is returned without a state. A clock behind seen
    // gives an age of 0.
    if ((now > seen ? now - seen : 0) < kStaleRuntimeMs) row.runtime = it->runtime;
  }
  // A hit moves the entry to the front of the list.
  if (it != cache.begin()) cache.splice(cache.begin(), cache, it);
  return row;
}

void OverlayDb::remember_link(std::string_view user_id, std::string_view token_hash) {
  db_->known_.remember_link(user_id, token_hash);
}

void OverlayDb::remember_snapshot(std::string_view user_id, std::string_view token_hash,
                                  std::shared_ptr<const SnapshotReply> reply) {
  db_->known_.remember_snapshot(user_id, token_hash, std::move(reply));
}

std::expected<std::optional<OverlayRow>, OverlayError> read_overlay_row(
    OverlayDb& db, std::string_view user_id, SqlText sql, std::initializer_list<std::string_view> params,
    bool with_runtime) {
  // The version is taken before the read, so a commit landing between the two leaves the stored
  // version behind the connection's and current_row reads again.
  const auto version = with_runtime ? db.data_version() : std::nullopt;
  auto stmt = db.connection().prepare(sql);
  if (!stmt) return std::unexpected(overlay_unavailable());
  int index = 1;
  for (auto param : params) {
    if (!stmt->bind_text(index++, param)) return std::unexpected(overlay_unavailable());
  }
  auto found = stmt->step();
  if (!found) return std::unexpected(overlay_unavailable());
  // No row is an empty result, not an error.
  if (!*found) return std::optional<OverlayRow>{};

  auto token = text_column(*stmt, 0);
  // The token must be text: NULL or any other kind fails the read with 503.
  if (!token) return std::unexpected(overlay_unavailable());
  // A configuration that is NULL or not text reads as the defaults, as a
  // damaged one does, so a bad row never locks its account out; the same
  // holds for a state that is not text.
  const auto config_text = text_column(*stmt, 1);
  const auto runtime_text = with_runtime ? text_column(*stmt, 2) : std::nullopt;

  OverlayRow row;
  row.access_token = std::string(*token);
  auto parsed = db.parse_row(user_id, config_text, runtime_text);
  // Only a read that included the state marks the row as known whole.
  if (version) db.mark_current(user_id, row.access_token, *version);
  row.config = std::move(parsed.config);
  if (parsed.runtime) {
    const std::uint64_t now = db.service().now();
    const std::uint64_t seen = parsed.runtime->seen;
    const std::uint64_t age = now > seen ? now - seen : 0;
    if (age < kStaleRuntimeMs) row.runtime = std::move(parsed.runtime);
  }
  return std::optional<OverlayRow>(std::move(row));
}

std::expected<OverlayRow, OverlayError> load_or_create_overlay(OverlayDb& db, std::string_view user_id,
                                                               std::uint64_t now) {
  // Served from the cache when nothing has changed the row since it was last read.
  if (auto known = db.current_row(user_id)) return std::move(*known);
  auto found = read_overlay_row(db, user_id,
                                "SELECT access_token,config_json,runtime_json FROM obs_overlays WHERE user_id=?1",
                                {user_id});
  if (!found) return std::unexpected(found.error());
  if (*found) return std::move(**found);

  // A failing random source becomes the generic 503.
  auto token = new_link_token(db.service());
  if (!token) return std::unexpected(overlay_unavailable());
  auto config = std::make_shared<const Json>(normalize_overlay_config(nullptr));
  const std::string hash = hash_overlay_token(*token);
  const std::string config_text = dump_json(*config);

  // Reported before the insert runs: a new row drops the link and every row's known-whole flag.
  db.rows_changed(OverlayDb::RowChange::link);
  auto stmt = db.connection().prepare(
      "INSERT INTO obs_overlays(user_id,access_token,token_hash,config_json,updated_at) VALUES(?1,?2,?3,?4,?5)");
  if (!stmt || !stmt->bind_text(1, user_id) || !stmt->bind_text(2, *token) || !stmt->bind_text(3, hash) ||
      !stmt->bind_text(4, config_text) || !stmt->bind_int64(5, static_cast<std::int64_t>(now)) || !stmt->run()) {
    return std::unexpected(overlay_unavailable());
  }
  // A null state matches the NULL runtime_json just stored.
  return OverlayRow{std::move(*token), nullptr, std::move(config)};
}

std::expected<void, OverlayError> save_overlay_state(OverlayDb& db, std::string_view user_id, State state) {
  // The kept buffer is cleared so no earlier text remains in front of the new one.
  std::string& text = db.state_buffer();
  text.clear();
  write_overlay_state_to(state, text);
  SqliteDb& conn = db.connection();
  // Asked before the write: answers whether the row was known whole and clears that flag.
  const bool current = db.begin_state_write(user_id);
  // Settings, tokens and sounds keep SQLite's full sync; only this write relaxes it.
  if (!conn.exec("PRAGMA synchronous=NORMAL")) return std::unexpected(overlay_unavailable());
  auto stmt = conn.prepare("UPDATE obs_overlays SET runtime_json=?1 WHERE user_id=?2");
  const bool written = stmt && stmt->bind_text_view(1, text) && stmt->bind_text(2, user_id) && stmt->run();
  // Full sync is restored even when the write failed; either failure gives 503. The cache is
  // updated only after both succeed.
  const bool restored = conn.exec("PRAGMA synchronous=FULL").has_value();
  if (!written || !restored) return std::unexpected(overlay_unavailable());
  db.remember_state(user_id, std::move(state), current);
  return {};
}

std::string hash_overlay_token(std::string_view token) {
  return sha256_base64(token);
}

std::expected<std::string, std::error_code> new_media_id(const OverlayService& service) {
  std::array<std::uint8_t, 16> bytes{};
  if (auto ec = service.fill_random(bytes)) return std::unexpected(ec);
  // The high nibble of byte 6 becomes 4, the version; the top two bits of byte 8 become 10, the
  // variant.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  const std::string hex = hex_lower(std::span<const std::uint8_t>(bytes));
  // 32 hexadecimal digits grouped 8-4-4-4-12, which gives the 36 characters is_media_id expects.
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

std::expected<std::string, std::error_code> new_link_token(const OverlayService& service) {
  std::array<std::uint8_t, 32> bytes{};
  if (auto ec = service.fill_random(bytes)) return std::unexpected(ec);
  // 32 bytes give 64 hexadecimal digits, the form is_link_token_text accepts.
  return hex_lower(std::span<const std::uint8_t>(bytes));
}

void prune_rate_windows(RateTable& table, std::uint64_t now, std::uint64_t window_ms) {
  std::erase_if(table, [&](const auto& entry) {
    const std::uint64_t start = entry.second.start;
    // A window ends once window_ms has passed since its start: with start 0 and 60,000 it stays at
    // 59,999 and goes at 60,000. A clock moved back gives an age of 0, so the window stays.
    return (now > start ? now - start : 0) >= window_ms;
  });
}

std::expected<void, OverlayError> RateWindows::check(std::string_view key, std::uint32_t limit, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  // Pruning on every check keeps only keys seen within the current window.
  prune_rate_windows(table_, now, limits_.window_ms);
  auto it = table_.find(std::string(key));
  if (it == table_.end()) {
    // A new key is refused while the table is full, and no window is made for it.
    if (table_.size() >= limits_.max_windows) return std::unexpected(OverlayError{429, std::string(kTooManyRequestsText)});
    it = table_.emplace(std::string(key), RateWindow{now, 0}).first;
  }
  RateWindow& window = it->second;
  // The count stops at UINT32_MAX instead of wrapping. Refused requests still count: with a limit
  // of 180, every request after the 180th in the window is refused.
  if (window.count < UINT32_MAX) ++window.count;
  if (window.count > limit) return std::unexpected(OverlayError{429, std::string(kTooManyRequestsText)});
  return {};
}

std::expected<void, OverlayError> check_overlay_rate(OverlayService& service, std::string_view key,
                                                     std::uint32_t limit) {
  // The service clock is used, so an installed clock drives the windows too.
  return service.rates.check(key, limit, service.now());
}

std::optional<std::string> find_token_param(const net::FormPairs& pairs) {
  for (const auto& [name, value] : pairs) {
    // Only the first pair named exactly "token" counts; later ones are ignored.
    if (name == "token") return value;
  }
  return std::nullopt;
}

}  // namespace velmora::overlay
