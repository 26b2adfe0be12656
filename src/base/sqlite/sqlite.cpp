/*
 * Wraps the SQLite C library in move-only owners: SqliteDb opens and closes a connection,
 * SqliteStatement finalizes one prepared statement, and SqliteTransaction begins a deferred
 * transaction and rolls it back unless commit succeeds. Failures become SqliteError values
 * carrying the connection's extended code and message. Each opened SqliteDb owns a heap int for
 * the latest storage-failure code. Its statements keep raw pointers to that int and to the
 * connection, so failures seen on either side reach take_storage_failure, and statements are meant
 * to be used only while their SqliteDb lives.
 */
#include "base/sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <climits>
#include <memory>
#include <utility>

namespace velmora {

namespace {

// Prefers the connection's extended code and message; with no connection, the given code and
// SQLite's generic text for it are used.
SqliteError db_error(sqlite3* db, int code) {
  SqliteError e;
  e.code = db ? sqlite3_extended_errcode(db) : code;
  // Keeps the result from reporting success for a call that failed without leaving an error on the
  // connection.
  if (e.code == SQLITE_OK) e.code = code;
  e.message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return e;
}

// SQLite's bind calls take int lengths; -1 marks a size past INT_MAX so callers fail with
// SQLITE_TOOBIG instead of passing a truncated length.
int length_of(std::string_view bytes) {
  return bytes.size() > static_cast<std::size_t>(INT_MAX) ? -1 : static_cast<int>(bytes.size());
}

}  // namespace

bool is_storage_failure(int code) {
  // The low byte of an extended code is its primary code, so SQLITE_IOERR_WRITE, for example,
  // counts as SQLITE_IOERR.
  const int primary = code & 0xFF;
  return primary == SQLITE_FULL || primary == SQLITE_READONLY || primary == SQLITE_IOERR ||
         primary == SQLITE_CANTOPEN;
}

bool is_damaged_database(int code) {
  const int primary = code & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

SqliteStatement::~SqliteStatement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      storage_failure_(std::exchange(other.storage_failure_, nullptr)) {}

// The statement held before is finalized first, so assigning over a live statement does not leak
// it.
SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    storage_failure_ = std::exchange(other.storage_failure_, nullptr);
  }
  return *this;
}

SqliteError SqliteStatement::error(int code) const {
  SqliteError e = db_error(db_, code);
  // Only statements made by SqliteDb::prepare have a slot; a default-constructed or moved-from one
  // reports the error without recording it.
  if (storage_failure_ != nullptr && is_storage_failure(e.code)) *storage_failure_ = e.code;
  return e;
}

std::expected<void, SqliteError> SqliteStatement::bind_text(int index, std::string_view value) {
  const int n = length_of(value);
  if (n < 0) return std::unexpected(SqliteError{SQLITE_TOOBIG, "text too large"});
  // SQLITE_TRANSIENT makes SQLite copy the bytes now, so value may go away after the call;
  // bind_text_view passes SQLITE_STATIC and no copy is made.
  const int rc = sqlite3_bind_text(stmt_, index, value.data(), n, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

std::expected<void, SqliteError> SqliteStatement::bind_text_view(int index, std::string_view value) {
  const int n = length_of(value);
  if (n < 0) return std::unexpected(SqliteError{SQLITE_TOOBIG, "text too large"});
  const int rc = sqlite3_bind_text(stmt_, index, value.data(), n, SQLITE_STATIC);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

std::expected<void, SqliteError> SqliteStatement::bind_blob(int index, std::string_view bytes) {
  const int n = length_of(bytes);
  if (n < 0) return std::unexpected(SqliteError{SQLITE_TOOBIG, "blob too large"});
  // A zero-length blob is still a blob, not NULL.
  const int rc = bytes.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                               : sqlite3_bind_blob(stmt_, index, bytes.data(), n, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

std::expected<void, SqliteError> SqliteStatement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

std::expected<void, SqliteError> SqliteStatement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

std::expected<bool, SqliteError> SqliteStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error(rc));
}

// Rows are stepped over and dropped, so a statement that does return rows still runs to its end;
// the first error stops the loop.
std::expected<void, SqliteError> SqliteStatement::run() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
}

SqliteType SqliteStatement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return SqliteType::integer;
    case SQLITE_FLOAT: return SqliteType::real;
    case SQLITE_TEXT: return SqliteType::text;
    case SQLITE_BLOB: return SqliteType::blob;
    default: return SqliteType::null;
  }
}

std::string_view SqliteStatement::column_text(int column) const {
  // The text is fetched before its byte count, so the count is that of the UTF-8 form SQLite has
  // just produced; a NULL column gives an empty view.
  const auto* p = sqlite3_column_text(stmt_, column);
  const int n = sqlite3_column_bytes(stmt_, column);
  if (!p || n <= 0) return {};
  return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)};
}

std::string_view SqliteStatement::column_blob(int column) const {
  const void* p = sqlite3_column_blob(stmt_, column);
  const int n = sqlite3_column_bytes(stmt_, column);
  if (!p || n <= 0) return {};
  return {static_cast<const char*>(p), static_cast<std::size_t>(n)};
}

std::int64_t SqliteStatement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::expected<SqliteDb, SqliteError> SqliteDb::open(const std::filesystem::path& file, SqliteOpenOptions options) {
  int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  // SQLite accepts CREATE only together with READWRITE, so create is dropped for read-only opens.
  if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
  if (options.uri) flags |= SQLITE_OPEN_URI;
  if (options.no_follow) flags |= SQLITE_OPEN_NOFOLLOW;
  flags |= SQLITE_OPEN_NOMUTEX;
  sqlite3* raw = nullptr;
  // SQLite takes UTF-8 names on every platform.
  const std::u8string name = file.u8string();
  const int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &raw, flags, nullptr);
  SqliteDb db(raw);  // closes on every way out
  // SQLite usually returns a handle even when opening fails, and the message reported is that
  // handle's; db closes it on return.
  if (rc != SQLITE_OK) return std::unexpected(db_error(raw, rc));
  // Extended codes are switched on so later errors keep the detail that is_storage_failure and
  // is_damaged_database mask down.
  sqlite3_extended_result_codes(raw, 1);
  const auto ms = options.busy_timeout.count();
  // Clamped into int: 5000 ms stays 5000, a negative count becomes 0, which turns the busy wait
  // off, and anything past INT_MAX becomes INT_MAX.
  sqlite3_busy_timeout(raw, ms > INT_MAX ? INT_MAX : static_cast<int>(ms < 0 ? 0 : ms));
  return db;
}

SqliteDb::~SqliteDb() {
  if (db_) sqlite3_close_v2(db_);
}

// The int moves by pointer, so its address, held by statements already prepared, does not change.
SqliteDb::SqliteDb(SqliteDb&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), storage_failure_(std::move(other.storage_failure_)) {}

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    storage_failure_ = std::move(other.storage_failure_);
  }
  return *this;
}

SqliteError SqliteDb::note(SqliteError error) {
  if (storage_failure_ && is_storage_failure(error.code)) *storage_failure_ = error.code;
  return error;
}

// A default-constructed or moved-from SqliteDb has no slot and reports 0.
int SqliteDb::take_storage_failure() { return storage_failure_ ? std::exchange(*storage_failure_, 0) : 0; }

std::expected<SqliteStatement, SqliteError> SqliteDb::prepare(SqlText sql) {
  if (!db_) return std::unexpected(SqliteError{SQLITE_MISUSE, "database not open"});
  sqlite3_stmt* stmt = nullptr;
  const auto text = sql.view();
  // The length leaves out the literal's terminating NUL; only the first statement in the text is
  // compiled, and text after it is ignored.
  const int rc = sqlite3_prepare_v2(db_, text.data(), static_cast<int>(text.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return std::unexpected(note(db_error(db_, rc)));
  }
  // Text holding only white space or comments prepares without error but yields no statement.
  if (!stmt) return std::unexpected(SqliteError{SQLITE_MISUSE, "empty statement"});
  return SqliteStatement(stmt, db_, storage_failure_.get());
}

std::expected<void, SqliteError> SqliteDb::exec(SqlText sql) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->run();
}

std::expected<std::optional<std::string>, SqliteError> SqliteDb::query_text(SqlText sql) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // No row gives an empty optional; a NULL first column gives an empty string instead, since
  // column_text returns an empty view for it.
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(stmt->column_text(0)));
}

std::int64_t SqliteDb::changes() const { return db_ ? sqlite3_changes64(db_) : 0; }

std::expected<SqliteTransaction, SqliteError> SqliteTransaction::begin(SqliteDb& db) {
  // DEFERRED takes no lock until the first read or write inside the transaction.
  auto began = db.exec("BEGIN DEFERRED");
  if (!began) return std::unexpected(began.error());
  return SqliteTransaction(&db);
}

SqliteTransaction::~SqliteTransaction() { rollback(); }

// The moved-from transaction is left finished, so its destructor rolls nothing back.
SqliteTransaction::SqliteTransaction(SqliteTransaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

std::expected<void, SqliteError> SqliteTransaction::commit() {
  if (!db_) return std::unexpected(SqliteError{SQLITE_MISUSE, "transaction already finished"});
  auto done = db_->exec("COMMIT");
  if (!done) {
    // After a failed COMMIT the transaction is rolled back and finished, so a second commit fails
    // with SQLITE_MISUSE.
    rollback();
    return std::unexpected(done.error());
  }
  db_ = nullptr;
  return {};
}

void SqliteTransaction::rollback() {
  if (!db_) return;
  // Harmless when SQLite already rolled back by itself.
  (void)db_->exec("ROLLBACK");
  db_ = nullptr;
}

}  // namespace velmora
