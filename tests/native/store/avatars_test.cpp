/*
 * Tests the creator avatar store through the native commands the app dispatches: ids are
 * normalised before any work, images are sniffed from their bytes, saved under a hashed name in
 * the profile's creator-avatars folder and returned as data URLs. A fake fetch replaces the
 * network, so tests decide which addresses yield images, which fail and which stall past the save
 * deadline. Failure tests check that a refused download, a passed deadline or a failed file call
 * leaves the previous avatar in place and answers with it, and the pruning test checks the folder
 * is cut to the newest 100 files.
 */
#include "native/store/avatars.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "platform/files.hpp"
#include "native/store/file_helpers.hpp"
#include "native/app/dispatch.hpp"
#include "native/app/native_context.hpp"
#include "native/store/store_fixture.hpp"
#include "support/file_faults.hpp"
#include "support/image_bytes.hpp"
#include "support/temp_dir.hpp"

namespace velmora::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::testing::TempDir;

using velmora::testing::png;

// Only the leading header bytes matter to the sniffer; the padding just sets the size.
std::string jpeg(std::size_t size = 64) {
  std::string bytes("\xFF\xD8\xFF", 3);
  bytes.resize(size, 'j');
  return bytes;
}

// A fake fetch: addresses map to images; "stall" never answers, anything
// else fails. Counts its calls.
class AvatarProfile : public StoreProfile {
 public:
  AvatarProfile() {
    // fetches is counted first, so a test can wait until a save has started. "stall" waits an
    // hour, far beyond any deadline set here, and then falls through to the lookup like any other
    // address.
    store->avatars.fetch = [this](std::string address) -> boost::asio::awaitable<std::optional<AvatarImage>> {
      ++fetches;
      if (address == "stall") {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1h);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      auto it = images.find(address);
      if (it == images.end()) co_return std::nullopt;
      co_return it->second;
    };
  }

  fs::path folder() const { return dir.path() / "creator-avatars"; }
  // Locates an id's file the same way the store names it, so tests can read, write or check it
  // directly.
  fs::path file_of(std::string_view id) const { return folder() / hashed_file_name(id, "avatar"); }
  // Writes bytes straight into the folder, bypassing save, to set up a previous or malformed
  // avatar.
  void put(std::string_view id, std::string_view bytes) const {
    fs::create_directories(folder());
    ASSERT_TRUE(write_file_atomic_sync(file_of(id), bytes));
  }
  std::set<std::string> names() const { return names_in(folder()); }

  std::map<std::string, AvatarImage> images;
  // Atomic because the fetch runs on runtime threads while the test reads the count.
  std::atomic<int> fetches{0};
};

TEST(AvatarSniffing, Types) {
  // Zero padding to 32 bytes makes only the head decide the type.
  auto with = [](std::string head, std::size_t size = 32) {
    head.resize(size, '\0');
    return head;
  };
  const struct {
    std::string name;
    std::string bytes;
    std::optional<std::string_view> type;
  } cases[] = {
      {"png", png(), "image/png"},
      {"jpeg", jpeg(), "image/jpeg"},
      {"webp", with(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp"},
      {"riff but not webp", with(std::string("RIFF\x10\0\0\0WAVEfmt ", 16)), std::nullopt},
      {"gif 87a", with("GIF87a"), "image/gif"},
      {"gif 89a", with("GIF89a"), "image/gif"},
      {"gif of another version", with("GIF88a"), std::nullopt},
      {"avif", with(std::string("\0\0\0\x1C" "ftypavif", 12)), "image/avif"},
      {"avif sequence", with(std::string("\0\0\0\x1C" "ftypavis", 12)), "image/avif"},
      {"other ftyp brand", with(std::string("\0\0\0\x1C" "ftypheic", 12)), std::nullopt},
      {"bitmap", with("BM"), std::nullopt},
      {"text", with("<svg xmlns="), std::nullopt},
      {"12 bytes", png(12), "image/png"},
      {"11 bytes", png(11), std::nullopt},
      {"262144 bytes", png(262'144), "image/png"},
      {"262145 bytes", png(262'145), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_image_type(c.bytes), c.type) << c.name;
}

TEST(Avatars, SaveGetDeleteClear) {
  AvatarProfile p;
  p.images["https://img.example.com/a.png"] = {"image/png", png()};
  const std::string url = data_url("image/png", png());

  // Before any save the reply is an empty string.
  EXPECT_EQ(p.command("getCreatorAvatar", {"Creator.Name"}), "");
  // Leading @ signs and the trailing space are dropped and case is folded, so this save is stored
  // as creator.name, as the next two lines show.
  EXPECT_EQ(p.command("saveCreatorAvatar", {"@@Creator.Name ", "https://img.example.com/a.png"}), url);
  // Spellings that normalise alike share one avatar.
  EXPECT_EQ(p.command("getCreatorAvatar", {"creator.name"}), url);
  EXPECT_EQ(p.names(), std::set<std::string>{hashed_file_name("creator.name", "avatar")});
  // The file holds the raw image bytes, not the data URL.
  EXPECT_EQ(*read_file_limited(p.file_of("creator.name"), 1 << 20), png());  // the image bytes only

  EXPECT_EQ(p.command("deleteCreatorAvatar", {"CREATOR.NAME"}), true);
  EXPECT_EQ(p.command("getCreatorAvatar", {"creator.name"}), "");
  EXPECT_EQ(p.command("deleteCreatorAvatar", {"creator.name"}), true);  // a missing file counts as removed

  // clear removes the hashed-name avatar files and leaves any other name, such as keep.txt.
  p.put("a", png());
  p.put("b", jpeg());
  std::ofstream(p.folder() / "keep.txt") << "x";
  EXPECT_EQ(p.command("clearCreatorAvatars"), true);
  EXPECT_EQ(p.names(), std::set<std::string>{"keep.txt"});
}

// A space, a non-ASCII id, 65 characters, a bare @, a hyphen, a number and null all fail
// normalisation: get and save answer empty and delete answers false, with no fetch and no folder
// created.
TEST(Avatars, IdsThatDoNotNormaliseAreRefusedWithoutWork) {
  AvatarProfile p;
  p.images["https://img.example.com/a.png"] = {"image/png", png()};
  for (const Json& id : {Json("a b"), Json("\xC5\xBC" "aba"), Json(std::string(65, 'a')), Json("@"), Json("na-me"), Json(7),
                         Json()}) {
    EXPECT_EQ(p.command("getCreatorAvatar", {id}), "") << id;
    EXPECT_EQ(p.command("saveCreatorAvatar", {id, "https://img.example.com/a.png"}), "") << id;
    EXPECT_EQ(p.command("deleteCreatorAvatar", {id}), false) << id;
  }
  EXPECT_EQ(p.fetches, 0);
  EXPECT_FALSE(fs::exists(p.folder()));
}

// Stored bytes are sniffed again on read, so a file too large, too small or of an unknown type
// answers as if absent.
TEST(Avatars, StoredFilesAreServedOnlyWhenTheyAreImages) {
  const struct {
    std::string name;
    std::string bytes;
    std::string reply;
  } cases[] = {
      {"png", png(), data_url("image/png", png())},
      {"largest", png(262'144), data_url("image/png", png(262'144))},
      {"too large", png(262'145), ""},
      {"too small", png(11), ""},
      {"bitmap", std::string("BM") + std::string(60, '\0'), ""},
  };
  for (const auto& c : cases) {
    AvatarProfile p;
    p.put("someone", c.bytes);
    EXPECT_EQ(p.command("getCreatorAvatar", {"someone"}), c.reply) << c.name;
  }
}

// Each cause runs with and without a previous avatar: the reply is the previous data URL or empty,
// and the file stays as it was or stays absent. "mislabelled" declares JPEG but holds PNG bytes.
TEST(Avatars, AFailedSaveAnswersAndKeepsThePreviousAvatar) {
  const std::string previous = data_url("image/jpeg", jpeg());
  const struct {
    std::string name;
    std::vector<Json> args;
  } cases[] = {
      {"refused download", {"someone", "https://refused.example.com/a.png"}},
      {"no address", {"someone"}},
      {"deadline passed", {"someone", "stall"}},
      {"answer not of its declared type", {"someone", "mislabelled"}},
  };
  for (const auto& c : cases) {
    for (const bool had_one : {true, false}) {
      AvatarProfile p;
      // Keeps the stalled case short.
      p.store->avatars.save_deadline = 200ms;
      p.images["mislabelled"] = {"image/jpeg", png()};
      if (had_one) p.put("someone", jpeg());
      EXPECT_EQ(p.command("saveCreatorAvatar", c.args), had_one ? previous : "") << c.name;
      if (had_one) {
        EXPECT_EQ(*read_file_limited(p.file_of("someone"), 1 << 20), jpeg()) << c.name;
      } else {
        EXPECT_FALSE(fs::exists(p.file_of("someone"))) << c.name;
      }
    }
  }
}

// Each open, write, sync and rename of a new avatar's save failing in turn
// (writes cut short, so some fail half-way): the reply is the previous
// avatar, which stays as it was, and no temporary file is left.
TEST(Avatars, AFailedWriteKeepsThePreviousAvatar) {
  using velmora::testing::FaultTurn;
  using velmora::testing::FileCall;
  const std::error_code full = std::make_error_code(std::errc::no_space_on_device);
  for (FileCall kind : {FileCall::open_write, FileCall::write, FileCall::sync_file, FileCall::rename}) {
    const int failed = velmora::testing::fail_each_call_in_turn(kind, full, 4096, [&](FaultTurn& turn) {
      AvatarProfile p;
      p.put("someone", jpeg());
      p.images["https://img.example.com/big.png"] = {"image/png", png(20'000)};
      const Json reply =
          turn([&] { return p.command("saveCreatorAvatar", {"someone", "https://img.example.com/big.png"}); });
      if (!turn.failed()) return;  // the save made fewer calls than this
      EXPECT_EQ(reply, data_url("image/jpeg", jpeg()));
      EXPECT_EQ(*read_file_limited(p.file_of("someone"), 1 << 20), jpeg());
      // A single name means the previous file and no temporary file.
      EXPECT_EQ(p.names().size(), 1u);
    });
    // At least one turn must have failed, which shows a save makes this kind of call at all.
    EXPECT_GE(failed, 1) << velmora::testing::file_call_name(kind);
  }
}

// The save stalls until its 200 ms deadline and answers empty, having no previous avatar; the read
// of another creator, queued after it, must still finish with its stored image.
TEST(Avatars, TheDeadlineHoldsTheLockNoLongerThanItself) {
  AvatarProfile p;
  p.store->avatars.save_deadline = 200ms;
  p.put("other", png());
  auto ex = p.rt.executor();
  // A save that stalls, and a read of another creator queued behind it.
  auto stalled = boost::asio::co_spawn(ex, save_creator_avatar(*p.store, "someone", "stall"), boost::asio::use_future);
  while (p.fetches == 0) std::this_thread::yield();
  auto read = boost::asio::co_spawn(ex, get_creator_avatar(*p.store, "other"), boost::asio::use_future);
  EXPECT_EQ(stalled.get(), "");
  EXPECT_EQ(read.get(), data_url("image/png", png()));
}

// 101 saves; the first 100 files get times an hour ago plus i seconds, so creator0 is oldest and
// creator100, left at the current time, is newest. Pruning to 100 removes only creator0.
TEST(Avatars, SavesPruneTheFolderToTheNewest100) {
  AvatarProfile p;
  p.images["https://img.example.com/a.png"] = {"image/png", png()};
  const auto start = std::chrono::system_clock::now() - 1h;
  for (int i = 0; i <= 100; ++i) {
    const std::string id = "creator" + std::to_string(i);
    ASSERT_EQ(p.command("saveCreatorAvatar", {id, "https://img.example.com/a.png"}), data_url("image/png", png()));
    if (i == 100) break;
    // Distinct write times, oldest first, whatever the clock's resolution.
    const auto when = std::chrono::floor<std::chrono::seconds>(start + std::chrono::seconds(i));
    fs::last_write_time(p.file_of(id), std::chrono::file_clock::from_sys(when));
  }
  EXPECT_EQ(p.names().size(), 100u);
  EXPECT_FALSE(fs::exists(p.file_of("creator0")));
  EXPECT_TRUE(fs::exists(p.file_of("creator1")));
  EXPECT_TRUE(fs::exists(p.file_of("creator100")));
}

}  // namespace
}  // namespace velmora::store
