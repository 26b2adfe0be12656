#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "base/async/runtime.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AtomicWrite, TemporaryNames) {
  EXPECT_EQ(atomic_temp_path("/p/live-tools.json", "0123456789abcdef"), "/p/live-tools.0123456789abcdef.tmp");
  EXPECT_EQ(atomic_temp_path("/p/notes", "0123456789abcdef"), "/p/notes.0123456789abcdef.tmp");
  EXPECT_EQ(atomic_temp_path("/p/a.b.json", "0123456789abcdef"), "/p/a.b.0123456789abcdef.tmp");
}

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto target = dir / "canonical-user-data.json";
  ASSERT_TRUE(write_file_atomic_sync(target, "first"));
  ASSERT_TRUE(write_file_atomic_sync(target, "second, longer"));
  EXPECT_EQ(read_file_limited(target, 100).value(), "second, longer");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"canonical-user-data.json"});
}

TEST(AtomicWrite, KeepsTheModeOfTheReplacedFile) {
  TempDir dir;
  const auto target = dir / "live-tools.json";
  ASSERT_TRUE(write_file_atomic_sync(target, "{}"));
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_TRUE(write_file_atomic_sync(target, "{\"a\":1}"));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicWrite, FailedRenameRemovesTheTemporaryFile) {
  TempDir dir;
  const auto target = dir / "busy";
  fs::create_directory(target);
  fs::create_directory(target / "inside");  // a non-empty folder cannot be replaced
  auto r = write_file_atomic_sync(target, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"busy"});
}

TEST(AtomicWrite, MissingFolderIsAnError) {
  TempDir dir;
  auto r = write_file_atomic_sync(dir / "no/such/file.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
}

TEST(AtomicWrite, AsyncFormRunsOnTheBlockingPool) {
  TempDir dir;
  Runtime rt(2);
  const auto target = dir / "a.json";
  auto r = rt.block_on(write_file_atomic(target, std::string(1 << 20, 'z')));
  ASSERT_TRUE(r);
  EXPECT_EQ(fs::file_size(target), 1u << 20);
}

// Create-only placement: a new file gets exactly the bytes, an existing one
// is kept as it is, and no temporary file is left either way.
TEST(PlaceNewFile, WritesOnlyWhenNothingIsThere) {
  testing::TempDir dir;
  const fs::path target = dir / "new.json";
  auto fill = [](std::string bytes) {
    return [bytes](int fd) { return write_all(fd, bytes); };
  };
  ASSERT_TRUE(place_new_file(target, fill("first")).has_value());
  ASSERT_TRUE(place_new_file(target, fill("second")).has_value());
  EXPECT_EQ(read_file_limited(target, 100).value(), "first");
  EXPECT_EQ((fs::status(target).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  auto failed = place_new_file(dir / "failing", [](int) { return std::make_error_code(std::errc::io_error); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, std::errc::io_error);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ReadLimited, ExactLimitAndOneOver) {
  TempDir dir;
  const auto f = dir / "f";
  ASSERT_TRUE(write_file_atomic_sync(f, std::string(100, 'a')));
  EXPECT_TRUE(read_file_limited(f, 100));
  auto over = read_file_limited(f, 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), std::errc::file_too_large);
  EXPECT_FALSE(read_file_limited(dir / "missing", 10));
}

}  // namespace
}  // namespace velmora
