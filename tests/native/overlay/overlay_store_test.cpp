// The overlay database, link tokens, media ids and rate windows, against a
// real SQLite file in a temporary folder.
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "native/overlay/engine/actions.hpp"
#include "native/overlay/engine/config.hpp"
#include "native/overlay/overlay_service.hpp"
#include "overlay_test_support.hpp"
#include "support/file_faults.hpp"
#include "support/files.hpp"
#include "support/scratch_mount.hpp"

namespace velmora::overlay {
namespace {

using testing::kStartMs;
using testing::TempDir;
using testing::WallClock;

// One day in milliseconds (24 × 60 × 60 × 1000). Saved state whose seen time is this old or older
// is dropped on read, so the repaired-row cases and ChangedRowIsReadAgain use it to land exactly
// on that cut-off.
constexpr std::uint64_t kDayMs = 86'400'000;

// Rows written by one of two processes at once (TwoProcessesWritingAtOnce).
bool write_rows(const std::filesystem::path& folder, const std::string& prefix) {
  // These are the defaults built from a null input. The other tests compare rows against the same
  // value.
  const Json config = normalize_overlay_config(nullptr);
  // Each process calls this itself, so the two processes in TwoProcessesWritingAtOnce each hold
  // their own connection to one file.
  auto service = open_overlay_store(folder, "");
  if (!service) return false;
  // The 80 writes cycle over 8 user ids (i % 8), so each process leaves exactly 8 rows, and the
  // test counts 8 + 8 = 16. Repeated ids also drive the path where load_or_create_overlay finds an
  // existing row.
  for (int i = 0; i < 80; ++i) {
    // The lock is taken for one iteration and released at its end. That lets the other process's
    // writes interleave with these between iterations.
    auto db = lock_overlay_db(**service);
    if (!db) return false;
    const std::string user = prefix + std::to_string(i % 8);
    if (!load_or_create_overlay(*db, user, i)) return false;
    State s = new_overlay_state(config, kStartMs);
    // The sequence differs on every write, so each save stores a different state text.
    s.sequence = static_cast<std::uint64_t>(i);
    if (!save_overlay_state(*db, user, s)) return false;
  }
  return true;
}

// The second process of that case: this program started again, which
// writes its rows before any test runs and ends.
constexpr const char* kWriterVariable = "VELMORA_OVERLAY_WRITER";
// This runs while static objects are initialised, before main and before any test. Without the
// variable it yields false and the program runs as usual. With it, the program writes the child
// rows into the named folder and leaves through std::_Exit with status 0 on success or 1 on
// failure. Destructors and the test runner are skipped, so the parent sees only the exit status.
const bool writer_ran = [] {
  const char* folder = std::getenv(kWriterVariable);
  if (folder == nullptr) return false;
  std::_Exit(write_rows(folder, "child") ? 0 : 1);
}();

// Test fixture owning a temporary folder, a controllable clock and an open service.
struct Store {
  // Any options passed in are kept, but the clock is always replaced by the fixture's own.
  explicit Store(OverlayOptions options = {}) {
    // The service reads time from this clock, so tests move time with clock.advance instead of
    // sleeping.
    options.clock = clock.function();
    // The store goes under profile/obs inside the temporary folder. open_overlay_store creates
    // that path itself.
    auto opened = open_overlay_store(dir.path() / "profile" / "obs", "https://account.invalid", std::move(options));
    // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used inside a
    // constructor.
    EXPECT_TRUE(opened.has_value());
    service = *opened;
  }
  // The database file name the service is expected to create inside its folder.
  std::filesystem::path file() const { return dir.path() / "profile" / "obs" / "overlays.sqlite"; }
  // Opens a second, independent connection to the same file, bypassing the service, so tests can
  // inspect or tamper with what it stored.
  SqliteDb raw() const {
    auto db = SqliteDb::open(file());
    EXPECT_TRUE(db.has_value());
    return std::move(*db);
  }
  // Writes a row by hand with INSERT OR REPLACE, so one user id can be rewritten for each case.
  // The token is 64 'a' characters with its matching hash, and updated_at is fixed at 1. A nullopt
  // config or runtime is bound as SQL NULL.
  void exec_raw(SqliteDb& db, std::string_view user, std::optional<std::string> config,
                std::optional<std::string> runtime) const {
    auto stmt = db.prepare(
        "INSERT OR REPLACE INTO obs_overlays(user_id,access_token,token_hash,config_json,runtime_json,updated_at) "
        "VALUES(?1,?2,?3,?4,?5,1)");
    ASSERT_TRUE(stmt);
    const std::string token(64, 'a');
    ASSERT_TRUE(stmt->bind_text(1, user));
    ASSERT_TRUE(stmt->bind_text(2, token));
    ASSERT_TRUE(stmt->bind_text(3, hash_overlay_token(token)));
    ASSERT_TRUE(config ? stmt->bind_text(4, *config) : stmt->bind_null(4));
    ASSERT_TRUE(runtime ? stmt->bind_text(5, *runtime) : stmt->bind_null(5));
    ASSERT_TRUE(stmt->run());
  }
  // Reads a row the way the service does: takes its lock and runs read_overlay_row with the
  // stored-columns query. A lock failure is returned as its error unchanged.
  std::expected<std::optional<OverlayRow>, OverlayError> read(std::string_view user) {
    auto db = lock_overlay_db(*service);
    if (!db) return std::unexpected(db.error());
    return read_overlay_row(*db, user, "SELECT access_token,config_json,runtime_json FROM obs_overlays WHERE user_id=?1",
                            {user});
  }

  // Members are built in this order before the constructor body uses them. They are destroyed in
  // reverse, so the service is released before the clock and the folder.
  TempDir dir;
  WallClock clock;
  std::shared_ptr<OverlayService> service;
};

std::string file_bytes(const std::filesystem::path& p) { return velmora::testing::read_file(p); }

// The folder, the file, WAL journaling and exactly the two tables must all exist right after
// opening.
TEST(OverlayStore, CreatesFolderAndDatabaseInWalModeWithBothTables) {
  Store store;
  ASSERT_TRUE(std::filesystem::is_regular_file(store.file()));
  EXPECT_TRUE(store.service->unavailable_reason().empty());
  SqliteDb db = store.raw();
  // The journal mode is stored in the file, so a fresh raw connection reports "wal" too.
  EXPECT_EQ(db.query_text("PRAGMA journal_mode").value(), "wal");
  // Sorted table names joined into one string make any extra or missing table fail the comparison.
  EXPECT_EQ(db.query_text("SELECT group_concat(name,',') FROM (SELECT name FROM sqlite_master WHERE type='table' "
                          "ORDER BY name)")
                .value(),
            "obs_media,obs_overlays");
}

// The inner scope drops the first service and its lock, so the row must survive a full close and
// reopen.
TEST(OverlayStore, ReopeningKeepsRows) {
  TempDir dir;
  const auto folder = dir.path() / "obs";
  {
    auto service = open_overlay_store(folder, "https://a.invalid").value();
    auto db = lock_overlay_db(*service).value();
    // The 5 is the creation time stored as updated_at.
    ASSERT_TRUE(load_or_create_overlay(db, "u1", 5));
  }
  auto service = open_overlay_store(folder, "https://a.invalid").value();
  auto db = lock_overlay_db(*service).value();
  auto stmt = db.connection().prepare("SELECT COUNT(*) FROM obs_overlays");
  ASSERT_TRUE(stmt && stmt->step().value());
  EXPECT_EQ(stmt->column_int64(0), 1);
}

// A regular file named "file" stands where a folder is needed, so creating "file/obs" fails and
// the error text is non-empty.
TEST(OverlayStore, FolderThatCannotBeCreatedIsAnError) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto opened = open_overlay_store(dir.path() / "file" / "obs", "https://a.invalid");
  ASSERT_FALSE(opened.has_value());
  EXPECT_FALSE(opened.error().empty());
}

// FileFaults makes the first folder creation fail with "no space". The error returned must be that
// code's text, and no folder may be left behind.
TEST(OverlayStore, AFolderThatCannotBeMadeIsTheError) {
  TempDir dir;
  const std::error_code full = std::make_error_code(std::errc::no_space_on_device);
  velmora::testing::FileFaults faults;
  faults.fail(velmora::testing::FileCall::make_folder, 1, full);
  auto opened = open_overlay_store(dir.path() / "obs", "https://a.invalid");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), error_text(full));
  EXPECT_EQ(faults.failed(velmora::testing::FileCall::make_folder), 1);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "obs"));
}

// A SHA-256 digest is 32 bytes. Base64 turns that into 11 groups of 4 characters, 44 in all, with
// one '=' because the last group holds 2 bytes. The hash must also be stable and case-sensitive.
TEST(OverlayStore, TokenHashIsBase64OfSha256) {
  EXPECT_EQ(hash_overlay_token("abc"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string hash = hash_overlay_token(token);
  EXPECT_EQ(hash.size(), 44u);
  EXPECT_EQ(hash.back(), '=');
  EXPECT_EQ(hash, hash_overlay_token(token));
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_NE(hash_overlay_token(upper), hash);
}

// When every random byte is 0xFF, the version nibble forced to 4 shows as '4' at index 14. The
// variant bits 10 turn 0xFF into 0xBF, which shows as 'b' at index 19.
TEST(OverlayStore, MediaIdIsAVersion4Uuid) {
  OverlayOptions options;
  options.random = [](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), 0xFF);
    return std::error_code();
  };
  // The service is constructed directly, so ids are drawn without calling open_overlay_store.
  OverlayService fixed("/nonexistent", "", options);
  EXPECT_EQ(new_media_id(fixed).value(), "ffffffff-ffff-4fff-bfff-ffffffffffff");

  // A service with default options uses the system random source. Fifty ids are checked for
  // format, version, variant and lower case.
  OverlayService system("/nonexistent", "", {});
  for (int i = 0; i < 50; ++i) {
    const std::string id = new_media_id(system).value();
    ASSERT_TRUE(is_media_id(id)) << id;
    EXPECT_EQ(id[14], '4');
    // The variant character of a version-4 UUID must be one of 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    EXPECT_EQ(id, ascii_lower(id));
  }
}

// Both generators must pass a random-source failure on as an error instead of returning an id.
TEST(OverlayStore, RandomSourceFailureIsAnError) {
  OverlayOptions options;
  options.random = [](std::span<std::uint8_t>) { return std::make_error_code(std::errc::io_error); };
  OverlayService failing("/nonexistent", "", options);
  EXPECT_FALSE(new_media_id(failing).has_value());
  EXPECT_FALSE(new_link_token(failing).has_value());
}

// A new row must have a lower-case link token, no runtime state and the default configuration.
TEST(OverlayStore, NewRowHasTokenHashDefaultsAndNoState) {
  Store store;
  {
    auto db = lock_overlay_db(*store.service).value();
    auto row = load_or_create_overlay(db, "user-7", 1234).value();
    EXPECT_TRUE(is_link_token_text(row.access_token));
    EXPECT_EQ(row.access_token, ascii_lower(row.access_token));
    EXPECT_EQ(row.runtime, nullptr);
    EXPECT_EQ(*row.config, normalize_overlay_config(nullptr));
    // Found again, unchanged.
    auto again = load_or_create_overlay(db, "user-7", 9999).value();
    EXPECT_EQ(again.access_token, row.access_token);
  }
  // Through a raw connection: the stored hash matches the token, the config is the dumped
  // defaults, runtime_json is NULL (the IS NULL column reads 1) and updated_at is the creation
  // time 1234.
  SqliteDb db = store.raw();
  auto stmt = db.prepare("SELECT access_token,token_hash,config_json,runtime_json IS NULL,updated_at FROM obs_overlays");
  ASSERT_TRUE(stmt && stmt->step().value());
  EXPECT_EQ(std::string(stmt->column_text(1)), hash_overlay_token(stmt->column_text(0)));
  EXPECT_EQ(std::string(stmt->column_text(2)), dump_json(normalize_overlay_config(nullptr)));
  EXPECT_EQ(stmt->column_int64(3), 1);
  EXPECT_EQ(stmt->column_int64(4), 1234);
}

// Saving state stores the exact text of write_overlay_state. It reads back equal and does not
// touch updated_at.
TEST(OverlayStore, SavedStateReadsBackAndLeavesUpdatedAt) {
  Store store;
  const Json config = normalize_overlay_config(nullptr);
  State state = new_overlay_state(config, store.clock.now());
  state.creator = "someone";
  state.seen = store.clock.now();
  {
    auto db = lock_overlay_db(*store.service).value();
    ASSERT_TRUE(load_or_create_overlay(db, "u", 77));
    ASSERT_TRUE(save_overlay_state(db, "u", state));
    // The relaxed sync of state writes does not outlive them.
    EXPECT_EQ(db.connection().query_text("PRAGMA synchronous").value(), "2");
  }
  auto row = store.read("u").value();
  ASSERT_TRUE(row && row->runtime);
  EXPECT_EQ(*row->runtime, state);
  SqliteDb db = store.raw();
  EXPECT_EQ(db.query_text("SELECT runtime_json FROM obs_overlays").value(), write_overlay_state(state));
  // updated_at is still 77 from creation, after the save.
  EXPECT_EQ(db.query_text("SELECT updated_at FROM obs_overlays").value(), "77");
}

// Rows written by hand, as an older edition or a damaged file may hold them.
TEST(OverlayStore, RowsWrittenByRawSqlReadBackRepaired) {
  Store store;
  const Json defaults = normalize_overlay_config(nullptr);
  State fresh = new_overlay_state(defaults, kStartMs);
  // Builds the stored text of a fresh default state with the given seen time.
  auto state_seen = [&](std::uint64_t seen) {
    State s = fresh;
    s.seen = seen;
    return write_overlay_state(s);
  };
  struct Case {
    const char* name;
    std::optional<std::string> config;
    std::optional<std::string> runtime;
    bool default_config;
    bool has_state;
  };
  // default_config is false only for the partial object, which keeps its own field. has_state is
  // true only when the runtime text parses as a state seen less than a day before kStartMs. Seen
  // exactly kDayMs earlier is dropped, 1 ms later is kept, a future time is kept, and trailing
  // white space is accepted but a trailing 'x' is not.
  const Case cases[] = {
      {"config not JSON", "{not json", std::nullopt, true, false},
      {"config NULL", std::nullopt, std::nullopt, true, false},
      {"config a JSON array", "[1,2]", std::nullopt, true, false},
      {"config partial", R"({"fontSize":"30"})", std::nullopt, false, false},
      {"runtime NULL", "{}", std::nullopt, true, false},
      {"runtime not a state", "{}", R"({"creator":5})", true, false},
      {"runtime with trailing garbage", "{}", state_seen(kStartMs) + "x", true, false},
      {"runtime seen exactly 24 h ago", "{}", state_seen(kStartMs - kDayMs), true, false},
      {"runtime seen just under 24 h ago", "{}", state_seen(kStartMs - kDayMs + 1), true, true},
      {"runtime seen in the future", "{}", state_seen(kStartMs + 5000), true, true},
      {"runtime with trailing white space", "{}", state_seen(kStartMs) + " \n", true, true},
  };
  SqliteDb db = store.raw();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same "raw" row, so every read sees only that case's columns.
    store.exec_raw(db, "raw", c.config, c.runtime);
    auto row = store.read("raw");
    ASSERT_TRUE(row.has_value());
    ASSERT_TRUE(row->has_value());
    const OverlayRow& r = **row;
    // The token comes back exactly as it is stored, whatever the other columns hold.
    EXPECT_EQ(r.access_token, std::string(64, 'a'));
    if (c.default_config) {
      EXPECT_EQ(*r.config, defaults);
    } else {
      // The partial config stored "30" as a string, but it reads back as the number 30.
      EXPECT_EQ((*r.config)["fontSize"], 30);
    }
    EXPECT_EQ(r.runtime != nullptr, c.has_state);
  }
}

// SQLite's dynamic typing accepts a number and a blob in these columns. The reader must treat them
// as unusable text and fall back to defaults and no state.
TEST(OverlayStore, NonTextColumnsOfARow) {
  Store store;
  SqliteDb db = store.raw();
  // A configuration stored as a number or a blob reads as the defaults.
  ASSERT_TRUE(db.exec("INSERT INTO obs_overlays(user_id,access_token,token_hash,config_json,runtime_json) "
                      "VALUES('n','tok','h',42,x'00ff')"));
  auto row = store.read("n").value();
  ASSERT_TRUE(row);
  EXPECT_EQ(*row->config, normalize_overlay_config(nullptr));
  EXPECT_EQ(row->runtime, nullptr);
  // A row without a link token cannot be served.
  ASSERT_TRUE(db.exec("INSERT INTO obs_overlays(user_id,access_token,config_json) VALUES('t',NULL,'{}')"));
  auto broken = store.read("t");
  // A NULL access token makes the read fail with 503 instead of returning a row without a token.
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), (OverlayError{503, "Local OBS unavailable"}));
}

// The parse of a stored text is reused only while the text is the same.
TEST(OverlayStore, ChangedRowIsReadAgain) {
  Store store;
  SqliteDb db = store.raw();
  State a = new_overlay_state(normalize_overlay_config(nullptr), kStartMs);
  a.seen = kStartMs;
  a.creator = "first";
  store.exec_raw(db, "u", R"({"rows":3})", write_overlay_state(a));
  auto first = store.read("u").value();
  EXPECT_EQ(first->runtime->creator, "first");
  EXPECT_EQ((*first->config)["rows"], 3);

  a.creator = "second";
  store.exec_raw(db, "u", R"({"rows":4})", write_overlay_state(a));
  auto second = store.read("u").value();
  EXPECT_EQ(second->runtime->creator, "second");
  EXPECT_EQ((*second->config)["rows"], 4);

  // A stale state is dropped even when its parse is reused.
  store.clock.advance(kDayMs);
  // Advancing one day leaves the stored seen time (kStartMs) exactly kDayMs old, the boundary at
  // which state is dropped. It is dropped even though the stored text has not changed.
  auto third = store.read("u").value();
  EXPECT_EQ(third->runtime, nullptr);
}

TEST(OverlayStore, RateWindowLetsThroughExactlyTheLimit) {
  Store store;
  // Calls 1 to 180 pass and call 181 is refused with 429.
  for (int i = 1; i <= 180; ++i) ASSERT_TRUE(check_overlay_rate(*store.service, "write:u", 180)) << i;
  auto refused = check_overlay_rate(*store.service, "write:u", 180);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (OverlayError{429, "Too many requests"}));
  // Another key has a window of its own.
  EXPECT_TRUE(check_overlay_rate(*store.service, "write:v", 180));
  // Still the same window 1 ms before it ends; refusals keep counting.
  store.clock.advance(59'999);
  EXPECT_FALSE(check_overlay_rate(*store.service, "write:u", 180));
  store.clock.advance(1);
  for (int i = 1; i <= 180; ++i) ASSERT_TRUE(check_overlay_rate(*store.service, "write:u", 180)) << i;
  EXPECT_FALSE(check_overlay_rate(*store.service, "write:u", 180));
}

TEST(OverlayStore, FullRateTableRefusesNewKeysOnly) {
  Store store;
  // Ten thousand distinct keys each open a window and fill the rate table.
  for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(check_overlay_rate(*store.service, "read:" + std::to_string(i), 2400));
  auto refused = check_overlay_rate(*store.service, "read:new", 2400);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 429);
  // A key already in the table is still counted (one use of 2400), so only new keys are refused.
  EXPECT_TRUE(check_overlay_rate(*store.service, "read:17", 2400));
  // Once the windows have expired the table has room again.
  store.clock.advance(60'000);
  // After 60,000 ms the earlier windows have expired, and a new key gets a place.
  EXPECT_TRUE(check_overlay_rate(*store.service, "read:new", 2400));
}

TEST(OverlayStore, PruneDropsWindowsOfAMinuteOrMore) {
  RateTable table{{"old", {1000, 3}}, {"edge", {1001, 1}}, {"future", {90'000, 1}}};
  // The call uses now = 61,000 and a window of 60,000. "old" started at 1000, so it is 60,000 ms
  // old and is dropped. "edge" started at 1001, 59,999 ms old, and is kept. "future" starts after
  // now and is kept.
  prune_rate_windows(table, 61'000, 60'000);
  EXPECT_FALSE(table.contains("old"));
  EXPECT_TRUE(table.contains("edge"));
  EXPECT_TRUE(table.contains("future"));
}

TEST(OverlayStore, FindTokenParamTakesTheFirstTokenPair) {
  // Only the first pair named exactly "token" counts. Names are decoded too, so "tok%65n" matches,
  // and %41 and '+' in the value become "A b". "tokens" does not match, and a bare "token" gives
  // an empty value rather than nullopt.
  EXPECT_EQ(find_token_param(net::decode_form_pairs_lenient("a=1&token=x&token=y")), "x");
  EXPECT_EQ(find_token_param(net::decode_form_pairs_lenient("tok%65n=%41+b")), "A b");
  EXPECT_EQ(find_token_param(net::decode_form_pairs_lenient("tokens=1")), std::nullopt);
  EXPECT_EQ(find_token_param(net::decode_form_pairs_lenient("token")), "");
}

// Lists the files in the folder whose names begin with the prefix used for databases moved aside.
std::vector<std::filesystem::path> kept_databases(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with("overlays.damaged-")) out.push_back(e.path());
  }
  return out;
}

// A damaged database (not one at all, or with a garbled page that opens but
// fails the quick check) is never written into: it is moved aside whole,
// said on standard error, and a new database answers the requests.
TEST(OverlayStore, DamagedFileIsKeptAsideAndANewDatabaseOpens) {
  std::string garbage;
  // 8192 bytes from a fixed formula, so the file is never a valid database.
  for (int i = 0; i < 8192; ++i) garbage.push_back(static_cast<char>((i * 131 + 7) % 251));
  const std::vector<std::pair<std::string, std::function<void(const std::filesystem::path&)>>> damages = {
      {"not a database", [&](const std::filesystem::path& file) { std::ofstream(file, std::ios::binary) << garbage; }},
      {"a garbled page",
       [](const std::filesystem::path& file) {
         {
           // The inner scope writes 300 rows, enough for at least three pages, then closes the
           // service.
           auto service = open_overlay_store(file.parent_path(), "https://a.invalid").value();
           auto db = lock_overlay_db(*service).value();
           for (int i = 0; i < 300; ++i) ASSERT_TRUE(load_or_create_overlay(db, "user-" + std::to_string(i), 5));
         }
         // No -wal file may remain, so every page is in the main file before it is patched.
         ASSERT_FALSE(std::filesystem::exists(file.string() + "-wal"));
         // The third page's b-tree header: the file opens, the check fails.
         // New files get large pages, so the offset comes from the header.
         std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
         unsigned char size_field[2] = {};
         // Bytes 16–17 of the SQLite header hold the page size, big-endian, where the value 1
         // means 65536. For example, 0x10 0x00 gives 4096.
         f.seekg(16);
         f.read(reinterpret_cast<char*>(size_field), 2);
         const std::size_t page = size_field[0] == 0 && size_field[1] == 1 ? 65536 : size_field[0] * 256u + size_field[1];
         ASSERT_GE(std::filesystem::file_size(file), 3 * page);
         // Offset 2 × page is the start of the third page. Its first byte is the b-tree page type,
         // and 0x01 is not one of SQLite's page types.
         f.seekp(static_cast<std::streamoff>(2 * page));
         f.put('\x01');
       }},
  };
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    TempDir dir;
    const auto folder = dir.path() / "obs";
    std::filesystem::create_directories(folder);
    const auto file = folder / "overlays.sqlite";
    damage(file);
    // The damaged bytes are saved before opening, to compare them with the copy that was moved
    // aside.
    const std::string damaged = file_bytes(file);

    ::testing::internal::CaptureStderr();
    // Opening succeeds in both cases, and the service reports itself available because a new
    // database replaces the damaged one.
    auto service = open_overlay_store(folder, "https://a.invalid").value();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(service->unavailable_reason().empty()) << service->unavailable_reason();
    const auto kept = kept_databases(folder);
    ASSERT_EQ(kept.size(), 1u);
    // Equal bytes show the file was moved whole and never written to.
    EXPECT_EQ(file_bytes(kept[0]), damaged);
    // The message on standard error must name the kept file.
    EXPECT_NE(err.find(kept[0].filename().string()), std::string::npos) << err;

    auto db = lock_overlay_db(*service);
    ASSERT_TRUE(db.has_value());
    EXPECT_TRUE(load_or_create_overlay(*db, "u", 1));
    EXPECT_EQ(db->connection().query_text("PRAGMA integrity_check").value(), "ok");
  }
}

// A damaged database that cannot be moved aside (another program holds it,
// say) is left whole where it is and the requests answer 503; once it can
// be moved, the next start keeps it aside and opens a new one.
TEST(OverlayStore, ADamagedFileThatCannotBeMovedAsideIsNeverWritten) {
  TempDir dir;
  const auto folder = dir.path() / "obs";
  std::filesystem::create_directories(folder);
  const auto file = folder / "overlays.sqlite";
  // 8192 bytes of 0x5A, a file that cannot be a database.
  const std::string damaged(8192, '\x5A');
  std::ofstream(file, std::ios::binary) << damaged;
  {
    velmora::testing::FileFaults faults;
    // Renames fail while faults is in scope, so the damaged file cannot be moved aside during the
    // first start.
    faults.fail_from(velmora::testing::FileCall::rename, 1, std::make_error_code(std::errc::permission_denied));
    ::testing::internal::CaptureStderr();
    auto service = open_overlay_store(folder, "https://a.invalid").value();
    auto locked = lock_overlay_db(*service);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error(), (OverlayError{503, "Local OBS unavailable"}));
    EXPECT_GE(faults.failed(velmora::testing::FileCall::rename), 1);
    EXPECT_NE(err.find("nie daje si\u0119 odczyta\u0107 ani od\u0142o\u017cy\u0107 na bok"), std::string::npos) << err;
  }
  // Once that scope ends, the file is byte-for-byte unchanged and nothing was kept aside.
  EXPECT_EQ(file_bytes(file), damaged);
  EXPECT_TRUE(kept_databases(folder).empty());

  // On the next start renames work, so the file is moved aside, a new database answers, and one
  // kept copy holds the original bytes.
  auto service = open_overlay_store(folder, "https://a.invalid").value();
  auto db = lock_overlay_db(*service);
  ASSERT_TRUE(db.has_value());
  EXPECT_TRUE(load_or_create_overlay(*db, "u", 1));
  const auto kept = kept_databases(folder);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(file_bytes(kept[0]), damaged);
}

// A database that cannot be opened at all is left alone; the cause is said
// once on standard error however many requests it fails.
TEST(OverlayStore, ADatabaseThatCannotBeOpenedIsSaidOnce) {
  TempDir dir;
  const auto folder = dir.path() / "obs";
  // A directory with something inside it sits at the database path, so it cannot be opened as a
  // database.
  std::filesystem::create_directories(folder / "overlays.sqlite" / "inside");
  ::testing::internal::CaptureStderr();
  auto service = open_overlay_store(folder, "https://a.invalid").value();
  // Every request gets the same 503, not only the first.
  for (int i = 0; i < 3; ++i) {
    auto locked = lock_overlay_db(*service);
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error(), (OverlayError{503, "Local OBS unavailable"}));
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(service->unavailable_reason().empty());
  EXPECT_NE(err.find(service->unavailable_reason()), std::string::npos) << err;
  // Equal first and last positions mean the database name occurs at most once in the output of all
  // three failed requests.
  EXPECT_EQ(err.find("overlays.sqlite"), err.rfind("overlays.sqlite")) << err;
  // The blocking directory is left in place, and nothing is moved aside.
  EXPECT_TRUE(std::filesystem::is_directory(folder / "overlays.sqlite" / "inside"));
  EXPECT_TRUE(kept_databases(folder).empty());
}

// A full disk and a read-only folder answer with their cause, said once on
// standard error with the database's path; what is stored can still be read
// from a read-only folder.
TEST(OverlayStore, AFullDiskOrAReadOnlyFolderIsTheReplysCause) {
  // A 1 MiB (1 << 20 bytes) file system. Without the rights to mount it, the test is skipped.
  velmora::testing::ScratchMount disk(1 << 20);
  if (!disk.ok()) GTEST_SKIP() << "mounting a small file system needs root";
  const auto folder = disk.path() / "obs";
  auto service = open_overlay_store(folder, "https://a.invalid").value();
  {
    auto db = lock_overlay_db(*service).value();
    ASSERT_TRUE(load_or_create_overlay(db, "stored", 5));
  }
  disk.fill();
  ::testing::internal::CaptureStderr();
  std::optional<OverlayError> full;
  // Up to 200 inserts, each with a user id longer than 2000 characters, until the service reports
  // a storage failure. The insert results are ignored, and only take_storage_failure decides.
  for (int i = 0; i < 200 && !full; ++i) {
    {
      auto db = lock_overlay_db(*service).value();
      (void)load_or_create_overlay(db, "user-" + std::to_string(i) + std::string(2000, 'x'), 5);
    }
    full = service->take_storage_failure();
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (OverlayError{503, "Local disk full"}));
  // The expected messages include the database path as the service reports it.
  const std::string database = path_to_utf8(service->database_file());
  const std::string cannot_write = "nak\u0142adki: nie mo\u017cna zapisywa\u0107 w bazie " + database;
  EXPECT_NE(err.find(cannot_write + ": dysk jest pe\u0142ny"), std::string::npos) << err;

  // Space is freed and the service released so the connection is closed before the remount.
  std::filesystem::remove(disk.path() / "filler");
  service.reset();
  ASSERT_TRUE(disk.remount_read_only());
  ::testing::internal::CaptureStderr();
  // The store still opens on a read-only file system. Stored rows can be read, but the new insert
  // must fail.
  service = open_overlay_store(folder, "https://a.invalid").value();
  {
    auto db = lock_overlay_db(*service);
    ASSERT_TRUE(db.has_value());
    auto row = read_overlay_row(*db, "stored",
                                "SELECT access_token,config_json,runtime_json FROM obs_overlays WHERE user_id=?1",
                                {"stored"});
    ASSERT_TRUE(row.has_value());
    EXPECT_TRUE(row->has_value());
    EXPECT_FALSE(load_or_create_overlay(*db, "new-user", 5));
  }
  EXPECT_EQ(service->take_storage_failure(), (OverlayError{503, "Local profile read-only"}));
  err = ::testing::internal::GetCapturedStderr();
  // Both message forms must appear: the one with the parenthesised cause followed by a further
  // clause, and the colon form also used for the full disk.
  EXPECT_NE(err.find(cannot_write + " (folder jest tylko do odczytu); jej zawarto\u015b\u0107 jest tylko odczytywana"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(cannot_write + ": folder jest tylko do odczytu"), std::string::npos) << err;
}

TEST(OverlayStore, FailingStatementsAnswer503) {
  OverlayOptions options;
  // A short busy time-out makes blocked statements fail quickly instead of waiting.
  options.busy_timeout = std::chrono::milliseconds(50);
  Store store(options);
  {
    auto db = lock_overlay_db(*store.service).value();
    ASSERT_TRUE(load_or_create_overlay(db, "u", 1));
  }
  // Another connection holds the write lock past the busy time-out.
  SqliteDb other = store.raw();
  // The other connection's exclusive transaction holds the write lock, so the service's writes
  // cannot proceed within 50 ms.
  ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
  {
    auto db = lock_overlay_db(*store.service).value();
    auto saved = save_overlay_state(db, "u", State{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), (OverlayError{503, "Local OBS unavailable"}));
    // Creating a new row is blocked by the same lock and also fails with 503.
    auto created = load_or_create_overlay(db, "someone-else", 1);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().status, 503);
  }
  // Releasing the lock first lets the DROP TABLE run.
  ASSERT_TRUE(other.exec("ROLLBACK"));
  // A table taken away under the service.
  ASSERT_TRUE(other.exec("DROP TABLE obs_overlays"));
  auto db = lock_overlay_db(*store.service).value();
  auto row = load_or_create_overlay(db, "u", 1);
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().status, 503);
}

// Writers on two connections of one file, at once: every write lands and
// the file stays sound.
TEST(OverlayStore, TwoConnectionsWritingAtOnceKeepTheFileSound) {
  TempDir dir;
  const auto folder = dir.path() / "obs";
  // Two services on one folder use two separate connections to the same file.
  auto a = open_overlay_store(folder, "").value();
  auto b = open_overlay_store(folder, "").value();
  const Json config = normalize_overlay_config(nullptr);
  auto writer = [&](std::shared_ptr<OverlayService> service, std::string prefix) {
    // Each thread makes 60 writes over 6 user ids, so the two leave 6 + 6 = 12 rows.
    for (int i = 0; i < 60; ++i) {
      auto db = lock_overlay_db(*service).value();
      const std::string user = prefix + std::to_string(i % 6);
      ASSERT_TRUE(load_or_create_overlay(db, user, i));
      State s = new_overlay_state(config, kStartMs);
      s.sequence = static_cast<std::uint64_t>(i);
      ASSERT_TRUE(save_overlay_state(db, user, s));
    }
  };
  // Each thread gets its own copy of the shared_ptr and a prefix string.
  std::thread ta(writer, a, "a");
  std::thread tb(writer, b, "b");
  ta.join();
  tb.join();
  auto check = SqliteDb::open(folder / "overlays.sqlite").value();
  EXPECT_EQ(check.query_text("PRAGMA integrity_check").value(), "ok");
  EXPECT_EQ(check.query_text("SELECT COUNT(*) FROM obs_overlays").value(), "12");
}

TEST(OverlayStore, TwoProcessesWritingAtOnceKeepTheFileSound) {
  TempDir dir;
  const auto folder = dir.path() / "obs";
  // The database exists before either writer starts, so both open the existing file.
  ASSERT_TRUE(open_overlay_store(folder, ""));
  // The other process is this program again, writing its rows as it starts.
  platform::SpawnOptions o;
  // The child is this same executable with no arguments. The variable set below makes it write its
  // rows during static initialisation and exit before any test runs.
  o.argv = {platform::executable_path()->string()};
  o.env = platform::environment_entries();
  // The child inherits this process's environment plus the writer variable naming the folder.
  o.env->push_back(std::string(kWriterVariable) + "=" + folder.string());
  o.null_stdio = true;
  auto child = platform::spawn_process(o);
  ASSERT_TRUE(child) << child.error().message();
  // The parent writes its own rows while the child is running.
  const bool parent_ok = write_rows(folder, "parent");
  EXPECT_TRUE(parent_ok);
  // An exit status of {0, 0} means the child's write_rows returned true.
  EXPECT_EQ(child->wait(), (platform::ExitStatus{0, 0}));
  auto check = SqliteDb::open(folder / "overlays.sqlite").value();
  EXPECT_EQ(check.query_text("PRAGMA integrity_check").value(), "ok");
  // 8 parent rows plus 8 child rows.
  EXPECT_EQ(check.query_text("SELECT COUNT(*) FROM obs_overlays").value(), "16");
}

}  // namespace
}  // namespace velmora::overlay
