#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <regex>

#include "base/async/runtime.hpp"
#include "platform/file_ops.hpp"
#include "support/file_faults.hpp"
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

// The replaced file stays reachable through the answered descriptor until
// it closes; a missing target answers no descriptor; a failed rename
// leaves the target as it was.
TEST(AtomicWrite, ReplacingKeepsTheOldFileOpenUntilReleased) {
  TempDir dir;
  const auto target = dir / "sound";
  ASSERT_TRUE(write_file_atomic_sync(target, "old bytes"));
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);

  auto temp = write_temp_file_sync(target, "new");
  ASSERT_TRUE(temp);
  auto old = replace_with_temp_file_keeping_old_sync(*temp, target);
  ASSERT_TRUE(old);
  ASSERT_GE(old->get(), 0);
  struct stat kept {};
  ASSERT_EQ(::fstat(old->get(), &kept), 0);
  EXPECT_EQ(kept.st_ino, before.st_ino);
  EXPECT_EQ(kept.st_nlink, 0u);
  EXPECT_EQ(read_file_limited(target, 100).value(), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"sound"});

  const auto fresh = dir / "fresh";
  temp = write_temp_file_sync(fresh, "first");
  ASSERT_TRUE(temp);
  old = replace_with_temp_file_keeping_old_sync(*temp, fresh);
  ASSERT_TRUE(old);
  EXPECT_LT(old->get(), 0);
  EXPECT_EQ(read_file_limited(fresh, 100).value(), "first");

  const auto busy = dir / "busy";
  fs::create_directories(busy / "inside");
  temp = write_temp_file_sync(busy, "x");
  ASSERT_TRUE(temp);
  EXPECT_FALSE(replace_with_temp_file_keeping_old_sync(*temp, busy));
  EXPECT_TRUE(fs::is_directory(busy / "inside"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"busy", "fresh", "sound"}));
}

// The head is asked for only once the rest is in the temporary file behind
// a placeholder of the head's size, written out rather than left a hole (so
// putting the head in place allocates nothing); the file then holds the head
// and the rest. A head of another size, or none, fails and leaves no file.
TEST(AtomicWrite, HeadLastWritesTheRestFirstThenTheHeadInItsPlace) {
  TempDir dir;
  const auto target = dir / "a.sound";
  const std::string front(8192, 'h');
  const std::string rest(100000, 'r');
  struct stat asked {};
  auto head = [&]() -> std::optional<std::string> {
    for (const auto& name : names_in(dir.path())) {
      if (name.ends_with(".tmp")) ::stat((dir / name).c_str(), &asked);
    }
    return front;
  };
  auto temp = write_temp_file_head_last_sync(target, rest, front.size(), head);
  ASSERT_TRUE(temp);
  EXPECT_EQ(static_cast<std::size_t>(asked.st_size), front.size() + rest.size());
  EXPECT_GE(static_cast<std::size_t>(asked.st_blocks) * 512, front.size() + rest.size());
  ASSERT_TRUE(replace_with_temp_file_sync(*temp, target));
  EXPECT_EQ(read_file_limited(target, 200000).value(), front + rest);

  for (auto wrong : {std::optional<std::string>("HEAD"), std::optional<std::string>()}) {
    auto failed = write_temp_file_head_last_sync(dir / "b.sound", rest, front.size(), [&] { return wrong; });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), std::errc::invalid_argument);
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.sound"});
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

// Reading into a string replaces what it held, in the memory it already
// has when that is large enough.
TEST(ReadLimited, IntoAStringUsesItsMemoryAgain) {
  TempDir dir;
  const auto small = dir / "small";
  const auto large = dir / "large";
  ASSERT_TRUE(write_file_atomic_sync(small, "short"));
  ASSERT_TRUE(write_file_atomic_sync(large, std::string(300000, 'b')));
  std::string out(400000, 'x');
  const char* memory = out.data();
  ASSERT_TRUE(read_file_limited_into(large, 300000, out));
  EXPECT_EQ(out, std::string(300000, 'b'));
  EXPECT_EQ(out.data(), memory);
  ASSERT_TRUE(read_file_limited_into(small, 300000, out));
  EXPECT_EQ(out, "short");
  EXPECT_EQ(out.data(), memory);
  auto over = read_file_limited_into(large, 299999, out);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), std::errc::file_too_large);
  std::string empty;
  ASSERT_TRUE(read_file_limited_into(large, 300000, empty));
  EXPECT_EQ(empty.size(), 300000u);
  EXPECT_FALSE(read_file_limited_into(dir / "missing", 10, empty));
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

// Each open, write, sync and rename of a durable replacement failing in turn
// (writes cut short, so some fail half-way through the file): the call
// answers the failure, the file holds what it held and no temporary file is
// left. A folder sync that fails after the rename only weakens durability:
// the new bytes stand.
TEST(AtomicWrite, AFailingCallLeavesTheOldFileWhole) {
  using testing::FileCall;
  const std::error_code full = std::make_error_code(std::errc::no_space_on_device);
  const std::string fresh(40000, 'n');
  using Write = std::function<std::expected<void, std::error_code>(const fs::path&)>;
  const struct {
    const char* name;
    Write write;
  } roads[] = {
      {"whole", [&](const fs::path& target) { return write_file_atomic_sync(target, fresh); }},
      {"head last",
       [&](const fs::path& target) -> std::expected<void, std::error_code> {
         auto temp = write_temp_file_head_last_sync(target, fresh.substr(4), 4,
                                                    [] { return std::optional<std::string>("nnnn"); });
         if (!temp) return std::unexpected(temp.error());
         return replace_with_temp_file_sync(*temp, target);
       }},
      {"keeping the old file open",
       [&](const fs::path& target) -> std::expected<void, std::error_code> {
         auto temp = write_temp_file_sync(target, fresh);
         if (!temp) return std::unexpected(temp.error());
         auto old = replace_with_temp_file_keeping_old_sync(*temp, target);
         if (!old) return std::unexpected(old.error());
         return {};
       }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    for (FileCall kind : {FileCall::open_write, FileCall::write, FileCall::sync, FileCall::rename}) {
      const int failed = testing::fail_each_call_in_turn(kind, full, 4096, [&](testing::FaultTurn& turn) {
        TempDir dir;
        const auto target = dir / "settings.json";
        ASSERT_TRUE(write_file_atomic_sync(target, "old"));
        auto written = turn([&] { return road.write(target); });
        if (!turn.failed()) {
          EXPECT_TRUE(written);
          return;
        }
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), full);
        EXPECT_EQ(read_file_limited(target, 1 << 20).value(), "old");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
      });
      EXPECT_GE(failed, 1) << testing::file_call_name(kind);
    }
    TempDir dir;
    const auto target = dir / "settings.json";
    ASSERT_TRUE(write_file_atomic_sync(target, "old"));
    testing::FileFaults faults;
    faults.fail_from(FileCall::sync_folder, 1, std::make_error_code(std::errc::io_error));
    EXPECT_TRUE(road.write(target));
    EXPECT_GE(faults.failed(FileCall::sync_folder), 1);
    faults.clear();
    EXPECT_EQ(read_file_limited(target, 1 << 20).value(), fresh);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
  }
}

// Create-only placement with each of its calls failing in turn: the
// failure is answered and nothing is left, neither the file nor its
// temporary; when only the folder's sync after the link fails, the failure
// is answered and the file is there whole.
TEST(PlaceNewFile, AFailingCallLeavesNothingBehind) {
  using testing::FileCall;
  const std::error_code broken = std::make_error_code(std::errc::io_error);
  const std::string bytes(20000, 'p');
  for (FileCall kind : {FileCall::open_write, FileCall::write, FileCall::sync, FileCall::link, FileCall::sync_folder}) {
    const int failed = testing::fail_each_call_in_turn(kind, broken, 4096, [&](testing::FaultTurn& turn) {
      TempDir dir;
      const auto target = dir / "sound";
      auto placed = turn([&] { return place_new_file(target, [&](int fd) { return write_all(fd, bytes); }); });
      if (!turn.failed()) {
        EXPECT_TRUE(placed.has_value());
      } else {
        ASSERT_FALSE(placed.has_value());
        EXPECT_EQ(placed.error().code, broken);
      }
      if (!turn.failed() || kind == FileCall::sync_folder) {
        EXPECT_EQ(read_file_limited(target, 1 << 20).value(), bytes);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"sound"});
      } else {
        EXPECT_TRUE(names_in(dir.path()).empty());
      }
    });
    EXPECT_GE(failed, 1) << testing::file_call_name(kind);
  }
}

// A damaged file kept aside while each call of the keeping fails in turn:
// the file itself stays whole where it was, and a kept copy, when one is
// there, is whole too; a failure is answered.
TEST(KeepDamagedFile, AFailingCallKeepsTheFileWhereItWas) {
  using testing::FileCall;
  const std::error_code broken = std::make_error_code(std::errc::io_error);
  const std::string damaged(30000, 'd');
  const struct {
    KeepAside how;
    std::vector<FileCall> kinds;
  } cases[] = {
      {KeepAside::move, {FileCall::rename}},
      {KeepAside::copy, {FileCall::link, FileCall::open_write, FileCall::write, FileCall::sync}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how == KeepAside::move ? "moved" : "copied");
    for (FileCall kind : c.kinds) {
      const int failed = testing::fail_each_call_in_turn(kind, broken, [&](testing::FaultTurn& turn) {
        TempDir dir;
        const auto file = dir / "state.json";
        ASSERT_TRUE(write_file_atomic_sync(file, damaged));
        auto kept = turn([&] {
          // Links refused: the bytes are written into a new file instead.
          if (c.how == KeepAside::copy && kind != FileCall::link) {
            turn.faults.fail_from(FileCall::link, 1, std::make_error_code(std::errc::operation_not_permitted));
          }
          return keep_file_aside(file, "state.damaged.json", c.how, damaged);
        });
        const auto names = names_in(dir.path());
        if (kept) {
          EXPECT_EQ(read_file_limited(*kept, 1 << 20).value(), damaged);
        } else {
          EXPECT_EQ(names, std::vector<std::string>{"state.json"});
        }
        if (c.how == KeepAside::copy || !kept) EXPECT_EQ(read_file_limited(file, 1 << 20).value(), damaged);
        for (const auto& name : names) EXPECT_FALSE(name.ends_with(".tmp")) << name;
      });
      EXPECT_GE(failed, 1) << testing::file_call_name(kind);
    }
  }
}

}  // namespace
}  // namespace velmora

namespace velmora::platform {
namespace {

// What an open gave: the file's bytes, or the error's condition.
std::string opened_text(const ConfinedFolder& folder, const std::filesystem::path& name) {
  auto fd = folder.open(name);
  if (!fd) return "error: " + std::make_error_condition(static_cast<std::errc>(fd.error().value())).message();
  auto st = entry_status(fd->get());
  if (!st) return "no status";
  if (st->kind == EntryKind::folder) return "folder";
  if (st->kind != EntryKind::regular) return "other";
  return read_exact_at(fd->get(), static_cast<std::size_t>(st->size), 0).value_or("unreadable");
}

// A confined folder opens what lies inside it once every link is resolved,
// whatever the links on the way, and nothing outside it.
TEST(ConfinedFolder, OpensWhatLiesInsideOnly) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const auto web = dir / "res" / "web-client";
  fs::create_directories(web / "sub");
  std::ofstream(web / "app.js") << "inside";
  std::ofstream(web / "sub" / "x.js") << "deeper";
  std::ofstream(dir / "res" / "secret.txt") << "outside";
  fs::create_symlink(dir / "res" / "secret.txt", web / "passwd.txt");        // out, absolute
  fs::create_symlink("../secret.txt", web / "relative-out.txt");            // out, relative
  fs::create_directory_symlink(dir / "res", web / "linked");                 // a folder out
  fs::create_symlink(web / "app.js", web / "same.js");                      // in, absolute
  fs::create_symlink("../app.js", web / "sub" / "up.js");                    // in, through ".."
  fs::create_symlink("/proc/self/root" + (dir / "res" / "secret.txt").string(), web / "proc.txt");
  fs::create_symlink("loop", web / "loop");
  ASSERT_EQ(::mkfifo((web / "pipe").c_str(), 0600), 0);
  const std::string missing = "error: " + std::make_error_condition(std::errc::no_such_file_or_directory).message();
  const std::string outside = "error: " + std::make_error_condition(std::errc::cross_device_link).message();
  const std::string loop = "error: " + std::make_error_condition(std::errc::too_many_symbolic_link_levels).message();
  const struct {
    const char* name;
    std::string expected;
  } cases[] = {
      {"app.js", "inside"},
      {"sub/x.js", "deeper"},
      {"sub", "folder"},
      {"missing.js", missing},
      {"sub/missing.js", missing},
      {"passwd.txt", outside},
      {"relative-out.txt", outside},
      {"linked/secret.txt", outside},
      {"linked", outside},
      {"linked/web-client/app.js", "inside"},  // out and back in
      {"same.js", "inside"},
      {"sub/up.js", "inside"},
      {"proc.txt", outside},
      {"loop", loop},
      {"pipe", "other"},  // opened at once, without a writer
  };
  // The same folder answers every case, the first one finding it.
  ConfinedFolder folder(web);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opened_text(folder, c.name), c.expected);
  }
}

// A folder that is not there yet is found by the first open that finds it.
TEST(ConfinedFolder, AMissingFolderIsLookedForAgain) {
  testing::TempDir dir;
  ConfinedFolder folder(dir / "later");
  EXPECT_FALSE(folder.open("app.js").has_value());
  std::filesystem::create_directories(dir / "later");
  std::ofstream(dir / "later" / "app.js") << "now";
  EXPECT_EQ(opened_text(folder, "app.js"), "now");
}

}  // namespace
}  // namespace velmora::platform
