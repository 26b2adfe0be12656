/*
 * Tests the store's file helpers: pruning a folder to its newest matching files, clearing files
 * named by a hash, hashed file names and data URLs. Files are made with set write times so
 * outcomes follow the times, and the folder is then compared by name. prune_files and
 * clear_hashed_files are awaited on a runtime, while the _sync forms run directly.
 */
#include "native/store/file_helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>

#include "base/async/runtime.hpp"
#include "support/temp_dir.hpp"

namespace velmora::store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Creates or truncates the file with one byte, then sets its write time.
void touch(const fs::path& path, fs::file_time_type when) {
  std::ofstream(path) << "x";
  fs::last_write_time(path, when);
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Taken once, so every time set relative to it keeps a fixed order.
const fs::file_time_type kBase = fs::file_time_type::clock::now() - std::chrono::hours(1);

// Twelve matches at base plus 0 to 11 seconds; keeping 10 removes i = 0 and 1, the -100 and -99
// files, and the three non-matching names stay though they are older.
TEST(PruneFiles, KeepsTheNewestMatchingFiles) {
  TempDir dir;
  Runtime rt(1);
  std::set<std::string> expected;
  // Names sort opposite to their times, so the order can only come from the times.
  for (int i = 0; i < 12; ++i) {
    const std::string name = "canonical-user-data-" + std::to_string(100 - i) + ".json";
    touch(dir / name, kBase + std::chrono::seconds(i));
    if (i >= 2) expected.insert(name);
  }
  // Old, but not matching: never removed.
  for (const char* name : {"canonical-user-data.json", "other-1.json", "canonical-user-data-1.json.bak"}) {
    touch(dir / name, kBase - std::chrono::hours(5));
    expected.insert(name);
  }
  rt.block_on(prune_files(dir.path(), "canonical-user-data-", ".json", 10));
  EXPECT_EQ(names_in(dir.path()), expected);
}

// Three equal times and a limit of 2: the tie keeps the greater paths b and c and removes a.
TEST(PruneFiles, EqualTimesKeepTheGreaterPath) {
  TempDir dir;
  for (const char* name : {"a.avatar", "b.avatar", "c.avatar"}) touch(dir / name, kBase);
  prune_files_sync(dir.path(), "", ".avatar", 2);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"b.avatar", "c.avatar"}));
}

// The folder matches and counts toward the limit of 1, so as the older entry it is the one to go,
// yet it is never deleted.
TEST(PruneFiles, AMatchingFolderCountsButStays) {
  TempDir dir;
  // Windows sets no folder's time through the standard library: the file is
  // made the newer one instead.
  fs::create_directory(dir / "old.avatar");
  touch(dir / "new.avatar", kBase + std::chrono::hours(2));
  prune_files_sync(dir.path(), "", ".avatar", 1);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"new.avatar", "old.avatar"}));
}

TEST(PruneFiles, AbsentFolderDoesNothing) {
  TempDir dir;
  // A missing folder with a limit of 0 raises no error and is not created.
  prune_files_sync(dir / "missing", "", "", 0);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// Only names of exactly 64 hex digits, in either case, plus ".sound" are removed: 63 or 65 digits,
// a non-hex g, another extension, an extra suffix, a differently cased extension and no extension
// all stay, leaving two removed.
TEST(ClearHashedFiles, RemovesOnlyHashNamedFilesOfTheExtension) {
  TempDir dir;
  Runtime rt(1);
  const std::string lower(64, 'a');
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {lower + ".sound", true},
      {upper + ".sound", true},
      {"abc.sound", false},
      {lower + ".sound.bak", false},
      {upper + ".avatar", false},
      {std::string(63, 'a') + ".sound", false},
      {std::string(65, 'a') + ".sound", false},
      {std::string(63, 'a') + "g.sound", false},
      {std::string(64, 'b') + ".Sound", false},  // not beside lower + ".sound": Windows ignores case
      {lower, false},
  };
  std::set<std::string> kept;
  for (const auto& c : cases) {
    touch(dir / c.name, kBase);
    if (!c.removed) kept.insert(c.name);
  }
  auto removed = rt.block_on(clear_hashed_files(dir.path(), "sound"));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(names_in(dir.path()), kept);
}

TEST(ClearHashedFiles, AbsentFolderIsZeroAndAFileIsAnError) {
  TempDir dir;
  // A missing folder counts zero removed, while a path naming a regular file is an error.
  EXPECT_EQ(clear_hashed_files_sync(dir / "missing", "sound").value(), 0u);
  std::ofstream(dir / "plain") << "x";
  EXPECT_FALSE(clear_hashed_files_sync(dir / "plain", "sound").has_value());
}

// The name is 64 lowercase hex digits of the key's digest, a dot and the extension.
TEST(HashedFileName, IsTheSha256OfTheKey) {
  EXPECT_EQ(hashed_file_name("abc", "sound"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.sound");
  EXPECT_EQ(hashed_file_name("", "avatar"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.avatar");
}

TEST(DataUrl, KeepsThePadding) {
  const std::uint8_t png[] = {0x89, 0x50};
  // Two bytes make one block padded with "=", empty data leaves only the prefix, and three bytes
  // need no padding.
  EXPECT_EQ(data_url("image/png", std::span<const std::uint8_t>(png)), "data:image/png;base64,iVA=");
  EXPECT_EQ(data_url("text/plain", std::string_view("")), "data:text/plain;base64,");
  EXPECT_EQ(data_url("image/webp", std::string_view("abc")), "data:image/webp;base64,YWJj");
}

}  // namespace
}  // namespace velmora::store
