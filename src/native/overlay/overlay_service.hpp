// The lasting side of the overlays: the SQLite database with one row per
// account and the uploaded sounds, the link tokens and their hashes, the
// fixed-window rate limits and the service record every overlay request
// shares.
//
// Promises:
// - Every use of the connection happens under the database lock
//   (lock_overlay_db), a blocking lock that callers never hold across a
//   suspension point. The rate table has a lock of its own, never held
//   together with the database lock.
// - Every internal failure (SQLite, the random source) reaches the client as
//   503 "Local OBS unavailable", except a full disk or a read-only folder,
//   which answer 503 with a text that says so; each cause is said once on
//   standard error.
// - The database is checked (quick_check) at every open. A damaged file is
//   moved aside under a name of its own and a new database takes its place;
//   one that cannot be written (a read-only folder) is opened read only, so
//   reads go on. A file that cannot be opened at all is left as it is: the
//   service starts anyway, answers 503 wherever it needs the database, and
//   tries to open it again on the next such request.
// - App requests read the account's row again; parsing of the stored
//   configuration and state is reused only while the stored text is byte for
//   byte the same. Public requests use the account's link and built snapshot
//   kept in memory until this process next writes the account's row (the
//   database belongs to the running program).
// - The database file and its folder are private to the user (0600, 0700).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "base/async/mutex.hpp"
#include "base/json.hpp"
#include "base/net/url.hpp"
#include "base/sqlite/sqlite.hpp"
#include "native/overlay/engine/config.hpp"
#include "native/overlay/engine/state.hpp"

namespace velmora::overlay {

// The rejection of an overlay request: HTTP status and a short English text.
struct OverlayError {
  std::uint16_t status = 503;
  std::string text;
  bool operator==(const OverlayError&) const = default;
};

inline constexpr std::string_view kUnavailableText = "Local OBS unavailable";
inline constexpr std::string_view kTooManyRequestsText = "Too many requests";
inline constexpr std::string_view kDiskFullText = "Local disk full";
inline constexpr std::string_view kReadOnlyText = "Local profile read-only";

// 503 "Local OBS unavailable", whatever the failure was.
OverlayError overlay_unavailable();

inline constexpr std::string_view kDatabaseFileName = "overlays.sqlite";
inline constexpr std::size_t kJsonBodyLimit = 1'048'576;      // 1 MiB
inline constexpr std::size_t kUploadBodyLimit = 8'388'608;    // 8 MiB
inline constexpr std::int64_t kMaxSoundsPerUser = 1000;
inline constexpr std::size_t kSoundNameChars = 100;

// The sound types accepted on upload, import and fetch (compared exactly).
inline constexpr std::string_view kSoundTypes[] = {"audio/wav",  "audio/ogg",  "audio/mp4",  "audio/aac",
                                                   "audio/mpeg", "audio/webm", "audio/flac", "audio/opus"};
bool is_allowed_sound_type(std::string_view type);

// A sound's id: 36 characters in UUID form, hexadecimal digits of either case.
inline bool is_media_id(std::string_view text) { return is_uuid_text(text); }
// Exactly 64 hexadecimal digits of either case.
bool is_link_token_text(std::string_view text);

struct RateLimits {
  std::uint32_t write = 180;   // app requests per user ("write:" + user id)
  std::uint32_t read = 2400;   // snapshot polls per link ("read:" + token hash)
  std::uint32_t media = 120;   // sound fetches per link ("media:" + token hash)
  std::uint64_t window_ms = 60'000;
  std::size_t max_windows = 10'000;
};

struct OverlayOptions {
  // Wall-clock milliseconds since the Unix epoch; empty: now_ms.
  std::function<std::uint64_t()> clock;
  // Fills the buffer from the random source; empty: the operating system's.
  std::function<std::error_code(std::span<std::uint8_t>)> random;
  std::chrono::milliseconds busy_timeout{5000};
  RateLimits rates;
  // How long a resolved account session is trusted without asking again.
  std::uint64_t session_ttl_ms = 60'000;
  // Replies of the account service, and each sound downloaded by the import.
  std::size_t account_reply_limit = 8 * 1024 * 1024;
  std::size_t import_sound_limit = 4 * 1024 * 1024;
  std::size_t import_sound_count = 30;
  // Accounts whose parsed row is kept for reuse; 0 parses every read.
  std::size_t parsed_rows = 4;
  // Cookies looked up at the account service at once, besides the cookie
  // that public requests act for; more are refused with 429.
  std::size_t session_lookups = 4;
};

struct RateWindow {
  std::uint64_t start = 0;
  std::uint32_t count = 0;
};
using RateTable = std::unordered_map<std::string, RateWindow>;

// The account session resolved last (at most one).
struct OverlaySession {
  std::string cookie;
  std::string user_id;
  std::uint64_t expires_at = 0;
};

// The overlay row as the routes use it. The state and configuration are
// shared with the parse cache and never changed in place.
struct OverlayRow {
  std::string access_token;
  std::shared_ptr<const State> runtime;  // null: NULL, unreadable or stale
  std::shared_ptr<const Json> config;    // always the normalised configuration
};

class OverlayDb;
class OverlayService;
struct SessionLookup;

// A built snapshot reply, kept while the row it was built from is unchanged:
// the body around the two values that depend on the time of the request.
struct SnapshotReply {
  std::string head;    // up to and with "connected":
  std::string middle;  // from ,"creator": up to and with "serverTime":
  std::string tail;    // from ,"totals": to the end
  bool connected = false;  // the state's own flag
  std::uint64_t seen = 0;
  std::optional<std::uint64_t> stale_at;  // when the state reads as none (no state: never)
};

// Wall-clock milliseconds by the options' clock.
std::uint64_t overlay_now(const OverlayOptions& options);

// The fixed-window rate limits, under a lock of their own. Rule: a key's
// window counts from its first request for window_ms; at most max_windows
// keys have one.
class RateWindows {
 public:
  explicit RateWindows(RateLimits limits) : limits_(limits) {}
  const RateLimits& limits() const { return limits_; }
  // Counts the request in its key's window; 429 when the window is full or
  // the table is full and the key has no window.
  std::expected<void, OverlayError> check(std::string_view key, std::uint32_t limit, std::uint64_t now);

 private:
  const RateLimits limits_;
  std::mutex mutex_;
  RateTable table_;
};

// What public requests know without the database, under a lock held briefly
// (taken after the database lock when both are held). Rule: the account's
// link and built snapshot stand until this process next writes the
// account's row (OverlayDb::rows_changed) or opens the database anew.
class KnownLinks {
 public:
  struct Link {
    std::string user_id;
    std::string token_hash;
  };
  std::optional<Link> link(std::string_view user_id);
  std::shared_ptr<const SnapshotReply> snapshot(std::string_view user_id, std::string_view token_hash);
  void remember_link(std::string_view user_id, std::string_view token_hash);
  void remember_snapshot(std::string_view user_id, std::string_view token_hash,
                         std::shared_ptr<const SnapshotReply> reply);
  // Ends the snapshot, and with `link` the link as well.
  void forget(bool link);

 private:
  std::mutex mutex_;
  std::optional<Link> link_;
  std::string snapshot_hash_;
  std::shared_ptr<const SnapshotReply> snapshot_;
};

// The account session public requests act for and the look-ups under way per
// cookie, under a lock never held across a suspension. Rule: a resolved
// session is trusted for session_ttl_ms; one look-up per cookie at a time.
struct OverlaySessions {
  std::mutex mutex;
  std::optional<OverlaySession> session;
  std::unordered_map<std::string, std::shared_ptr<SessionLookup>> lookups;
};

// The SQLite database, under the database lock (OverlayDb holds it). Rule:
// the parse of a stored text is reused while the text is byte for byte the
// same; a row is known whole while no other connection has committed since
// (data_version) and this process has not changed it otherwise.
class OverlayDatabase {
 public:
  OverlayDatabase(const std::filesystem::path& folder, const OverlayOptions& options, KnownLinks& known);
  OverlayDatabase(const OverlayDatabase&) = delete;
  OverlayDatabase& operator=(const OverlayDatabase&) = delete;

  const std::filesystem::path& file() const { return file_; }
  // Why the database is not open, or empty while it is.
  std::string unavailable_reason() const;
  // The answer for the latest failure of the disk or the folder (full,
  // read-only) since the database lock was last taken; nothing for any other
  // failure. Said once on standard error.
  std::optional<OverlayError> take_storage_failure();
  // Opens the database at start; one that cannot be opened stays closed.
  void open();
  // Takes the lock and opens the database when it is not open; 503 when it
  // cannot be opened. `owner` is the service this database belongs to.
  std::expected<OverlayDb, OverlayError> lock(OverlayService& owner);

 private:
  friend class OverlayDb;

  struct ParsedRow {
    std::string user_id;
    std::string config_text;
    std::shared_ptr<const Json> config;
    bool config_null = false;  // the column was not text
    std::string runtime_text;
    std::shared_ptr<State> runtime;  // null when the text did not read (or was taken)
    bool runtime_null = false;       // the column was not text
    // The whole row as stored, as long as no other connection has committed
    // since (data_version) and this process has not changed it otherwise.
    bool current = false;
    std::string access_token;
  };

  // The helpers below run with `held`, the lock of mutex_.
  bool open_database(const std::unique_lock<std::mutex>& held);
  void keep_damaged_database(const std::unique_lock<std::mutex>& held, const std::string& why);
  // A line on standard error, unless it is the one said last.
  void report(const std::unique_lock<std::mutex>& held, const std::string& line);
  ParsedRow* find_parsed(std::string_view user_id);

  const std::filesystem::path folder_;
  const std::filesystem::path file_;
  const OverlayOptions& options_;
  KnownLinks& known_;

  mutable std::mutex mutex_;
  SqliteDb db_;             // closed while unavailable
  std::string db_failure_;  // why it is closed
  int open_failure_code_ = 0;
  bool read_only_ = false;  // opened read only: the folder cannot be written
  std::string reported_;     // the line said last
  std::list<ParsedRow> parsed_;  // most recently used first
  std::string state_buffer_;
  std::int64_t data_version_ = -1;  // of the connection, when the current rows were read
};

// The overlay service: its options and account service, and its parts, each
// with its own lock and its own rule for what it keeps.
class OverlayService {
 public:
  OverlayService(std::filesystem::path folder, std::string account_base, OverlayOptions options);
  OverlayService(const OverlayService&) = delete;
  OverlayService& operator=(const OverlayService&) = delete;

  const std::string& account_base() const { return account_base_; }
  const OverlayOptions& options() const { return options_; }
  const std::filesystem::path& database_file() const { return database.file(); }
  std::uint64_t now() const { return overlay_now(options_); }
  std::error_code fill_random(std::span<std::uint8_t> out) const;

  std::string unavailable_reason() const { return database.unavailable_reason(); }
  std::optional<OverlayError> take_storage_failure() { return database.take_storage_failure(); }

 private:
  const std::filesystem::path folder_;
  const std::string account_base_;
  const OverlayOptions options_;

 public:
  RateWindows rates;
  KnownLinks known;
  OverlaySessions sessions;
  // Held by first-use imports only.
  AsyncMutex import_lock;
  OverlayDatabase database;
};

// Creates the folder (a failure is the error) and opens overlays.sqlite in
// it. A file that cannot be opened or fails the schema batch does not fail
// this: the service starts without its database (see above).
std::expected<std::shared_ptr<OverlayService>, std::string> open_overlay_store(const std::filesystem::path& folder,
                                                                               std::string account_base,
                                                                               OverlayOptions options = {});

// The database connection, held until this object is destroyed.
class OverlayDb {
 public:
  SqliteDb& connection() { return db_->db_; }
  OverlayService& service() { return *service_; }

  // Parsed forms of stored texts, reused while the text is unchanged.
  struct Parsed {
    std::shared_ptr<const Json> config;
    std::shared_ptr<const State> runtime;  // null: unreadable (staleness is the caller's)
  };
  Parsed parse_row(std::string_view user_id, std::optional<std::string_view> config_text,
                   std::optional<std::string_view> runtime_text);
  // Where a state is written before it is stored; kept between writes so a
  // large state does not cost fresh memory each time.
  std::string& state_buffer() { return db_->state_buffer_; }
  // Remembers a state just stored from state_buffer() as the parse of that
  // text; `current` what begin_state_write answered.
  void remember_state(std::string_view user_id, State state, bool current);
  // Before a state is written: the row is no longer known whole until
  // remember_state; answers whether it was.
  bool begin_state_write(std::string_view user_id);
  // The account's row without reading it again, when nothing has changed it
  // since it was last read (no commit of another connection, no change of
  // its configuration or token here).
  std::optional<OverlayRow> current_row(std::string_view user_id);
  // After a whole row was read with the connection at `version`.
  void mark_current(std::string_view user_id, std::string access_token, std::int64_t version);
  // PRAGMA data_version of the connection; nothing on failure.
  std::optional<std::int64_t> data_version();
  // The state of a row to change: moved out of the parse cache when nothing
  // else shares it (it is read again unless given back), else copied.
  State take_state(std::string_view user_id, std::shared_ptr<const State> runtime);
  // Returns a state taken and left unchanged.
  void give_back_state(std::string_view user_id, State state);

  // Every write of obs_overlays reports itself here, before it runs: it ends
  // the snapshot kept in memory; a change of the configuration also the
  // rows known whole, one of the token (or a new row) the link as well. A
  // state write goes through begin_state_write and remember_state instead.
  enum class RowChange { state, config, link };
  void rows_changed(RowChange change);
  // Keeps what a public request just read from the database as current.
  void remember_link(std::string_view user_id, std::string_view token_hash);
  void remember_snapshot(std::string_view user_id, std::string_view token_hash,
                         std::shared_ptr<const SnapshotReply> reply);

 private:
  friend class OverlayDatabase;
  OverlayDb(std::unique_lock<std::mutex> lock, OverlayDatabase* db, OverlayService* service)
      : lock_(std::move(lock)), db_(db), service_(service) {}
  std::unique_lock<std::mutex> lock_;
  OverlayDatabase* db_;
  OverlayService* service_;
};

// Takes the database lock; 503 when the database cannot be opened.
std::expected<OverlayDb, OverlayError> lock_overlay_db(OverlayService& service);

// Reads the first row of a statement whose columns are access_token,
// config_json, runtime_json, with `params` bound to ?1, ?2, ... Nothing when
// there is no row; 503 on any failure. A configuration that is not JSON or
// not text reads as the defaults; a state that is NULL, not text,
// unreadable, or seen 24 hours or more before the service clock's now reads
// as none. `user_id` is the account the statement selects (it keys the parse
// cache); `with_runtime` false skips the state.
std::expected<std::optional<OverlayRow>, OverlayError> read_overlay_row(
    OverlayDb& db, std::string_view user_id, SqlText sql, std::initializer_list<std::string_view> params,
    bool with_runtime = true);

// The account's row, created with a fresh token and the default
// configuration when missing.
std::expected<OverlayRow, OverlayError> load_or_create_overlay(OverlayDb& db, std::string_view user_id,
                                                               std::uint64_t now);

// Writes the state as runtime_json. Live state is written often and is
// rebuilt from the next post, so its commit does not wait for the disk (a
// power cut may lose the last writes; the file stays consistent).
std::expected<void, OverlayError> save_overlay_state(OverlayDb& db, std::string_view user_id, State state);

// SHA-256 of the token's bytes in standard Base64: 44 characters.
std::string hash_overlay_token(std::string_view token);

// A version 4 UUID in lowercase.
std::expected<std::string, std::error_code> new_media_id(const OverlayService& service);
// 64 lowercase hexadecimal digits from the service's random source.
std::expected<std::string, std::error_code> new_link_token(const OverlayService& service);

// Counts the request in its key's window at the service's now (RateWindows::check).
std::expected<void, OverlayError> check_overlay_rate(OverlayService& service, std::string_view key,
                                                     std::uint32_t limit);
void prune_rate_windows(RateTable& table, std::uint64_t now, std::uint64_t window_ms);

// The value of the first pair named "token".
std::optional<std::string> find_token_param(const net::FormPairs& pairs);

}  // namespace velmora::overlay
