#include "platform/files.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <type_traits>

#include "base/async/runtime.hpp"
#include "platform/file_ops.hpp"
#include "platform/text_case.hpp"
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

// The mode a file was given, without following a final link.
unsigned mode_of(const fs::path& path) {
  auto st = platform::entry_status(path, false);
  EXPECT_TRUE(st) << path;
  return st ? st->mode & 0777 : 0;
}

TEST(AtomicWrite, KeepsTheModeOfTheReplacedFile) {
  TempDir dir;
  const auto target = dir / "live-tools.json";
  ASSERT_TRUE(write_file_atomic_sync(target, "{}"));
  ASSERT_FALSE(platform::set_mode(target, 0600));
  ASSERT_TRUE(write_file_atomic_sync(target, "{\"a\":1}"));
  EXPECT_EQ(mode_of(target), 0600u);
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
  const auto before = platform::entry_status(target, false);
  ASSERT_TRUE(before);

  auto temp = write_temp_file_sync(target, "new");
  ASSERT_TRUE(temp);
  auto old = replace_with_temp_file_keeping_old_sync(*temp, target);
  ASSERT_TRUE(old);
  ASSERT_GE(old->get(), 0);
  const auto kept = platform::entry_status(old->get());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->inode, before->inode);
#ifndef _WIN32
  struct stat held {};
  ASSERT_EQ(::fstat(old->get(), &held), 0);
  EXPECT_EQ(held.st_nlink, 0u);  // out of the folder, still held
#endif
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

// The bytes of disk a file holds, where the system tells them (Linux).
std::optional<std::uint64_t> allocated_bytes(const fs::path& path) {
#ifdef _WIN32
  (void)path;
  return std::nullopt;
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
#endif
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
  std::optional<std::uint64_t> size_asked;
  std::optional<std::uint64_t> allocated_asked;
  auto head = [&]() -> std::optional<std::string> {
    for (const auto& name : names_in(dir.path())) {
      if (!name.ends_with(".tmp")) continue;
      if (auto st = platform::entry_status(dir / name, false)) size_asked = st->size;
      allocated_asked = allocated_bytes(dir / name);
    }
    return front;
  };
  auto temp = write_temp_file_head_last_sync(target, rest, front.size(), head);
  ASSERT_TRUE(temp);
  EXPECT_EQ(size_asked, front.size() + rest.size());
  if (allocated_asked) EXPECT_GE(*allocated_asked, front.size() + rest.size());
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
  EXPECT_EQ(mode_of(target), 0600u);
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

// Folders and files whose names are outside ASCII, made, written, read and
// looked at through the layer (Windows takes every path from UTF-8 text).
TEST(Files, NamesOutsideAscii) {
  TempDir dir;
  const fs::path parent = dir.path() / path_from_utf8("Za\u017c\u00f3\u0142\u0107 g\u0119\u015bl\u0105 ja\u017a\u0144");
  const fs::path folder = parent / path_from_utf8("profil \u00df");
  ASSERT_TRUE(create_folders_synced(folder, 0700));
  const fs::path file = folder / path_from_utf8("d\u017awi\u0119k.json");
  ASSERT_TRUE(write_file_atomic_sync(file, "{}"));
  auto back = read_file_limited(file, 16);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "{}");
  EXPECT_EQ(read_file_limited(file, 1).error(), std::errc::file_too_large);
  auto st = platform::entry_status(file, false);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->kind, platform::EntryKind::regular);
  EXPECT_EQ(st->size, 2u);
  EXPECT_EQ(platform::unicode_lower("ZA\u017b\u00d3\u0141\u0106 G\u0119\u015bl\u0105"),
            "za\u017c\u00f3\u0142\u0107 g\u0119\u015bl\u0105");
}

// A symbolic link is seen as one where asked, and never opened through
// where the layer opens without following links.
TEST(Files, LinksAreNotFollowedWhereAsked) {
  TempDir dir;
  {
    auto fd = platform::open_file(dir / "target.txt", platform::OpenFor::writing);
    ASSERT_TRUE(fd);
    ASSERT_FALSE(write_all(fd->get(), "private key"));
  }
  const fs::path link = dir / "link.txt";
  std::error_code made;
  fs::create_symlink(dir / "target.txt", link, made);
  if (made) GTEST_SKIP() << "this system makes no symbolic link here: " << made.message();
  auto status = platform::entry_status(link, false);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->kind, platform::EntryKind::link);
  auto followed = platform::entry_status(link, true);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->kind, platform::EntryKind::regular);
  EXPECT_FALSE(platform::open_no_follow(link));
  EXPECT_TRUE(platform::open_no_follow(dir / "target.txt"));
  EXPECT_FALSE(platform::create_private_file(link));
  EXPECT_EQ(read_file_limited(dir / "target.txt", 100).value(), "private key");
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
    // Only the head written last is flushed by a data sync.
    const bool syncs_data = std::string_view(road.name) == "head last";
    for (FileCall kind :
         {FileCall::open_write, FileCall::write, FileCall::sync_file, FileCall::sync_data, FileCall::rename}) {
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
      EXPECT_GE(failed, kind == FileCall::sync_data && !syncs_data ? 0 : 1) << testing::file_call_name(kind);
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
  for (FileCall kind : {FileCall::open_write, FileCall::write, FileCall::sync_file, FileCall::link, FileCall::sync_folder}) {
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
      {KeepAside::copy, {FileCall::link, FileCall::open_write, FileCall::write, FileCall::sync_file}},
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

// A table that leaves a call out, or sets one to null, does not compile.
static_assert(!std::is_default_constructible_v<decltype(platform::FileCalls::open_confined)>);
static_assert(!std::is_default_constructible_v<platform::FileCalls>);
static_assert(!std::is_constructible_v<decltype(platform::FileCalls::remove_file), std::nullptr_t>);

// Every entry of a table as the function it holds.
std::vector<void (*)()> entries_of(const platform::FileCalls& table) {
  using Entry = void (*)();
  static_assert(std::is_trivially_copyable_v<platform::FileCalls> && sizeof(platform::FileCalls) % sizeof(Entry) == 0);
  std::vector<Entry> out(sizeof(platform::FileCalls) / sizeof(Entry));
  std::memcpy(out.data(), &table, sizeof table);
  return out;
}

// This platform's own table and the tests' counting one: every call set,
// and a kind of failure for each (open_file gives two kinds; the private
// file's open, the creating open, the second rename and the open file's
// mode change share theirs).
TEST(FileCalls, EveryEntryOfTheTablesIsSet) {
  const auto system = entries_of(platform::system_file_calls());
  EXPECT_EQ(system.size(), testing::kFileCallKinds + 3);
  for (std::size_t i = 0; i < system.size(); ++i) EXPECT_NE(system[i], nullptr) << "system entry " << i;
  testing::FileFaults faults;
  const platform::FileCalls* counting = platform::replace_file_calls(nullptr);
  platform::replace_file_calls(counting);
  ASSERT_NE(counting, &platform::system_file_calls());
  const auto counted = entries_of(*counting);
  for (std::size_t i = 0; i < counted.size(); ++i) EXPECT_NE(counted[i], nullptr) << "counting entry " << i;
}

// Each call the durable steps rest on answers the error a test gives it,
// and the file system is left as it was.
TEST(FileCalls, EachCallCanBeFailedOnItsOwn) {
  using testing::FileCall;
  const std::error_code broken = std::make_error_code(std::errc::io_error);
  // Sets up, arms the fault (`arm`) right before the call, and answers what
  // the call answered.
  using Call = std::function<std::error_code(const fs::path& dir, const std::function<void()>& arm)>;
  auto error_of = [](const auto& answer) { return answer ? std::error_code{} : answer.error(); };
  const struct {
    FileCall kind;
    const char* name;
    Call call;
  } cases[] = {
      {FileCall::open_read, "open_file for reading",
       [&](const fs::path& dir, const auto& arm) {
         arm();
         return error_of(platform::open_file(dir / "file", platform::OpenFor::reading));
       }},
      {FileCall::open_write, "open_file for writing",
       [&](const fs::path& dir, const auto& arm) {
         arm();
         auto ec = error_of(platform::open_file(dir / "file", platform::OpenFor::writing));
         EXPECT_EQ(read_file_limited(dir / "file", 100).value(), "bytes");
         return ec;
       }},
      {FileCall::open_write, "create_private_file",
       [&](const fs::path& dir, const auto& arm) {
         arm();
         auto ec = error_of(platform::create_private_file(dir / "new"));
         EXPECT_FALSE(fs::exists(dir / "new"));
         return ec;
       }},
      {FileCall::write, "write_some",
       [&](const fs::path& dir, const auto& arm) {
         auto fd = platform::open_file(dir / "new", platform::OpenFor::writing);
         arm();
         return error_of(platform::write_some(fd->get(), "x", 1));
       }},
      {FileCall::read, "read_some",
       [&](const fs::path& dir, const auto& arm) {
         auto fd = open_for_reading(dir / "file");
         arm();
         char buffer[8];
         return error_of(platform::read_some(fd->get(), buffer, sizeof buffer));
       }},
      {FileCall::close, "close_descriptor",
       [&](const fs::path& dir, const auto& arm) {
         auto fd = open_for_reading(dir / "file");
         arm();
         return fd->close();
       }},
      {FileCall::sync_file, "sync_file",
       [&](const fs::path& dir, const auto& arm) {
         auto fd = platform::open_file(dir / "new", platform::OpenFor::writing);
         arm();
         return platform::sync_file(fd->get());
       }},
      {FileCall::sync_data, "sync_file_data",
       [&](const fs::path& dir, const auto& arm) {
         auto fd = platform::open_file(dir / "new", platform::OpenFor::writing);
         arm();
         return platform::sync_file_data(fd->get());
       }},
      {FileCall::sync_path, "sync_path",
       [&](const fs::path& dir, const auto& arm) {
         arm();
         return fsync_path(dir / "file");
       }},
      {FileCall::sync_folder, "sync_folder",
       [&](const fs::path& dir, const auto& arm) {
         arm();
         return sync_directory(dir);
       }},
      {FileCall::rename, "rename_replacing",
       [&](const fs::path& dir, const auto& arm) {
         arm();
         auto ec = platform::rename_replacing(dir / "file", dir / "other");
         EXPECT_EQ(names_in(dir), std::vector<std::string>{"file"});
         return ec;
       }},
      {FileCall::rename, "rename_no_replace",
       [&](const fs::path& dir, const auto& arm) {
         arm();
         auto ec = platform::rename_no_replace(dir / "file", dir / "other");
         EXPECT_EQ(names_in(dir), std::vector<std::string>{"file"});
         return ec;
       }},
      {FileCall::link, "make_hard_link",
       [&](const fs::path& dir, const auto& arm) {
         arm();
         auto ec = platform::make_hard_link(dir / "file", dir / "other");
         EXPECT_EQ(names_in(dir), std::vector<std::string>{"file"});
         return ec;
       }},
      {FileCall::make_folder, "make_folder",
       [&](const fs::path& dir, const auto& arm) {
         arm();
         auto ec = platform::make_folder(dir / "folder", 0700);
         EXPECT_EQ(names_in(dir), std::vector<std::string>{"file"});
         return ec;
       }},
      {FileCall::make_folder, "create_folders_synced",
       [&](const fs::path& dir, const auto& arm) {
         arm();
         auto made = create_folders_synced(dir / "a" / "b");
         EXPECT_EQ(names_in(dir), std::vector<std::string>{"file"});
         return made ? std::error_code{} : made.error().code;
       }},
      {FileCall::remove, "remove_file",
       [&](const fs::path& dir, const auto& arm) {
         arm();
         auto ec = platform::remove_file(dir / "file");
         EXPECT_EQ(names_in(dir), std::vector<std::string>{"file"});
         return ec;
       }},
      {FileCall::open_no_follow, "open_no_follow",
       [&](const fs::path& dir, const auto& arm) {
         arm();
         return error_of(platform::open_no_follow(dir / "file"));
       }},
      {FileCall::open_confined, "ConfinedFolder::open",
       [&](const fs::path& dir, const auto& arm) {
         platform::ConfinedFolder folder(dir);
         EXPECT_TRUE(folder.open("file"));
         arm();
         return error_of(folder.open("file"));
       }},
      {FileCall::open_write, "open_creating",
       [&](const fs::path& dir, const auto& arm) {
         arm();
         auto ec = error_of(platform::open_creating(dir / "new", 0600));
         EXPECT_EQ(names_in(dir), std::vector<std::string>{"file"});
         return ec;
       }},
      {FileCall::mode, "set_mode",
       [&](const fs::path& dir, const auto& arm) {
         const unsigned before = mode_of(dir / "file");
         arm();
         auto ec = platform::set_mode(dir / "file", 0400);
         EXPECT_EQ(mode_of(dir / "file"), before);
         return ec;
       }},
      {FileCall::mode, "set_file_mode",
       [&](const fs::path& dir, const auto& arm) {
         auto fd = platform::open_file(dir / "new", platform::OpenFor::writing, 0644);
         const unsigned before = mode_of(dir / "new");
         arm();
         auto ec = platform::set_file_mode(fd->get(), 0400);
         EXPECT_EQ(mode_of(dir / "new"), before);
         return ec;
       }},
  };
  std::set<FileCall> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.insert(c.kind);
    TempDir dir;
    ASSERT_TRUE(write_file_atomic_sync(dir / "file", "bytes"));
    testing::FileFaults faults;
    const std::error_code answered = c.call(dir.path(), [&] { faults.fail(c.kind, 1, broken); });
    EXPECT_EQ(answered, broken);
    EXPECT_EQ(faults.failed(c.kind), 1);
    faults.clear();
    EXPECT_EQ(read_file_limited(dir / "file", 100).value(), "bytes");
  }
  EXPECT_EQ(seen.size(), testing::kFileCallKinds);  // no kind goes untried
}

// Making a file private changes its mode, and creates it when missing,
// through the table: a failing call leaves the file as it was. (Windows
// reads every writable file as 0600: there only the failed call shows.)
TEST(FileCalls, PrivateFilesAreMadeThroughTheTable) {
  using testing::FileCall;
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  const struct {
    const char* name;
    const char* file;  // "file" is there with mode 0644, "new" is not
    FileCall kind;
    std::function<void(const fs::path&)> make_private;
  } cases[] = {
      {"narrow_private_file", "file", FileCall::mode, [](const fs::path& p) { platform::narrow_private_file(p); }},
      {"make_file_private of a file", "file", FileCall::mode,
       [](const fs::path& p) { platform::make_file_private(p); }},
      {"make_file_private of no file", "new", FileCall::open_write,
       [](const fs::path& p) { platform::make_file_private(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(write_file_atomic_sync(dir / "file", "bytes"));
    ASSERT_FALSE(platform::set_mode(dir / "file", 0644));
    const unsigned before = mode_of(dir / "file");
    testing::FileFaults faults;
    faults.fail_from(c.kind, 1, denied);
    c.make_private(dir / c.file);
    EXPECT_EQ(faults.failed(c.kind), 1);
    faults.clear();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"file"});
    EXPECT_EQ(mode_of(dir / "file"), before);
  }
}

// A durable copy with each of its calls failing in turn (writes cut
// short): the failure is answered with the file it was about (the source's
// open and reads, the target's every other step), the target holds what it
// held and no temporary file is left; the source is never touched.
TEST(CopyFileDurably, AFailingCallLeavesTheTargetAsItWas) {
  using testing::FileCall;
  const std::error_code broken = std::make_error_code(std::errc::io_error);
  const std::string bytes(50000, 's');
  for (FileCall kind :
       {FileCall::open_read, FileCall::read, FileCall::open_write, FileCall::write, FileCall::sync_file,
        FileCall::rename}) {
    const int failed = testing::fail_each_call_in_turn(kind, broken, 4096, [&](testing::FaultTurn& turn) {
      TempDir dir;
      ASSERT_TRUE(write_file_atomic_sync(dir / "doc.json", bytes));
      ASSERT_TRUE(write_file_atomic_sync(dir / "backup.json", "old"));
      auto copied = turn([&] { return copy_file_durably(dir / "doc.json", dir / "backup.json"); });
      EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"backup.json", "doc.json"}));
      EXPECT_EQ(read_file_limited(dir / "doc.json", 1 << 20).value(), bytes);
      if (!turn.failed()) {
        EXPECT_TRUE(copied);
        EXPECT_EQ(read_file_limited(dir / "backup.json", 1 << 20).value(), bytes);
        return;
      }
      ASSERT_FALSE(copied);
      EXPECT_EQ(copied.error().code, broken);
      const bool source = kind == FileCall::open_read || kind == FileCall::read;
      EXPECT_EQ(copied.error().path, dir / (source ? "doc.json" : "backup.json"));
      EXPECT_EQ(read_file_limited(dir / "backup.json", 1 << 20).value(), "old");
    });
    EXPECT_GE(failed, 1) << testing::file_call_name(kind);
  }
}

}  // namespace
}  // namespace velmora
