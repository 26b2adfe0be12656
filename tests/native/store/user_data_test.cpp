#include "native/store/user_data.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <map>
#include <set>

#include "base/async/runtime.hpp"
#include "platform/files.hpp"
#include "native/app/dispatch.hpp"
#include "native/app/native_context.hpp"
#include "native/store/store_fixture.hpp"
#include "support/file_faults.hpp"
#include "support/lines_seen.hpp"
#include "support/system_text.hpp"
#include "support/temp_dir.hpp"

namespace velmora::store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::uint64_t kFirstStamp = 1'700'000'000'000;

// A profile folder with its store. Every clock reading is one millisecond
// later than the one before, so backup names are predictable and distinct.
class Profile : public StoreProfile {
 public:
  Profile() {
    store->clock = [this] { return stamp.fetch_add(1); };
  }

  Json load() { return rt.block_on(load_user_data(*store)); }
  bool save(const Json& values) { return rt.block_on(save_user_data(*store, values)); }
  fs::path document() const { return dir / "canonical-user-data.json"; }
  fs::path archive() const { return dir / "canonical-user-archive.json"; }
  fs::path backups() const { return dir / "canonical-user-data-backups"; }

  std::optional<std::string> read(const fs::path& path) const {
    auto text = read_file_limited(path, std::size_t{1} << 28);
    if (!text) return std::nullopt;
    return *text;
  }
  void put(const fs::path& path, std::string_view text) const {
    ASSERT_TRUE(write_file_atomic_sync(path, text));
  }
  // The stored document's values, checked to be whole JSON.
  Json stored_values() const {
    auto text = read(document());
    if (!text) return Json();
    return Json::parse(*text).at("values");
  }

  std::atomic<std::uint64_t> stamp{kFirstStamp};
};

const Json kEmptyReply = Json::parse(R"({"schema":2,"updatedAt":0,"values":{}})");

TEST(UserData, NoDocumentLoadsEmptyAndAnEmptySaveWritesNothing) {
  Profile p;
  EXPECT_EQ(p.load(), kEmptyReply);
  EXPECT_TRUE(p.save(Json::object()));
  EXPECT_TRUE(p.names_in(p.dir.path()).empty());
}

TEST(UserData, FirstSaveWritesTheCompactDocumentAndNoBackup) {
  Profile p;
  ASSERT_TRUE(p.save(Json{{"velq-b", "2"}, {"velq-a", "1"}}));
  EXPECT_EQ(p.read(p.document()), R"({"schema":2,"updatedAt":1700000000000,"values":{"velq-a":"1","velq-b":"2"}})");
  EXPECT_EQ(p.names_in(p.dir.path()), std::set<std::string>{"canonical-user-data.json"});
  EXPECT_EQ(p.load(), Json::parse(R"({"schema":2,"updatedAt":1700000000000,"values":{"velq-a":"1","velq-b":"2"}})"));
}

TEST(UserData, OnlyVelqStringsAreStored) {
  Profile p;
  const Json values = Json::parse(
      R"({"velq-a":"kept","theme":"dark","velq-n":5,"velq-o":{"x":"y"},"velq-t":true,"velq-l":[],"velq-z":null,"velq":"short","velq-archive":"moved elsewhere"})");
  ASSERT_TRUE(p.save(values));
  EXPECT_EQ(p.stored_values(), Json({{"velq-a", "kept"}}));
}

TEST(UserData, TextsAreEscapedOnlyWhereJsonRequires) {
  Profile p;
  ASSERT_TRUE(p.save(Json{{"velq-a", "q\"b\\n\n\x01/\xC5\xBC\x7F"}}));
  const std::string text = *p.read(p.document());
  EXPECT_NE(text.find(R"("velq-a":"q\"b\\n\n\u0001/)" "\xC5\xBC\x7F" R"(")"), std::string::npos) << text;
}

TEST(UserData, LoadRepliesFromWhatIsStored) {
  struct Case {
    const char* stored;
    const char* reply;
  };
  const Case cases[] = {
      {R"({"schema":1,"updatedAt":12,"values":{"velq-a":"1"}})", R"({"schema":2,"updatedAt":12,"values":{"velq-a":"1"}})"},
      {R"({"schema":2,"updatedAt":-5,"values":{}})", R"({"schema":2,"updatedAt":0,"values":{}})"},
      {R"({"schema":2,"updatedAt":1.5,"values":{}})", R"({"schema":2,"updatedAt":0,"values":{}})"},
      {R"({"schema":2,"updatedAt":1e3,"values":{}})", R"({"schema":2,"updatedAt":0,"values":{}})"},
      {R"({"schema":2,"updatedAt":"123","values":{}})", R"({"schema":2,"updatedAt":0,"values":{}})"},
      {R"({"schema":2,"updatedAt":18446744073709551615,"values":{}})",
       R"({"schema":2,"updatedAt":18446744073709551615,"values":{}})"},
      {R"({"schema":2,"updatedAt":18446744073709551616,"values":{}})", R"({"schema":2,"updatedAt":0,"values":{}})"},
      {R"({"updatedAt":7,"values":{"velq-a":"1","velq-archive":"old","velq-n":1,"other":"x"}})",
       R"({"schema":2,"updatedAt":7,"values":{"velq-a":"1"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Profile p;
    p.put(p.document(), c.stored);
    EXPECT_EQ(p.load(), Json::parse(c.reply));
    // Loading a document that reads never changes the file.
    EXPECT_EQ(p.read(p.document()), c.stored);
  }
}

// A damaged document at load is kept aside once, said on standard error, and
// replaced by the newest backup that reads whole (damaged backups skipped);
// with no such backup, by the empty document.
TEST(UserData, ADamagedDocumentLoadsTheNewestWholeBackup) {
  const char* damaged_texts[] = {
      "{\"schema\":2,\"updatedAt\":9,\"values\":{\"velq-a\":\"trunc",
      "[1,2]",
      "",
      R"({"schema":2,"updatedAt":7,"values":[]})",
      "\xFF\xFE{}",
  };
  for (const bool with_backups : {true, false}) {
    for (const char* damaged : damaged_texts) {
      SCOPED_TRACE(std::string(damaged) + (with_backups ? " with backups" : " without backups"));
      Profile p;
      std::string whole;
      if (with_backups) {
        ASSERT_TRUE(p.save(Json{{"velq-a", "first"}}));
        ASSERT_TRUE(p.save(Json{{"velq-a", "second"}}));
        whole = *p.read(p.document());
        ASSERT_TRUE(p.save(Json{{"velq-a", "third"}}));
        // Newer than every good backup, and damaged itself.
        p.put(p.backups() / "canonical-user-data-1800000000000.json", "{\"schema\":2,\"values\":{");
      }
      p.put(p.document(), damaged);

      ::testing::internal::CaptureStderr();
      const Json reply = p.load();
      const std::string err = ::testing::internal::GetCapturedStderr();
      if (with_backups) {
        EXPECT_EQ(reply, user_data_reply(Json::parse(whole)));
        EXPECT_EQ(reply["values"], Json({{"velq-a", "second"}}));
        EXPECT_EQ(p.read(p.document()), whole);
      } else {
        EXPECT_EQ(reply, kEmptyReply);
        EXPECT_EQ(Json::parse(*p.read(p.document())), kEmptyReply);
      }
      std::vector<std::string> kept;
      for (const auto& name : p.names_in(p.dir.path())) {
        if (name.starts_with("canonical-user-data.damaged-")) kept.push_back(name);
      }
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(p.read(p.dir / kept[0]), damaged);
      EXPECT_NE(err.find(kept[0]), std::string::npos) << err;

      // Said once: the next load reads the restored document quietly.
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(p.load(), reply);
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
      std::size_t copies = 0;
      for (const auto& name : p.names_in(p.dir.path())) copies += name.starts_with("canonical-user-data.damaged-");
      EXPECT_EQ(copies, 1u);
    }
  }
}

// Each open, write, sync and rename of a save failing in turn, with ten
// backups kept: the save answers false and leaves the document and every
// backup as they were, and no other file; the save after the last failing
// call succeeds.
TEST(UserData, FailedSavesLeaveTheBackupsAsTheyWere) {
  using testing::FileCall;
  Profile p;
  for (int i = 0; i <= 11; ++i) ASSERT_TRUE(p.save(Json{{"velq-a", std::to_string(i)}}));
  auto backups = [&] {
    std::map<std::string, std::string> out;
    for (const auto& name : p.names_in(p.backups())) out[name] = *p.read(p.backups() / name);
    return out;
  };
  ASSERT_EQ(backups().size(), 10u);
  int saves = 0;
  const std::error_code full = std::make_error_code(std::errc::no_space_on_device);
  for (FileCall kind : {FileCall::open_write, FileCall::write, FileCall::sync_file, FileCall::rename}) {
    const int failed = testing::fail_each_call_in_turn(kind, full, 4096, [&](testing::FaultTurn& turn) {
      const auto before = backups();
      const auto document = p.read(p.document());
      const bool saved = turn([&] {
        return p.save(Json{{"velq-a", "big"}, {"velq-pad", std::string(20000, static_cast<char>('a' + ++saves % 26))}});
      });
      if (!turn.failed()) {
        EXPECT_TRUE(saved);
        return;
      }
      EXPECT_FALSE(saved);
      EXPECT_EQ(backups(), before);
      EXPECT_EQ(p.read(p.document()), document);
      EXPECT_EQ(p.names_in(p.dir.path()),
                (std::set<std::string>{"canonical-user-data.json", "canonical-user-data-backups"}));
    });
    EXPECT_GE(failed, 1) << testing::file_call_name(kind);
  }
}

// A document that could not be read is backed up by copying its file
// durably; when the copy cannot read it either, the save fails and leaves
// the document and its backups as they were.
TEST(UserData, AnUnreadDocumentIsBackedUpByItsFileOrTheSaveFails) {
  using testing::FileCall;
  const std::error_code broken = std::make_error_code(std::errc::io_error);
  Profile p;
  ASSERT_TRUE(p.save(Json{{"velq-a", "first"}}));
  ASSERT_TRUE(p.save(Json{{"velq-a", "second"}}));
  const auto document = p.read(p.document());
  const auto backups = p.names_in(p.backups());
  {
    testing::FileFaults faults;
    faults.fail_from(FileCall::read, 1, broken);
    EXPECT_FALSE(p.save(Json{{"velq-a", "third"}}));
    EXPECT_GE(faults.failed(FileCall::read), 2);  // the document's read and the copy's
  }
  EXPECT_EQ(p.read(p.document()), document);
  EXPECT_EQ(p.names_in(p.backups()), backups);
  EXPECT_EQ(p.names_in(p.dir.path()),
            (std::set<std::string>{"canonical-user-data.json", "canonical-user-data-backups"}));
  {
    testing::FileFaults faults;
    faults.fail(FileCall::read, 1, broken);
    EXPECT_TRUE(p.save(Json{{"velq-a", "third"}}));
  }
  EXPECT_EQ(p.stored_values(), (Json{{"velq-a", "third"}}));
  const auto now = p.names_in(p.backups());
  std::vector<std::string> added;
  std::set_difference(now.begin(), now.end(), backups.begin(), backups.end(), std::back_inserter(added));
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(p.read(p.backups() / added.front()), document);
}

// What a line says of a file another program holds: on Windows a virus
// scanner or a backup tool that opened it without sharing it, given the
// platform's wait and then answered as in use.
const std::error_code kInUse = std::make_error_code(std::errc::device_or_resource_busy);
const std::string kInUseText =
    ": plik jest u\u017cywany przez inny program (np. antywirus albo program do kopii zapasowych): zamknij go lub "
    "spr\u00f3buj ponownie za chwil\u0119";

// A save that gives up on a file in use says which file, once: the document
// that could not be read for its backup, the backup, the document's
// replacement, the archive. The document stays as it was.
TEST(UserData, ASaveThatGivesUpOnAFileInUseNamesIt) {
  using testing::FileCall;
  const std::string cannot_back_up = "Velmora TT Nevri: dane aplikacji: nie mo\u017cna skopiowa\u0107 dokumentu do kopii "
                                     "zapasowych: ";
  enum class File { document, backup, archive };
  const struct Case {
    const char* name;
    FileCall call;
    int nth;       // the call of its kind that fails
    bool onwards;  // and every one after it
    File file;     // the file in use, which the line names
    std::string said;  // the line up to the file's path
  } cases[] = {
      {"the document, read and copied", FileCall::open_read, 1, true, File::document, cannot_back_up},
      {"the backup", FileCall::rename, 1, false, File::backup, cannot_back_up},
      {"the document's replacement", FileCall::rename, 2, false, File::document,
       "Velmora TT Nevri: dane aplikacji: nie mo\u017cna zapisa\u0107 dokumentu "},
      {"the archive", FileCall::open_write, 1, false, File::archive,
       "Velmora TT Nevri: dane aplikacji: nie mo\u017cna zapisa\u0107 pliku archiwum "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p;
    if (c.file == File::archive) {
      p.put(p.document(), R"({"schema":2,"updatedAt":5,"values":{"velq-a":"1","velq-archive":"abc"}})");
    } else {
      ASSERT_TRUE(p.save(Json{{"velq-a", "1"}}));
    }
    const auto before = p.read(p.document());
    testing::LinesSeen seen;
    bool saved = true;
    {
      testing::FileFaults faults;
      if (c.onwards) {
        faults.fail_from(c.call, c.nth, kInUse);
      } else {
        faults.fail(c.call, c.nth, kInUse);
      }
      saved = p.save(Json{{"velq-a", "2"}});
      EXPECT_GE(faults.failed(c.call), 1);
    }
    EXPECT_FALSE(saved);
    EXPECT_EQ(p.read(p.document()), before);
    fs::path file = c.file == File::archive ? p.archive() : p.document();
    if (c.file == File::backup) {
      // Named by the save's last clock reading.
      file = p.backups() / (std::string(kUserBackupPrefix) + std::to_string(p.stamp.load() - 1) +
                            std::string(kUserBackupSuffix));
    }
    EXPECT_EQ(seen.lines(), std::vector<std::string>{c.said + path_to_utf8(file) + kInUseText});
  }
}

// A document in use when it is loaded is neither read nor kept aside: the
// line names it, and it stays where it is for the next load.
TEST(UserData, ALoadThatCannotReadOrKeepADocumentInUseNamesIt) {
  using testing::FileCall;
  Profile p;
  ASSERT_TRUE(p.save(Json{{"velq-a", "1"}}));
  const auto before = p.read(p.document());
  testing::LinesSeen seen;
  {
    testing::FileFaults faults;
    faults.fail_from(FileCall::open_read, 1, kInUse).fail_from(FileCall::link, 1, kInUse);
    EXPECT_EQ(p.load(), kEmptyReply);
    EXPECT_GE(faults.failed(FileCall::link), 1);
  }
  EXPECT_EQ(seen.lines(), std::vector<std::string>{"Velmora TT Nevri: dane aplikacji: zapisany dokument " +
                                                   path_to_utf8(p.document()) +
                                                   ": nie daje si\u0119 odczyta\u0107 ani od\u0142o\u017cy\u0107 na bok (" +
                                                   kInUseText.substr(2) + ")."});
  EXPECT_EQ(p.read(p.document()), before);
  EXPECT_EQ(p.names_in(p.dir.path()), std::set<std::string>{"canonical-user-data.json"});
}

TEST(UserData, InvalidArgumentsAnswerFalseAndWriteNothing) {
  const std::vector<std::vector<Json>> argument_lists = {
      {}, {Json()}, {Json("velq-a")}, {Json::array({"velq-a"})}, {Json(5)}, {Json(true)},
  };
  for (const auto& args : argument_lists) {
    SCOPED_TRACE(Json(args).dump());
    Profile p;
    EXPECT_EQ(p.command("saveUserData", args), Json(false));
    EXPECT_TRUE(p.names_in(p.dir.path()).empty());
  }
}

TEST(UserData, StoreCommandsReplyThroughTheHandler) {
  Profile p;
  EXPECT_EQ(p.command("loadUserData", {}), kEmptyReply);
  EXPECT_EQ(p.command("saveUserData", {Json{{"velq-a", "1"}}, Json("ignored")}), Json(true));
  EXPECT_EQ(p.command("loadUserData", {Json("ignored")})["values"], Json({{"velq-a", "1"}}));
  // A name of no command has no reply at all (the server answers it as unknown).
  EXPECT_FALSE(p.rt.block_on(app::dispatch_native_command("noSuchStoreCommand", {}, p.ctx)).has_value());
}

TEST(UserData, AnArchiveOnlySaveChangesNothing) {
  for (const Json& archive : {Json("text"), Json(5), Json(), Json::object()}) {
    SCOPED_TRACE(archive.dump());
    Profile p;
    ASSERT_TRUE(p.save(Json{{"velq-a", "1"}}));
    const auto before = p.read(p.document());
    const auto mtime = fs::last_write_time(p.document());
    EXPECT_TRUE(p.save(Json{{"velq-archive", archive}, {"theme", "dark"}}));
    EXPECT_EQ(p.read(p.document()), before);
    EXPECT_EQ(fs::last_write_time(p.document()), mtime);
    EXPECT_FALSE(fs::exists(p.backups()));
    EXPECT_FALSE(fs::exists(p.archive()));
  }
}

TEST(UserData, SavingTheSameValuesAgainTouchesNothing) {
  Profile p;
  ASSERT_TRUE(p.save(Json{{"velq-a", "1"}}));
  ASSERT_TRUE(p.save(Json{{"velq-a", "2"}, {"velq-b", "x"}}));
  ASSERT_EQ(p.names_in(p.backups()).size(), 1u);
  const auto before = p.read(p.document());
  const auto mtime = fs::last_write_time(p.document());
  // Same values in another order, with non-stored members beside them.
  EXPECT_TRUE(p.save(Json{{"velq-b", "x"}, {"velq-a", "2"}, {"theme", "dark"}}));
  EXPECT_EQ(p.read(p.document()), before);
  EXPECT_EQ(fs::last_write_time(p.document()), mtime);
  EXPECT_EQ(p.names_in(p.backups()).size(), 1u);
}

TEST(UserData, EachChangingSaveBacksUpThePreviousDocument) {
  Profile p;
  ASSERT_TRUE(p.save(Json{{"velq-a", "first"}}));
  const auto first = p.read(p.document());
  ASSERT_TRUE(p.save(Json{{"velq-a", "second"}}));
  // Stamps: ...000 the first document, ...001 the second one, ...002 the backup made after it.
  EXPECT_EQ(p.names_in(p.backups()), std::set<std::string>{"canonical-user-data-1700000000002.json"});
  EXPECT_EQ(p.read(p.backups() / "canonical-user-data-1700000000002.json"), first);
  EXPECT_EQ(p.stored_values(), Json({{"velq-a", "second"}}));
}

TEST(UserData, BackupsArePrunedToTheTenNewest) {
  Profile p;
  ASSERT_TRUE(p.save(Json{{"velq-a", "0"}}));
  std::vector<std::string> documents;
  std::set<std::string> expected_names;
  for (int i = 1; i <= 11; ++i) {
    documents.push_back(*p.read(p.document()));
    // The new document takes the next stamp, the backup the one after.
    const std::uint64_t backup_stamp = p.stamp.load() + 1;
    ASSERT_TRUE(p.save(Json{{"velq-a", std::to_string(i)}}));
    if (i >= 2) expected_names.insert("canonical-user-data-" + std::to_string(backup_stamp) + ".json");
  }
  EXPECT_EQ(p.names_in(p.backups()), expected_names);
  // The newest backup is the document before the last save, byte for byte.
  EXPECT_EQ(p.read(p.backups() / *expected_names.rbegin()), documents.back());
  EXPECT_EQ(p.stored_values(), Json({{"velq-a", "11"}}));
}

TEST(UserData, TheStoredArchiveMovesOutOnce) {
  struct Case {
    const char* name;
    const char* stored_archive;  // value of velq-archive in the stored document
    std::optional<std::string> existing_archive_file;
    std::optional<std::string> archive_file_after;
    bool rewritten;  // the document is rewritten (and backed up)
  };
  const Case cases[] = {
      {"absent file gets the text", "abc", std::nullopt, "abc", true},
      {"existing file is never changed", "abc", "older", "older", true},
      {"raw text, not JSON", "line \"1\"\n\xC5\xBC", std::nullopt, "line \"1\"\n\xC5\xBC", true},
      {"empty archive is no archive", "", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p;
    const std::string stored =
        dump_json(Json{{"schema", 2}, {"updatedAt", 5}, {"values", {{"velq-a", "1"}, {"velq-archive", c.stored_archive}}}});
    p.put(p.document(), stored);
    if (c.existing_archive_file) p.put(p.archive(), *c.existing_archive_file);
    // The same values: only an archive forces the rewrite.
    ASSERT_TRUE(p.save(Json{{"velq-a", "1"}}));
    EXPECT_EQ(p.read(p.archive()), c.archive_file_after);
    if (c.rewritten) {
      EXPECT_EQ(p.stored_values(), Json({{"velq-a", "1"}}));
      ASSERT_EQ(p.names_in(p.backups()).size(), 1u);
      EXPECT_EQ(p.read(p.backups() / *p.names_in(p.backups()).begin()), stored);
    } else {
      EXPECT_EQ(p.read(p.document()), stored);
      EXPECT_FALSE(fs::exists(p.backups()));
    }
  }
}

TEST(UserData, AnArchiveThatCannotBeLookedUpIsNotWritten) {
  Profile p;
  const std::string stored = R"({"schema":2,"updatedAt":5,"values":{"velq-a":"1","velq-archive":"abc"}})";
  p.put(p.document(), stored);
  // A link to itself: looking it up fails with something other than "not found".
  fs::create_symlink("canonical-user-archive.json", p.archive());
  testing::LinesSeen seen;
  EXPECT_FALSE(p.save(Json{{"velq-a", "2"}}));
  EXPECT_EQ(seen.lines(), std::vector<std::string>{"Velmora TT Nevri: dane aplikacji: nie mo\u017cna sprawdzi\u0107 "
                                                   "pliku archiwum " +
                                                   path_to_utf8(p.archive()) + ": " + testing::system_error_text(ELOOP)});
  EXPECT_EQ(p.read(p.document()), stored);
  EXPECT_TRUE(fs::is_symlink(p.archive()));
  EXPECT_FALSE(fs::exists(p.backups()));
}

TEST(UserData, ADocumentThatCannotBeLookedUpIsNotReplaced) {
  Profile p;
  fs::create_symlink("canonical-user-data.json", p.document());
  EXPECT_EQ(p.load(), kEmptyReply);
  testing::LinesSeen seen;
  EXPECT_FALSE(p.save(Json{{"velq-a", "1"}}));
  EXPECT_EQ(seen.lines(), std::vector<std::string>{"Velmora TT Nevri: dane aplikacji: nie mo\u017cna sprawdzi\u0107 "
                                                   "zapisanego dokumentu " +
                                                   path_to_utf8(p.document()) + ": " + testing::system_error_text(ELOOP)});
  EXPECT_TRUE(fs::is_symlink(p.document()));
}

TEST(UserData, ADocumentThatIsAFolderIsNotReplaced) {
  Profile p;
  fs::create_directory(p.document());
  std::ofstream(p.document() / "inside") << "x";
  EXPECT_EQ(p.load(), kEmptyReply);
  EXPECT_FALSE(p.save(Json{{"velq-a", "1"}}));
  EXPECT_TRUE(fs::is_directory(p.document()));
  EXPECT_TRUE(fs::exists(p.document() / "inside"));
}

TEST(UserData, ADamagedDocumentIsKeptBeforeItIsReplaced) {
  const char* damaged_texts[] = {
      "{\"schema\":2,\"values\":{\"velq-a\":\"trunc",
      "[\"velq-a\"]",
      R"({"schema":2,"updatedAt":5})",
      R"({"schema":2,"updatedAt":5,"values":"velq-a"})",
      "\xFF\xFE{}",
  };
  for (const char* damaged : damaged_texts) {
    SCOPED_TRACE(damaged);
    Profile p;
    // Damaged after the web client loaded it: the save finds it.
    p.put(p.document(), damaged);
    // Nothing to store: the damaged document stays as it is.
    ASSERT_TRUE(p.save(Json::object()));
    EXPECT_EQ(p.read(p.document()), damaged);

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(p.save(Json{{"velq-a", "new"}}));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(p.stored_values(), Json({{"velq-a", "new"}}));

    std::vector<std::string> kept;
    for (const auto& name : p.names_in(p.dir.path())) {
      if (name.starts_with("canonical-user-data.damaged-")) kept.push_back(name);
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].ends_with(".json"));
    EXPECT_EQ(p.read(p.dir / kept[0]), damaged);
    EXPECT_NE(err.find(kept[0]), std::string::npos) << err;
    // The backups hold it as well.
    ASSERT_EQ(p.names_in(p.backups()).size(), 1u);
    EXPECT_EQ(p.read(p.backups() / *p.names_in(p.backups()).begin()), damaged);

    // Once replaced, the document is sound again and no further copy is made.
    ASSERT_TRUE(p.save(Json{{"velq-a", "newer"}}));
    std::size_t copies = 0;
    for (const auto& name : p.names_in(p.dir.path())) copies += name.starts_with("canonical-user-data.damaged-");
    EXPECT_EQ(copies, 1u);
  }
}

TEST(UserData, TheDocumentBoundIsTwoToTheTwentySixBytes) {
  Profile p;
  p.stamp = kFirstStamp;
  const std::string head = R"({"schema":2,"updatedAt":1700000000000,"values":{"velq-a":")";
  const std::string tail = R"("}})";
  const std::size_t fill = kUserDataMaxBytes - head.size() - tail.size();
  {
    Json values = {{"velq-a", std::string(fill + 1, 'x')}};
    p.stamp = kFirstStamp;
    EXPECT_FALSE(p.save(values));
    EXPECT_TRUE(p.names_in(p.dir.path()).empty());
  }
  {
    Json values = {{"velq-a", std::string(fill, 'x')}};
    p.stamp = kFirstStamp;
    EXPECT_TRUE(p.save(values));
    EXPECT_EQ(fs::file_size(p.document()), kUserDataMaxBytes);
  }
  {
    // Over the bound with a document present: no backup, no change.
    Json values = {{"velq-a", std::string(fill, 'y') + "y"}};
    p.stamp = kFirstStamp;
    EXPECT_FALSE(p.save(values));
    EXPECT_EQ(fs::file_size(p.document()), kUserDataMaxBytes);
    EXPECT_FALSE(fs::exists(p.backups()));
  }
}

TEST(UserData, AnArchiveOverTheBoundIsNeitherWrittenNorDropped) {
  Profile p;
  const std::string stored = dump_json(
      Json{{"schema", 2}, {"updatedAt", 5}, {"values", {{"velq-a", "1"}, {"velq-archive", std::string(kUserDataMaxBytes + 1, 'x')}}}});
  p.put(p.document(), stored);
  EXPECT_FALSE(p.save(Json{{"velq-a", "2"}}));
  EXPECT_FALSE(fs::exists(p.archive()));
  EXPECT_FALSE(fs::exists(p.backups()));
  EXPECT_EQ(fs::file_size(p.document()), stored.size());
}

TEST(UserData, ConcurrentSavesNeverInterleave) {
  Profile p;
  const std::string initial_values = "initial";
  ASSERT_TRUE(p.save(Json{{"velq-a", initial_values}}));
  const std::string initial = *p.read(p.document());

  constexpr int kSaves = 8;
  std::vector<Json> arguments;
  for (int i = 0; i < kSaves; ++i) {
    // Large enough that the file work of one save overlaps the arrival of others.
    arguments.push_back(Json{{"velq-a", std::to_string(i)}, {"velq-pad", std::string(200'000 + i * 1000, 'a' + i)}});
  }
  std::vector<std::future<bool>> saves;
  std::vector<std::future<Json>> loads;
  for (const Json& values : arguments) {
    saves.push_back(asio::co_spawn(p.rt.executor(), save_user_data(*p.store, values), asio::use_future));
    loads.push_back(asio::co_spawn(p.rt.executor(), load_user_data(*p.store), asio::use_future));
  }
  for (auto& s : saves) EXPECT_TRUE(s.get());
  // A load between the saves sees one whole document: the initial one or one save's.
  for (auto& l : loads) {
    const Json values = l.get()["values"];
    const bool known = values == Json{{"velq-a", initial_values}} ||
                       std::find(arguments.begin(), arguments.end(), values) != arguments.end();
    EXPECT_TRUE(known) << values.dump().substr(0, 80);
  }

  // Each save backed up exactly the document before it: the backups and the
  // final document together are the initial document and every save, once.
  std::multiset<std::string> seen;
  const auto backups = p.names_in(p.backups());
  ASSERT_EQ(backups.size(), static_cast<std::size_t>(kSaves));
  for (const auto& name : backups) seen.insert(Json::parse(*p.read(p.backups() / name))["values"]["velq-a"]);
  const Json final_values = p.stored_values();
  seen.insert(final_values["velq-a"].get<std::string>());
  std::multiset<std::string> expected{initial_values};
  for (int i = 0; i < kSaves; ++i) expected.insert(std::to_string(i));
  EXPECT_EQ(seen, expected);
  // The last write is whole.
  const int last = std::stoi(final_values["velq-a"].get<std::string>());
  EXPECT_EQ(final_values, arguments[static_cast<std::size_t>(last)]);
}

}  // namespace
}  // namespace velmora::store
