// Building the shared context at start-up.

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/io_context.hpp>

#include "platform/files.hpp"
#include "base/net/endpoints.hpp"
#include "native/app/create_native_context.hpp"
#include "native/audio/audio_ducker.hpp"
#include "native/obs/obs_controller.hpp"
#include "native/overlay/overlay_service.hpp"
#include "native/relay/live_tools.hpp"
#include "native/store/avatars.hpp"
#include "native/store/file_helpers.hpp"
#include "native/store/sounds.hpp"
#include "native/store/store.hpp"
#include "native/store/user_data.hpp"
#include "native/updater/updater.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace velmora::app {
namespace {

using testing::TempDir;

// Creates every missing parent folder first, so a test can place a file deep in a fresh temporary
// tree. The stream is a temporary, so the file is flushed and closed at the end of the statement,
// before the caller builds a context on top of it.
void write_text_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Holds either the shared context or the start-up error text, so a failed ASSERT can print the
// error.
struct Built {
  std::expected<std::shared_ptr<NativeContext>, std::string> result;
};

Built build(const std::filesystem::path& resources, const std::filesystem::path& profile, std::uint16_t port = 47931,
            bool smoke = false, ServiceOptions options = {}) {
  // Static, so every call hands out an executor of one io_context that outlives each context the
  // tests keep.
  static boost::asio::io_context io;  // runs nothing; the clients only need an executor
  // Only the sending end goes into the context. rx is dropped when build returns, so nothing in
  // these tests reads the desktop requests.
  auto [tx, rx] = make_channel<DesktopRequest>(kDesktopRequestSlots);
  return {create_native_context(io.get_executor(), resources, profile, port, "https://account.invalid", smoke,
                                std::move(tx), std::move(options))};
}

TEST(CreateNativeContext, FillsIdentityAndServices) {
  TempDir temp;
  // The page content is irrelevant. Only a regular file at this path counts, as MissingWebClient
  // shows with a folder of the same name.
  write_text_file(temp / "res" / "web-client" / "index.html", "x");
  auto built = build(temp / "res", temp / "a" / "b" / "desktop-data", 50123, true);
  ASSERT_TRUE(built.result.has_value()) << built.result.error();
  const NativeContext& ctx = **built.result;
  EXPECT_EQ(ctx.host, "127.0.0.1:50123");
  EXPECT_EQ(ctx.origin, "http://127.0.0.1:50123");
  EXPECT_EQ(ctx.web_root, temp / "res" / "web-client");
  EXPECT_EQ(ctx.account_base, "https://account.invalid");
  EXPECT_TRUE(ctx.smoke);
  EXPECT_TRUE(std::filesystem::is_directory(temp / "a" / "b" / "desktop-data"));
  ASSERT_TRUE(ctx.relay);
  EXPECT_EQ(ctx.relay->settings_path, temp / "a" / "b" / "desktop-data" / "live-tools.json");
  ASSERT_TRUE(ctx.store);
  EXPECT_EQ(ctx.store->profile_dir(), temp / "a" / "b" / "desktop-data");
  ASSERT_TRUE(ctx.overlays);
  EXPECT_EQ(ctx.overlays->database_file(), temp / "a" / "b" / "desktop-data" / "obs" / "overlays.sqlite");
  EXPECT_EQ(ctx.overlays->account_base(), "https://account.invalid");
  // The database file exists right after start-up, so the overlay store creates it eagerly rather
  // than on first use.
  EXPECT_TRUE(std::filesystem::is_regular_file(ctx.overlays->database_file()));
  EXPECT_TRUE(ctx.http_client);
  ASSERT_TRUE(ctx.obs);
  EXPECT_EQ(ctx.obs->controller.profile_dir, temp / "a" / "b" / "desktop-data");
  EXPECT_FALSE(ctx.obs->controller.configured);
  ASSERT_TRUE(ctx.audio);
  EXPECT_FALSE(ctx.audio->enabled);  // no ducking in smoke mode
  EXPECT_EQ(ctx.audio->identity.state_path, temp / "a" / "b" / "desktop-data" / "audio-duck-state.json");
  ASSERT_TRUE(ctx.updater);
  // With options left at their defaults, the updater takes its base from the process endpoints,
  // and a fresh updater reports the "idle" phase.
  EXPECT_EQ(ctx.updater->base_url(), net::process_endpoints().update_base);
  EXPECT_EQ(ctx.updater->updates_dir(), temp / "a" / "b" / "desktop-data" / "updates");
  EXPECT_EQ(updater::get_app_update_state(*ctx.updater)["phase"], "idle");
  // No subscriber exists yet at start-up; the event channel is sized by kAppEventSlots.
  EXPECT_EQ(ctx.app_events.receiver_count(), 0u);
  EXPECT_EQ(ctx.app_events.capacity(), kAppEventSlots);
  // Nothing is written at start-up.
  EXPECT_FALSE(std::filesystem::exists(ctx.relay->settings_path));
}

// A valid token is 64 characters of lowercase hex only. Two builds on the same profile get
// different tokens, so the token is not reused from anything kept in the profile.
TEST(CreateNativeContext, SessionTokensAreFreshHex) {
  TempDir temp;
  write_text_file(temp / "res" / "web-client" / "index.html", "x");
  auto a = build(temp / "res", temp / "p");
  auto b = build(temp / "res", temp / "p");
  ASSERT_TRUE(a.result && b.result);
  for (const auto* ctx : {a.result->get(), b.result->get()}) {
    ASSERT_EQ(ctx->session_token.size(), 64u);
    EXPECT_EQ(ctx->session_token.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE((*a.result)->session_token, (*b.result)->session_token);
}

// Each layout fails with the same resource message. The third case shows that an index.html which
// exists but is a folder is rejected like a missing one.
TEST(CreateNativeContext, MissingWebClient) {
  struct Case {
    std::string name;
    void (*prepare)(const std::filesystem::path& res);
  };
  const std::vector<Case> cases = {
      {"no resources folder", [](const std::filesystem::path&) {}},
      {"web-client without index.html",
       [](const std::filesystem::path& res) { std::filesystem::create_directories(res / "web-client"); }},
      {"index.html is a folder",
       [](const std::filesystem::path& res) { std::filesystem::create_directories(res / "web-client" / "index.html"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh TempDir per case keeps one layout from leaking into the next.
    TempDir temp;
    c.prepare(temp / "res");
    auto built = build(temp / "res", temp / "profile");
    ASSERT_FALSE(built.result.has_value());
    EXPECT_EQ(built.result.error(), "Brakuje zasobów VelmoraTT.");
  }
}

// "blocker" is a regular file, so creating blocker/profile fails. The error must be non-empty and
// must not be the resource message, which would appear if resources were checked first.
TEST(CreateNativeContext, ProfileThatCannotBeCreatedFailsFirst) {
  TempDir temp;
  write_text_file(temp / "blocker", "a file where a folder should be");
  // The web client is missing too: the profile error comes first.
  auto built = build(temp / "res", temp / "blocker" / "profile");
  ASSERT_FALSE(built.result.has_value());
  EXPECT_NE(built.result.error(), "Brakuje zasobów VelmoraTT.");
  EXPECT_FALSE(built.result.error().empty());
}

// Three bases are rejected: plain http, https without a trailing slash, and text that is no URL.
// Each error must quote the offending base so the log shows which setting stopped start-up.
TEST(CreateNativeContext, UpdateServiceThatIsNoHttpsFolderStopsStartUp) {
  TempDir temp;
  write_text_file(temp / "res" / "web-client" / "index.html", "x");
  for (const char* base : {"http://updates.invalid/windows/", "https://updates.invalid/windows", "not a url"}) {
    SCOPED_TRACE(base);
    ServiceOptions options;
    options.update_base = base;
    auto built = build(temp / "res", temp / "profile", 47931, false, options);
    ASSERT_FALSE(built.result.has_value());
    EXPECT_NE(built.result.error().find(base), std::string::npos) << built.result.error();
  }
}

// The overlay folder is part of start-up; a database file that does not open
// is not: the overlays answer 503 and the rest of the program runs.
TEST(CreateNativeContext, OverlayStore) {
  TempDir temp;
  write_text_file(temp / "res" / "web-client" / "index.html", "x");
  // A regular file named "obs" occupies the overlay folder's path, so the folder cannot be made
  // and the build fails.
  write_text_file(temp / "blocked" / "obs", "a file where the overlay folder should be");
  auto blocked = build(temp / "res", temp / "blocked");
  ASSERT_FALSE(blocked.result.has_value());
  EXPECT_FALSE(blocked.result.error().empty());

  // A damaged database is kept aside whole and a new one opens.
  const std::string damaged = "this is not an SQLite database, and it is kept as it is";
  write_text_file(temp / "damaged" / "obs" / "overlays.sqlite", damaged);
  auto built = build(temp / "res", temp / "damaged");
  ASSERT_TRUE(built.result.has_value()) << built.result.error();
  ASSERT_TRUE((*built.result)->overlays);
  EXPECT_TRUE((*built.result)->overlays->unavailable_reason().empty());
  std::vector<std::filesystem::path> kept;
  // Only the set-aside copy carries the "overlays.damaged-" prefix. Exactly one must exist, with
  // the damaged bytes unchanged.
  for (const auto& e : std::filesystem::directory_iterator(temp / "damaged" / "obs")) {
    if (e.path().filename().string().starts_with("overlays.damaged-")) kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(velmora::testing::read_file(kept[0]), damaged);

  // One that cannot be opened at all leaves the overlays unavailable.
  std::filesystem::create_directories(temp / "folder" / "obs" / "overlays.sqlite");
  auto unopened = build(temp / "res", temp / "folder");
  ASSERT_TRUE(unopened.result.has_value()) << unopened.result.error();
  EXPECT_FALSE((*unopened.result)->overlays->unavailable_reason().empty());
}

// An existing profile is reused as it is: preparing it must not clear files it already holds.
TEST(CreateNativeContext, ExistingProfileIsKept) {
  TempDir temp;
  write_text_file(temp / "res" / "web-client" / "index.html", "x");
  write_text_file(temp / "profile" / "keep.txt", "kept");
  auto built = build(temp / "res", temp / "profile");
  ASSERT_TRUE(built.result.has_value());
  EXPECT_TRUE(std::filesystem::exists(temp / "profile" / "keep.txt"));
}

// A save killed half-way leaves its temporary file; the next start removes
// every such file the program writes, and nothing that only looks similar.
TEST(CreateNativeContext, LeftoverTemporaryFilesAreRemovedAtStart) {
  namespace fs = std::filesystem;
  TempDir temp;
  write_text_file(temp / "res" / "web-client" / "index.html", "x");
  const fs::path profile = temp / "profile";
  // The three subfolders where the program writes backups, custom sounds and creator avatars.
  // Leftovers are planted in each of them, not only at the profile's top level.
  const fs::path backups = profile / store::kUserBackupsFolderName;
  const fs::path sounds = profile / store::kCustomSoundsFolderName;
  const fs::path avatars = profile / store::kCreatorAvatarsFolderName;
  // What the program replaces through a temporary file, folder by folder.
  const std::vector<fs::path> targets = {
      profile / store::kUserDataFileName,
      profile / store::kUserArchiveFileName,
      profile / "canonical-user-data.damaged-1700000000000.json",
      profile / "live-tools.json",
      profile / "live-tools.json.invalid",
      profile / "obs-control.json",
      profile / "obs-audio-duck-state.json",
      profile / "audio-duck-state.json",
      backups / (std::string(store::kUserBackupPrefix) + "1700000000000" + std::string(store::kUserBackupSuffix)),
      sounds / store::hashed_file_name("sound-1", store::kSoundExtension),
      avatars / store::hashed_file_name("creator", store::kAvatarExtension),
  };
  std::vector<fs::path> leftovers;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // The token is 16 lowercase hex digits whose last digit is the target's index, e.g. i = 3
    // gives "0123456789abcde3". There are 11 targets, so every index stays inside the 16-character
    // table and each leftover name is unique.
    leftovers.push_back(atomic_temp_path(targets[i], "0123456789abcde" + std::string(1, "0123456789abcdef"[i])));
    write_text_file(leftovers.back(), "partial");
  }
  write_text_file(profile / "keep-target.txt", "outside");
  // Each name differs from a real leftover in one way: no token, uppercase digits, 15 or 17
  // digits, an empty stem, a suffix after ".tmp", a non-hex 'g', a backup name without a token, or
  // a folder the program does not write.
  const std::vector<fs::path> kept = {
      profile / "notes.tmp",
      profile / "upper.0123456789ABCDEF.tmp",
      profile / "short.0123456789abcde.tmp",
      profile / "long.0123456789abcdef0.tmp",
      profile / ".0123456789abcdef.tmp",
      profile / "after.0123456789abcdef.tmp.keep",
      profile / "other.0123456789abcdeg.tmp",
      backups / "canonical-user-data-1700000000000.json",
      profile / "mine" / "own.0123456789abcdef.tmp",  // a folder the program does not write
  };
  for (const auto& p : kept) write_text_file(p, "kept");
  // A folder and a symlink with matching names must survive. The link points at keep-target.txt,
  // which must survive too, so removal does not follow links.
  fs::create_directories(profile / "folder.0123456789abcdef.tmp");
  fs::create_symlink(profile / "keep-target.txt", profile / "link.0123456789abcdef.tmp");

  auto built = build(temp / "res", profile);
  ASSERT_TRUE(built.result.has_value());
  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_directory(profile / "folder.0123456789abcdef.tmp"));
  EXPECT_TRUE(fs::is_symlink(profile / "link.0123456789abcdef.tmp"));
  EXPECT_TRUE(fs::exists(profile / "keep-target.txt"));
}

}  // namespace
}  // namespace velmora::app
