// A small RAII layer over the SQLite C library.
//
// Promises:
// - Statement text is a compile-time constant (SqlText only accepts string
//   literals and constant arrays); values travel as bound parameters, never
//   spliced into the text.
// - Every failure is a value carrying SQLite's extended result code and its
//   message; nothing throws.
// - A Transaction that is neither committed nor rolled back rolls back when
//   it goes out of scope.
// - A connection is used by one thread at a time: it is opened without
//   SQLite's own mutex, so the owner serialises every use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace velmora {

struct SqliteError {
  int code = 0;  // extended result code (SQLITE_CORRUPT, SQLITE_BUSY, ...)
  std::string message;
};

// SQL text that cannot be built at run time.
class SqlText {
 public:
  template <std::size_t N>
  consteval SqlText(const char (&text)[N]) : text_(text, N - 1) {}  // NOLINT: implicit by design
  std::string_view view() const { return text_; }

 private:
  std::string_view text_;
};

enum class SqliteType { integer, real, text, blob, null };

class SqliteStatement {
 public:
  SqliteStatement() = default;
  ~SqliteStatement();
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  // Parameters are numbered from 1 (?1, ?2, ...). Text and blobs are copied,
  // except by bind_text_view, whose text must outlive the statement's use.
  std::expected<void, SqliteError> bind_text(int index, std::string_view value);
  std::expected<void, SqliteError> bind_text_view(int index, std::string_view value);
  std::expected<void, SqliteError> bind_blob(int index, std::string_view bytes);
  std::expected<void, SqliteError> bind_int64(int index, std::int64_t value);
  std::expected<void, SqliteError> bind_null(int index);

  // True while a row is ready, false when the statement has finished.
  std::expected<bool, SqliteError> step();
  // Steps a statement that returns no rows to its end.
  std::expected<void, SqliteError> run();

  // Columns of the current row, numbered from 0. The views stay valid until
  // the next step, reset or destruction of the statement.
  SqliteType column_type(int column) const;
  std::string_view column_text(int column) const;
  std::string_view column_blob(int column) const;
  std::int64_t column_int64(int column) const;

 private:
  friend class SqliteDb;
  SqliteStatement(sqlite3_stmt* stmt, sqlite3* db, int* storage_failure)
      : stmt_(stmt), db_(db), storage_failure_(storage_failure) {}
  SqliteError error(int code) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  int* storage_failure_ = nullptr;  // the connection's, see SqliteDb
};

// SQLITE_FULL, the SQLITE_READONLY and SQLITE_IOERR families and
// SQLITE_CANTOPEN: failures of the disk or the folder, not of the data.
bool is_storage_failure(int code);
// SQLITE_CORRUPT and SQLITE_NOTADB families: the file itself is damaged.
bool is_damaged_database(int code);

struct SqliteOpenOptions {
  bool create = true;      // create the file when it is missing
  bool read_only = false;
  bool uri = true;         // URI file names allowed
  bool no_follow = false;  // a file name that is a symbolic link is refused
  // How long a statement waits for another connection's lock.
  std::chrono::milliseconds busy_timeout{5000};
};

class SqliteDb {
 public:
  static std::expected<SqliteDb, SqliteError> open(const std::filesystem::path& file, SqliteOpenOptions options = {});

  SqliteDb() = default;
  ~SqliteDb();
  SqliteDb(SqliteDb&& other) noexcept;
  SqliteDb& operator=(SqliteDb&& other) noexcept;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  explicit operator bool() const { return db_ != nullptr; }

  std::expected<SqliteStatement, SqliteError> prepare(SqlText sql);
  // Runs one statement without parameters to its end (rows are discarded).
  std::expected<void, SqliteError> exec(SqlText sql);
  // The first column of the first row as text (PRAGMA answers), or nothing
  // when there is no row.
  std::expected<std::optional<std::string>, SqliteError> query_text(SqlText sql);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  // The extended code of the latest storage failure (is_storage_failure) on
  // this connection since the last call, or 0; the call forgets it.
  int take_storage_failure();

 private:
  explicit SqliteDb(sqlite3* db) : db_(db), storage_failure_(std::make_unique<int>(0)) {}
  SqliteError note(SqliteError error);
  sqlite3* db_ = nullptr;
  std::unique_ptr<int> storage_failure_;  // shared with the statements, stable across moves
};

// BEGIN ... COMMIT with rollback on every other way out.
class SqliteTransaction {
 public:
  // "BEGIN DEFERRED".
  static std::expected<SqliteTransaction, SqliteError> begin(SqliteDb& db);
  ~SqliteTransaction();
  SqliteTransaction(SqliteTransaction&& other) noexcept;
  SqliteTransaction& operator=(SqliteTransaction&&) = delete;
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;

  std::expected<void, SqliteError> commit();
  void rollback();

 private:
  explicit SqliteTransaction(SqliteDb* db) : db_(db) {}
  SqliteDb* db_ = nullptr;  // null once finished
};

}  // namespace velmora
