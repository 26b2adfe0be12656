/*
 * Exercises import_legacy_profile, which copies an old profile root found under APPDATA into a new
 * profile folder. It copies the user document (filtered and placed last), its archive, the
 * live-tools and OBS settings, hash-named sounds and avatars, and the overlay SQLite database.
 * Legacy builds each scenario in a temporary folder with APPDATA pointed there. Sql writes to or
 * locks a database from the test's own connection, tree and aside read back what the import left,
 * and said_while captures what it printed. Failed imports must leave a retry marker and no
 * temporary files, so a later start can finish.
 */
#include "native/migration/profile_import.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>

#include "platform/files.hpp"
#include "native/store/file_helpers.hpp"
#include "support/file_faults.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::migration {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;

// Names of the shape the import copies: 64 characters before the extension. The upper-case 'A'
// here is copied, and so is a lower-case name in a later test.
const std::string kSoundName = std::string(64, 'A') + ".sound";
const std::string kAvatarName = std::string(32, 'b') + std::string(32, '0') + ".avatar";

// An SQLite connection of the test itself.
class Sql {
 public:
  // u8string hands sqlite3_open a UTF-8 path, which is what it takes. A failed open is recorded as
  // a test failure instead of stopping the test; sqlite3_open still returns a handle in that case,
  // and the destructor closes it.
  explicit Sql(const fs::path& path) {
    if (sqlite3_open(reinterpret_cast<const char*>(path.u8string().c_str()), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
  }
  ~Sql() { sqlite3_close(db_); }
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;

  // sqlite3_exec runs every statement in the string in turn. The error text it allocates is
  // reported and then released with sqlite3_free.
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "?");
      sqlite3_free(error);
    }
  }
  // Returns column 0 of each row as text, in the order the query yields rows. A statement that
  // fails to prepare adds a test failure and yields an empty vector.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Two tables: overlays keyed by user_id, and stored media rows that carry their own user_id. IF
// NOT EXISTS lets write_overlays run on a file that already has them.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS obs_overlays(user_id TEXT PRIMARY KEY,access_token TEXT,token_hash TEXT,"
    "config_json TEXT,runtime_json TEXT,updated_at INTEGER);"
    "CREATE TABLE IF NOT EXISTS obs_media(id TEXT PRIMARY KEY,user_id TEXT,name TEXT,mime TEXT,bytes BLOB,"
    "created_at INTEGER);";

// Creates the parent folders and replaces any existing file with exactly these bytes. Binary mode
// keeps the bytes unchanged on Windows.
void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read(const fs::path& path) {
  // The limit is 1 << 24, that is 16 MiB. A file read_file_limited does not return comes back as
  // "<missing>", so comparisons fail with a readable value instead of throwing.
  auto text = read_file_limited(path, 1 << 24);
  return text ? *text : std::string("<missing>");
}

// Every file name under a folder, relative to it.
std::set<std::string> tree(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  // An iterator error, including a folder that does not exist, ends the walk quietly and gives
  // whatever was collected so far, down to an empty set.
  for (fs::recursive_directory_iterator it(folder, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_directory()) out.insert(fs::relative(it->path(), folder).generic_string());
  }
  return out;
}

// The names in `folder` that begin with `prefix` (files kept aside).
std::set<std::string> aside(const fs::path& folder, const std::string& prefix) {
  std::set<std::string> out;
  for (const auto& name : velmora::testing::entry_names(folder)) {
    if (name.starts_with(prefix)) out.insert(name);
  }
  return out;
}

// What the import says on standard error during `run`.
template <class Run>
std::string said_while(Run run) {
  ::testing::internal::CaptureStderr();
  run();
  return ::testing::internal::GetCapturedStderr();
}

// A temporary APPDATA with an old profile root, and the new profile folder.
class Legacy {
 public:
  // tmp is declared before app_data_env_, so it is built first and its path exists when this
  // initializer reads it.
  Legacy() : app_data_env_("APPDATA", (tmp.path() / "appdata").string()) {}

  // The plain and the studio root sit side by side under APPDATA; choose_legacy_root decides which
  // one is imported.
  fs::path root(bool studio = false) const { return tmp.path() / "appdata" / (studio ? "Velmora TT Studio" : "Velmora TT"); }
  // Not created here; several tests check that the import leaves it absent.
  fs::path profile() const { return tmp.path() / "profile" / "desktop-data"; }

  // A full old profile: document, archive, settings, sounds, avatars, overlays.
  void write_full(bool studio = false) {
    // Writes into the chosen root only. Tests that need both roots write the second one
    // themselves.
    const fs::path r = root(studio);
    // The values cover each rule of the filter: a prefixed string that survives, a prefixed
    // number, an unprefixed key, the offline-user key, and the archive that moves to its own file.
    // Top-level keys other than values pass through.
    put(r / "canonical-user-data.json",
        R"({"values":{"velq-settings":"{\"a\":1}","velq-n":5,"theme":"dark","velq-offline-user":"u",)"
        R"("velq-archive":"archived text"},"schema":2,"updatedAt":77,"extra":[1,{"z":null}]})");
    put(r / "live-tools.json", R"({"mode":"browser","relayEnabled":true,"token":"t"})");
    // A stored password together with autoConnect true: the first test expects both to be cleared
    // on import.
    put(r / "obs-control.json", R"({"autoConnect":true,"encryptedPassword":"AQID","port":4455,"schema":1})");
    put(r / "custom-sounds" / kSoundName, "sound bytes");
    put(r / "creator-avatars" / kAvatarName, "avatar bytes");
    write_overlays(r / "obs" / "overlays.sqlite", {"old-user"});
  }

  // Also used on the new profile, to stand in for the empty database a start makes of its own. An
  // empty users list leaves just the two tables.
  static void write_overlays(const fs::path& path, const std::vector<std::string>& users) {
    fs::create_directories(path.parent_path());
    Sql db(path);
    db.exec(kSchema);
    for (const auto& user : users) {
      db.exec("INSERT INTO obs_overlays(user_id,access_token) VALUES('" + user + "','token')");
    }
  }

  // Sorted by user_id so that comparisons do not depend on row order.
  std::vector<std::string> overlay_users() const {
    Sql db(profile() / "obs" / "overlays.sqlite");
    return db.column("SELECT user_id FROM obs_overlays ORDER BY user_id");
  }

  // busy becomes ImportOptions::busy_timeout. The lock tests shorten it to 200ms, so a held
  // database fails the import quickly instead of after the 2 s default.
  std::expected<void, ImportError> run(std::chrono::milliseconds busy = 2s) {
    return import_legacy_profile(profile(), ImportOptions{.busy_timeout = busy});
  }

  // The retry marker's presence in the profile is what tells a later start to try again.
  bool marker() const { return fs::exists(profile() / kImportRetryMarkerName); }

  // Public so tests can build paths outside both roots, such as the elsewhere folder used for
  // links.
  TempDir tmp;

 private:
  ScopedEnv app_data_env_;
};

TEST(ProfileImport, ImportsEverythingAndWritesTheDocumentLast) {
  Legacy l;
  l.write_full();
  const auto result = l.run();
  ASSERT_TRUE(result) << result.error().message;

  // Keys come out sorted, and values keeps only velq-settings, while extra, schema and updatedAt
  // pass through unchanged.
  EXPECT_EQ(read(l.profile() / "canonical-user-data.json"),
            R"({"extra":[1,{"z":null}],"schema":2,"updatedAt":77,"values":{"velq-settings":"{\"a\":1}"}})");
  EXPECT_EQ(read(l.profile() / "canonical-user-archive.json"), "archived text");
  EXPECT_EQ(read(l.profile() / "live-tools.json"), R"({"mode":"browser","relayEnabled":true,"token":"t"})");
  // The stored password is blanked, and with it autoConnect is switched off; the port and schema
  // are kept.
  EXPECT_EQ(read(l.profile() / "obs-control.json"),
            R"({"autoConnect":false,"encryptedPassword":"","port":4455,"schema":1})");
  EXPECT_EQ(read(l.profile() / "custom-sounds" / kSoundName), "sound bytes");
  EXPECT_EQ(read(l.profile() / "creator-avatars" / kAvatarName), "avatar bytes");
  EXPECT_EQ(l.overlay_users(), std::vector<std::string>{"old-user"});
  // Nothing else: no temporary file, no marker.
  EXPECT_EQ(tree(l.profile()),
            (std::set<std::string>{"canonical-user-data.json", "canonical-user-archive.json", "live-tools.json",
                                   "obs-control.json", "custom-sounds/" + kSoundName, "creator-avatars/" + kAvatarName,
                                   "obs/overlays.sqlite"}));
}

// The sequence traced: with neither root, or only the plain root's document, the plain root wins.
// The studio root wins once it has its exact partition folder or its own document. A partition
// folder with a longer name does not count, so removing the studio document falls back to the
// plain root.
TEST(ProfileImport, TheStudioRootIsChosenByItsDocumentOrItsPartitionFolder) {
  Legacy l;
  const fs::path app_data = l.tmp.path() / "appdata";
  EXPECT_EQ(choose_legacy_root(app_data), l.root(false));  // neither exists
  put(l.root(false) / "canonical-user-data.json", R"({"values":{}})");
  EXPECT_EQ(choose_legacy_root(app_data), l.root(false));
  fs::create_directories(l.root(true) / "Partitions" / "velmora-tt-studio");
  EXPECT_EQ(choose_legacy_root(app_data), l.root(true));
  fs::remove_all(l.root(true));
  put(l.root(true) / "canonical-user-data.json", R"({"values":{}})");
  EXPECT_EQ(choose_legacy_root(app_data), l.root(true));
  fs::create_directories(l.root(true) / "Partitions" / "velmora-tt-studiox");
  fs::remove(l.root(true) / "canonical-user-data.json");
  EXPECT_EQ(choose_legacy_root(app_data), l.root(false));
}

// Only the studio document is imported. The plain root's files are not merged in, even those the
// studio root lacks.
TEST(ProfileImport, WithBothRootsOnlyTheStudioOneIsImported) {
  Legacy l;
  l.write_full(false);
  put(l.root(true) / "canonical-user-data.json", R"({"values":{"velq-studio":"yes"}})");
  ASSERT_TRUE(l.run());
  EXPECT_EQ(read(l.profile() / "canonical-user-data.json"), R"({"values":{"velq-studio":"yes"}})");
  EXPECT_EQ(tree(l.profile()), std::set<std::string>{"canonical-user-data.json"});
}

// A studio root chosen only for its partition folder has no document. The import then does nothing
// at all: no profile folder and no marker.
TEST(ProfileImport, AStudioRootWithOnlyItsPartitionsImportsNothing) {
  Legacy l;
  l.write_full(false);
  fs::create_directories(l.root(true) / "Partitions" / "velmora-tt-studio");
  ASSERT_TRUE(l.run());
  EXPECT_FALSE(fs::exists(l.profile()));
  EXPECT_FALSE(l.marker());
}

// Without APPDATA nothing is created. Once the profile has a document of its own, even one that is
// not JSON, the import leaves everything alone.
TEST(ProfileImport, NothingHappensWithoutAppDataOrWithANewDocument) {
  Legacy l;
  l.write_full();
  {
    ScopedEnv unset("APPDATA", std::nullopt);
    ASSERT_TRUE(l.run());
    EXPECT_FALSE(fs::exists(l.profile()));
  }
  put(l.profile() / "canonical-user-data.json", "mine");
  ASSERT_TRUE(l.run());
  EXPECT_EQ(tree(l.profile()), std::set<std::string>{"canonical-user-data.json"});
  EXPECT_EQ(read(l.profile() / "canonical-user-data.json"), "mine");
}

// Everything put here except lower is refused. That covers other names, 63 characters, the wrong
// extension, a trailing suffix, a folder, links to a valid file or to a folder outside, and a name
// that is not UTF-8. A valid name is therefore not enough; the entry must also be a regular file
// that is not a link.
TEST(ProfileImport, OnlyHashNamedRegularFilesAreCopied) {
  Legacy l;
  l.write_full();
  const fs::path sounds = l.root() / "custom-sounds";
  const std::string lower = std::string(64, 'c') + ".sound";
  put(sounds / lower, "lower");
  put(sounds / "notes.txt", "x");
  put(sounds / (std::string(63, 'a') + ".sound"), "x");
  put(sounds / (std::string(64, 'a') + ".avatar"), "x");
  put(sounds / (std::string(64, 'a') + ".sound.bak"), "x");
  fs::create_directories(sounds / (std::string(64, 'd') + ".sound"));
  fs::create_symlink(sounds / lower, sounds / (std::string(64, 'e') + ".sound"));
  fs::create_symlink(l.tmp.path(), sounds / (std::string(64, 'f') + ".sound"));
  put(sounds / (std::string(60, 'a') + "\xFF\xFE" + "aa.sound"), "x");  // not valid UTF-8

  ASSERT_TRUE(l.run());
  EXPECT_EQ(velmora::testing::entry_names(l.profile() / "custom-sounds"), (std::set<std::string>{kSoundName, lower}));
}

// Files already in the profile win, and an archive file in the old root is taken over the
// document's archive value. After one successful run the import counts as done. A second run
// copies nothing new, does not re-read the document, and does not bring back a file deleted from
// the profile.
TEST(ProfileImport, ExistingFilesAreNeverReplacedAndASecondRunDoesNothing) {
  Legacy l;
  l.write_full();
  put(l.root() / "canonical-user-archive.json", "archive file");
  put(l.profile() / "live-tools.json", "new live tools");
  ASSERT_TRUE(l.run());
  EXPECT_EQ(read(l.profile() / "live-tools.json"), "new live tools");
  EXPECT_EQ(read(l.profile() / "canonical-user-archive.json"), "archive file");  // the file wins over the value

  const auto before = tree(l.profile());
  const std::string document = read(l.profile() / "canonical-user-data.json");
  put(l.root() / "custom-sounds" / (std::string(64, '9') + ".sound"), "later");
  put(l.root() / "canonical-user-data.json", R"({"values":{"velq-later":"x"}})");
  fs::remove(l.profile() / "obs-control.json");
  ASSERT_TRUE(l.run());
  EXPECT_EQ(tree(l.profile()), [&] {
    auto t = before;
    t.erase("obs-control.json");
    return t;
  }());
  EXPECT_EQ(read(l.profile() / "canonical-user-data.json"), document);
}

TEST(ProfileImport, ADocumentOver64MiBIsRefused) {
  Legacy l;
  l.write_full();
  const fs::path document = l.root() / "canonical-user-data.json";
  // Shrinking to 0 and then growing to one byte past the bound makes a sparse file of that size
  // without writing 64 MiB of data.
  fs::resize_file(document, 0);
  fs::resize_file(document, kLegacyDocumentMaxBytes + 1);  // sparse
  const auto result = l.run();
  ASSERT_FALSE(result);
  // The refusal text is compared exactly, and invalid_data marks the failure as one caused by the
  // data rather than by a write.
  EXPECT_EQ(result.error().message, "Profil jest za duży.");
  EXPECT_TRUE(result.error().invalid_data);
  // Nothing was written; the document went aside, so no later start reads it again.
  EXPECT_EQ(tree(l.profile()), std::set<std::string>{});
  EXPECT_FALSE(fs::exists(document));
  EXPECT_EQ(aside(l.root(), "canonical-user-data.damaged-").size(), 1u);
}

// values must be an object, inside a document that is itself an object. A document that does not
// parse carries the JSON reader's own text, found here by the word "parse". In every case
// live-tools.json is not copied either, so a bad document stops the import before any copy.
TEST(ProfileImport, AnUnusableDocumentIsRefused) {
  const struct {
    std::string document;
    std::string message;  // empty: the JSON reader's own text
  } cases[] = {
      {R"({"schema":2})", "Nieprawidłowy profil."},
      {R"({"values":[]})", "Nieprawidłowy profil."},
      {R"({"values":"x"})", "Nieprawidłowy profil."},
      {R"([{"values":{}}])", "Nieprawidłowy profil."},
      {R"({"values":{})", ""},
  };
  for (const auto& c : cases) {
    Legacy l;
    put(l.root() / "canonical-user-data.json", c.document);
    put(l.root() / "live-tools.json", "{}");
    const auto result = l.run();
    ASSERT_FALSE(result) << c.document;
    if (c.message.empty()) {
      EXPECT_NE(result.error().message.find("parse"), std::string::npos) << result.error().message;
    } else {
      EXPECT_EQ(result.error().message, c.message);
    }
    EXPECT_FALSE(fs::exists(l.profile() / "live-tools.json")) << c.document;
  }
}

// From the table: 0, -1 and 70000 are refused while 65535 is accepted. 4455.0 and "4455" are
// refused, schema must be exactly 1, and the top level must be an object. A refused file is simply
// left out and the import still succeeds. autoConnect survives only as a true boolean with no
// stored password, and the output always carries an empty encryptedPassword.
TEST(ProfileImport, ObsSettingsNeedAUsablePortAndSchema) {
  const struct {
    std::string old;
    std::string imported;  // empty: not imported
  } cases[] = {
      {R"({"port":4455,"schema":1,"autoConnect":true})",
       R"({"autoConnect":true,"encryptedPassword":"","port":4455,"schema":1})"},
      {R"({"port":4455,"schema":1,"autoConnect":true,"encryptedPassword":""})",
       R"({"autoConnect":true,"encryptedPassword":"","port":4455,"schema":1})"},
      {R"({"port":4455,"schema":1,"autoConnect":true,"encryptedPassword":"AQID"})",
       R"({"autoConnect":false,"encryptedPassword":"","port":4455,"schema":1})"},
      {R"({"port":65535,"schema":1,"autoConnect":"yes"})",
       R"({"autoConnect":false,"encryptedPassword":"","port":65535,"schema":1})"},
      {R"({"port":0,"schema":1})", ""},
      {R"({"port":70000,"schema":1})", ""},
      {R"({"port":-1,"schema":1})", ""},
      {R"({"port":4455.0,"schema":1})", ""},
      {R"({"port":"4455","schema":1})", ""},
      {R"({"port":4455,"schema":2})", ""},
      {R"({"port":4455})", ""},
      {R"([4455])", ""},
  };
  for (const auto& c : cases) {
    Legacy l;
    put(l.root() / "canonical-user-data.json", R"({"values":{}})");
    put(l.root() / "obs-control.json", c.old);
    ASSERT_TRUE(l.run()) << c.old;
    EXPECT_EQ(fs::exists(l.profile() / "obs-control.json"), !c.imported.empty()) << c.old;
    if (!c.imported.empty()) EXPECT_EQ(read(l.profile() / "obs-control.json"), c.imported) << c.old;
  }
}

// Each open, write, sync and link of an import failing in turn (writes cut
// short, so some fail half-way through a file): the import fails, leaves no
// temporary file, no document (placed last) and its retry marker; the next
// start without the failure imports everything.
TEST(ProfileImport, AFailedWriteRemovesItsTemporaryFile) {
  using velmora::testing::FaultTurn;
  using velmora::testing::FileCall;
  // A sound much larger than the other files, so an injected write failure can land part-way
  // through copying it.
  const std::string sound(100'000, 's');
  const std::error_code full = std::make_error_code(std::errc::no_space_on_device);
  // For each kind of file call, the body runs repeatedly with a different call of that kind
  // failing with no_space_on_device. When turn.failed() is false the injected failure was never
  // reached, and the run must succeed.
  for (FileCall kind : {FileCall::open_write, FileCall::write, FileCall::sync_file, FileCall::sync_path, FileCall::link}) {
    const int failed = velmora::testing::fail_each_call_in_turn(kind, full, 4096, [&](FaultTurn& turn) {
      Legacy l;
      l.write_full();
      put(l.root() / "custom-sounds" / kSoundName, sound);
      auto result = turn([&] { return l.run(); });
      if (!turn.failed()) {
        EXPECT_TRUE(result);
        return;
      }
      // After a reached failure: no document, the marker in place, and no .tmp file anywhere. A
      // clean run afterwards must copy everything and clear the marker.
      ASSERT_FALSE(result);
      EXPECT_FALSE(fs::exists(l.profile() / "canonical-user-data.json"));
      EXPECT_TRUE(l.marker());
      for (const auto& entry : fs::recursive_directory_iterator(l.profile())) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
      }
      ASSERT_TRUE(l.run());
      EXPECT_FALSE(l.marker());
      EXPECT_EQ(read(l.profile() / "custom-sounds" / kSoundName), sound);
      EXPECT_EQ(read(l.profile() / "creator-avatars" / kAvatarName), "avatar bytes");
      EXPECT_EQ(l.overlay_users(), std::vector<std::string>{"old-user"});
      EXPECT_TRUE(fs::exists(l.profile() / "canonical-user-data.json"));
    });
    // At least one turn must actually fail; otherwise this kind of call was never exercised.
    EXPECT_GE(failed, 1) << velmora::testing::file_call_name(kind);
  }
}

// Another program holds the old overlay database.
struct LockCase {
  // name labels the case in failure messages.
  std::string name;
  std::vector<std::string> hold;  // run on the other connection and kept open
};

// The other connection keeps an exclusive transaction open, once with a rollback journal and once
// in WAL mode with exclusive locking. Either way the import cannot read the database within 200ms.
// The error then names SQLite, the marker stays, and every step before the overlay copy is in
// place. The document, placed last, is not.
TEST(ProfileImport, ALockedOverlayDatabaseFailsTheImportAndKeepsWhatWasCopied) {
  const LockCase cases[] = {
      {"rollback journal, exclusive transaction", {"PRAGMA journal_mode=DELETE", "BEGIN EXCLUSIVE",
                                                   "INSERT INTO obs_overlays(user_id) VALUES('pending')"}},
      {"write-ahead log, exclusive locking", {"PRAGMA journal_mode=WAL", "PRAGMA locking_mode=EXCLUSIVE",
                                              "BEGIN EXCLUSIVE", "INSERT INTO obs_overlays(user_id) VALUES('pending')"}},
  };
  for (const auto& c : cases) {
    Legacy l;
    l.write_full();
    Sql other(l.root() / "obs" / "overlays.sqlite");
    for (const auto& sql : c.hold) other.exec(sql);

    const auto result = l.run(200ms);
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().message.find("SQLite"), std::string::npos) << result.error().message;
    EXPECT_TRUE(l.marker()) << c.name;
    // Everything before the overlay step is in place; no temporary file is left.
    EXPECT_EQ(tree(l.profile()),
              (std::set<std::string>{"canonical-user-archive.json", "live-tools.json", "obs-control.json",
                                     "custom-sounds/" + kSoundName, "creator-avatars/" + kAvatarName,
                                     std::string(kImportRetryMarkerName)}))
        << c.name;
  }
}

// In WAL mode a reader sees the last commit even while a write transaction is open. The copy
// therefore holds the committed row and not the uncommitted one, and the rollback afterwards only
// closes the transaction.
TEST(ProfileImport, AWriterInWalModeDoesNotBlockTheCopy) {
  Legacy l;
  l.write_full();
  Sql other(l.root() / "obs" / "overlays.sqlite");
  other.exec("PRAGMA journal_mode=WAL");
  other.exec("INSERT INTO obs_overlays(user_id) VALUES('committed')");
  other.exec("BEGIN IMMEDIATE");
  other.exec("INSERT INTO obs_overlays(user_id) VALUES('uncommitted')");
  ASSERT_TRUE(l.run(200ms));
  EXPECT_EQ(l.overlay_users(), (std::vector<std::string>{"committed", "old-user"}));
  other.exec("ROLLBACK");
}

TEST(ProfileImport, AFailedImportIsRetriedAtTheNextStart) {
  Legacy l;
  l.write_full();
  auto locker = std::make_unique<Sql>(l.root() / "obs" / "overlays.sqlite");
  locker->exec("BEGIN EXCLUSIVE");
  locker->exec("INSERT INTO obs_overlays(user_id) VALUES('pending')");

  // First start: the import fails; the start goes on, creates its own empty
  // overlay database, and the web client saves its first document.
  ASSERT_FALSE(l.run(200ms));
  ASSERT_TRUE(l.marker());
  Legacy::write_overlays(l.profile() / "obs" / "overlays.sqlite", {});
  {
    Sql fresh(l.profile() / "obs" / "overlays.sqlite");
    // The empty database is put in WAL mode so the test can check that replacing it leaves no -wal
    // file behind.
    fresh.exec("PRAGMA journal_mode=WAL");
  }
  put(l.profile() / "canonical-user-data.json", R"({"schema":2,"updatedAt":1,"values":{"velq-new":"1"}})");
  // Releasing the lock here lets the second start read the old database.
  locker.reset();

  // Second start: the old database replaces the empty one; the new document stays.
  const auto second = l.run(200ms);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(l.marker());
  EXPECT_EQ(l.overlay_users(), std::vector<std::string>{"old-user"});
  EXPECT_EQ(read(l.profile() / "canonical-user-data.json"), R"({"schema":2,"updatedAt":1,"values":{"velq-new":"1"}})");
  EXPECT_FALSE(fs::exists(l.profile() / "obs" / "overlays.sqlite-wal"));

  // Third start: the import is done.
  put(l.root() / "custom-sounds" / (std::string(64, '7') + ".sound"), "later");
  ASSERT_TRUE(l.run());
  EXPECT_FALSE(fs::exists(l.profile() / "custom-sounds" / (std::string(64, '7') + ".sound")));
}

// A retry that puts the old overlay database in place of an empty one, with
// each folder made, rename and removal failing in turn: a failed import
// keeps its retry marker and the empty database whole (a removal the import
// may pass over can let it finish), and the next start imports everything.
TEST(ProfileImport, AFailedStepOfARetryKeepsTheMarkerAndTheEmptyDatabase) {
  using velmora::testing::FaultTurn;
  using velmora::testing::FileCall;
  // io_error this time; unlike the write test, each turn also starts from an earlier failure's
  // marker and an empty profile database.
  const std::error_code broken = std::make_error_code(std::errc::io_error);
  for (FileCall kind : {FileCall::make_folder, FileCall::rename, FileCall::remove}) {
    const int failed = velmora::testing::fail_each_call_in_turn(kind, broken, [&](FaultTurn& turn) {
      Legacy l;
      l.write_full();
      Legacy::write_overlays(l.profile() / "obs" / "overlays.sqlite", {});
      put(l.profile() / kImportRetryMarkerName, "earlier failure\n");
      auto result = turn([&] { return l.run(); });
      if (!turn.failed()) {
        EXPECT_TRUE(result);
        return;
      }
      // A failed removal may be passed over and the import may still succeed, so only the other
      // kinds must fail. Whenever it does fail, the marker remains and the profile database is
      // either still empty or already the old one, never a mix of the two.
      if (kind != FileCall::remove) EXPECT_FALSE(result);
      if (!result) {
        EXPECT_TRUE(l.marker());
        const auto users = l.overlay_users();
        EXPECT_TRUE(users.empty() || users == std::vector<std::string>{"old-user"});
      }
      ASSERT_TRUE(l.run());
      EXPECT_FALSE(l.marker());
      EXPECT_EQ(l.overlay_users(), std::vector<std::string>{"old-user"});
      EXPECT_EQ(read(l.profile() / "creator-avatars" / kAvatarName), "avatar bytes");
      EXPECT_TRUE(fs::exists(l.profile() / "canonical-user-data.json"));
    });
    EXPECT_GE(failed, 1) << velmora::testing::file_call_name(kind);
  }
}

// A retry replaces the profile's overlay database only while it is empty. A row in either table
// keeps it as it is, and the old rows are not merged in. The marker is still cleared and the other
// files are still copied.
TEST(ProfileImport, ARetryKeepsAnOverlayDatabaseWithUserRows) {
  const struct {
    std::string name;
    std::string rows;
  } cases[] = {
      {"an account row", "INSERT INTO obs_overlays(user_id) VALUES('new-user')"},
      {"a stored sound", "INSERT INTO obs_media(id,user_id) VALUES('m','new-user')"},
  };
  for (const auto& c : cases) {
    Legacy l;
    l.write_full();
    put(l.profile() / "canonical-user-data.json", R"({"values":{}})");
    put(l.profile() / kImportRetryMarkerName, "earlier failure\n");
    Legacy::write_overlays(l.profile() / "obs" / "overlays.sqlite", {});
    // The temporary Sql closes its connection at the end of this statement, before the import
    // opens the file.
    Sql(l.profile() / "obs" / "overlays.sqlite").exec(c.rows);

    ASSERT_TRUE(l.run()) << c.name;
    EXPECT_FALSE(l.marker()) << c.name;
    Sql db(l.profile() / "obs" / "overlays.sqlite");
    EXPECT_EQ(db.column("SELECT user_id FROM obs_overlays UNION SELECT user_id FROM obs_media"),
              std::vector<std::string>{"new-user"})
        << c.name;
    // The rest of the import was retried.
    EXPECT_EQ(read(l.profile() / "custom-sounds" / kSoundName), "sound bytes") << c.name;
  }
}

// A document nested a million levels deep (2 MB, far under the size bound)
// is refused with the nesting bound's text, not a crash; it goes aside, and
// the next start neither reads it again nor says anything.
TEST(ProfileImport, ADeeplyNestedDocumentIsRefusedOnceAndKeptAside) {
  Legacy l;
  l.write_full();
  // Nesting this deep in extra would exhaust the stack of a reader that recursed without a bound.
  const std::size_t depth = 1'000'000;
  std::string deep = R"({"values":{"velq-settings":"x"},"extra":)";
  deep.append(depth, '[');
  deep.append(depth, ']');
  deep += "}";
  put(l.root() / "canonical-user-data.json", deep);

  // The first run refuses the document, reports where it went, and moves it aside with its bytes
  // unchanged. No marker is written because the data failed, not a write. The second run finds no
  // document in the old root and stays silent.
  std::expected<void, ImportError> first;
  const std::string said = said_while([&] { first = l.run(); });
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().message.find("nesting deeper than 512 levels"), std::string::npos) << first.error().message;
  EXPECT_TRUE(first.error().invalid_data);
  EXPECT_NE(said.find("zachowano go jako"), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(l.root() / "canonical-user-data.json"));
  ASSERT_EQ(aside(l.root(), "canonical-user-data.damaged-").size(), 1u);
  EXPECT_EQ(read(l.root() / *aside(l.root(), "canonical-user-data.damaged-").begin()), deep);
  EXPECT_FALSE(fs::exists(l.profile() / "canonical-user-data.json"));
  EXPECT_FALSE(l.marker());

  std::expected<void, ImportError> second;
  EXPECT_EQ(said_while([&] { second = l.run(); }), "");
  EXPECT_TRUE(second);
}

// Links in the old root are never followed: not to a file elsewhere (a key,
// settings that would switch the relay on with someone else's token), not to
// a folder elsewhere, not to a database elsewhere. The rest is imported.
TEST(ProfileImport, LinksOutOfTheOldRootAreNotFollowed) {
  Legacy l;
  l.write_full();
  const fs::path elsewhere = l.tmp.path() / "elsewhere";
  put(elsewhere / "id_ed25519", "PRIVATE KEY");
  put(elsewhere / "live-tools.json", R"({"mode":"standard","relayEnabled":true,"token":")" + std::string(64, 'e') + "\"}");
  put(elsewhere / "obs-control.json", R"({"autoConnect":true,"port":4455,"schema":1})");
  put(elsewhere / "sounds" / (std::string(64, '5') + ".sound"), "someone else's");
  Legacy::write_overlays(elsewhere / "overlays.sqlite", {"someone-else"});
  const fs::path r = l.root();
  // Three files, the sound folder and the database are each replaced by a link to a copy
  // elsewhere.
  for (const char* name : {"canonical-user-archive.json", "live-tools.json", "obs-control.json"}) fs::remove(r / name);
  fs::create_symlink(elsewhere / "id_ed25519", r / "canonical-user-archive.json");
  fs::create_symlink(elsewhere / "live-tools.json", r / "live-tools.json");
  fs::create_symlink(elsewhere / "obs-control.json", r / "obs-control.json");
  fs::remove_all(r / "custom-sounds");
  fs::create_directory_symlink(elsewhere / "sounds", r / "custom-sounds");
  fs::remove(r / "obs" / "overlays.sqlite");
  fs::create_symlink(elsewhere / "overlays.sqlite", r / "obs" / "overlays.sqlite");

  const auto result = l.run();
  ASSERT_TRUE(result) << result.error().message;
  // Only the document, the archive taken from its value, and the avatar come through. The linked
  // settings, sounds and database are all absent.
  EXPECT_EQ(tree(l.profile()),
            (std::set<std::string>{"canonical-user-data.json", "canonical-user-archive.json",
                                   "creator-avatars/" + kAvatarName}));
  // The archive is the document's own value, never the linked file.
  EXPECT_EQ(read(l.profile() / "canonical-user-archive.json"), "archived text");
}

// Each file is read only up to what its own reader accepts: a sparse 512 MiB
// OBS settings file is not read into memory; it is said once, kept aside,
// and the rest of the import completes. Settings that do not parse go the
// same way.
TEST(ProfileImport, UnusableObsSettingsAreSaidOnceAndLeftOut) {
  const struct {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string said;
  } cases[] = {
      {"sparse 512 MiB", [](const fs::path& p) {
         // Shrinking and then growing gives a 512 MiB sparse file, so the test does not write that
         // much data.
         fs::resize_file(p, 0);
         fs::resize_file(p, 512ull << 20);
       },
       "większy niż 1048576 bajtów"},
      {"not JSON", [](const fs::path& p) { put(p, R"({"port":4455,)"); }, "parse error"},
      {"nested too deep", [](const fs::path& p) { put(p, std::string(100'000, '[') + std::string(100'000, ']')); },
       "nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Legacy l;
    l.write_full();
    const fs::path settings = l.root() / "obs-control.json";
    c.make(settings);
    std::expected<void, ImportError> result;
    const std::string said = said_while([&] { result = l.run(); });
    ASSERT_TRUE(result) << result.error().message;
    // One line: the file, why, and where it went.
    EXPECT_TRUE(said.starts_with("Velmora TT Nevri: Import profilu Velmora TT: " + settings.string() + " (")) << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_NE(said.find("): nie daje się odczytać; zachowano go jako "), std::string::npos) << said;
    // Exactly one newline: the whole report is a single line.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_FALSE(fs::exists(settings));
    // The unreadable settings are moved aside, and the rest of the import still completes without
    // a marker.
    EXPECT_EQ(aside(l.root(), "obs-control.damaged-").size(), 1u);
    EXPECT_FALSE(fs::exists(l.profile() / "obs-control.json"));
    EXPECT_EQ(read(l.profile() / "live-tools.json"), R"({"mode":"browser","relayEnabled":true,"token":"t"})");
    EXPECT_TRUE(fs::exists(l.profile() / "canonical-user-data.json"));
    EXPECT_FALSE(l.marker());
  }
}

// Copied files are bounded too: one larger than its reader accepts is left
// out with a line that gives the limit with its noun in the right form, and
// the import completes.
TEST(ProfileImport, ACopiedFileLargerThanItsReaderAcceptsIsLeftOut) {
  // Each size is one byte over that file's limit, and the message repeats the limit. 1048576 takes
  // one form of the noun, while 262144 and 8396804 take the other.
  const struct {
    std::string file;
    std::uintmax_t size;
    std::string said;
  } cases[] = {
      {"live-tools.json", (1u << 20) + 1, " jest większy niż 1048576 bajtów; nie zaimportowano go"},
      {"creator-avatars/" + kAvatarName, 262'145, " jest większy niż 262144 bajty; nie zaimportowano go"},
      {"custom-sounds/" + kSoundName, 8'396'805, " jest większy niż 8396804 bajty; nie zaimportowano go"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Legacy l;
    l.write_full();
    // make_preferred gives the separators the import uses when it prints the path, so the search
    // string matches on Windows.
    const fs::path big = (l.root() / c.file).make_preferred();
    fs::resize_file(big, c.size);
    std::expected<void, ImportError> result;
    const std::string said = said_while([&] { result = l.run(); });
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_NE(said.find(big.string() + c.said), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(l.profile() / c.file)) << c.file;
    EXPECT_TRUE(fs::exists(l.profile() / "canonical-user-data.json"));
  }
}

// A FIFO at `path`; Windows has none (the case below is left out there).
bool make_fifo(const fs::path& path) {
#ifdef _WIN32
  (void)path;
  return false;
#else
  // mode 0600 keeps the FIFO to the current user.
  return ::mkfifo(path.c_str(), 0600) == 0;
#endif
}

// A FIFO in a file's place never holds the start-up up.
TEST(ProfileImport, AFifoInPlaceOfAFileIsPassedBy) {
  // Opening a FIFO to read waits for a writer, and no writer ever comes. The import passes both
  // by: the archive falls back to the document's value and the OBS settings are left out.
  Legacy l;
  l.write_full();
  for (const char* name : {"canonical-user-archive.json", "obs-control.json"}) {
    fs::remove(l.root() / name);
    ASSERT_TRUE(make_fifo(l.root() / name));
  }
  const auto result = l.run();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(fs::exists(l.profile() / "obs-control.json"));
  EXPECT_EQ(read(l.profile() / "canonical-user-archive.json"), "archived text");
}

// Only string values whose key has the prefix and its dash survive. Numbers, null, objects, the
// bare prefix, other keys and the offline-user key are dropped. The archive value is kept by this
// filter, although the first test shows the imported document without it.
TEST(ProfileImport, RetainedValues) {
  Json values = Json::parse(
      R"({"velq-a":"1","velq-b":2,"velq-c":null,"velq-d":{"x":"y"},"velq-offline-user":"u","velq":"v","other":"o","velq-archive":"kept here"})");
  retain_legacy_values(values);
  EXPECT_EQ(values, Json::parse(R"({"velq-a":"1","velq-archive":"kept here"})"));
}

}  // namespace
}  // namespace velmora::migration
