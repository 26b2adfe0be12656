/*
 * Runs dispatch_native_command against contexts that hold a real store in a temporary profile,
 * each test blocking its own Runtime on the dispatch coroutine. Names with no command wired for
 * the current mode must give no reply and write nothing. The store commands must round-trip. A
 * save must finish even after its caller stops waiting, and the install command must be absent in
 * smoke mode. shutdown_services is driven through the same dispatcher to check that a running
 * relay ends up off.
 */
#include "native/app/dispatch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "base/async/runtime.hpp"
#include "platform/files.hpp"
#include "native/app/command_table.hpp"
#include "native/app/native_context.hpp"
#include "native/app/shutdown.hpp"
#include "native/relay/live_tools.hpp"
#include "native/store/store.hpp"
#include "native/updater/updater.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Only the profile, store and smoke flag are set. Every other service stays empty, so commands
// that need one find nothing to act on.
std::shared_ptr<NativeContext> make_context(const fs::path& profile, bool smoke) {
  auto ctx = std::make_shared<NativeContext>();
  ctx->profile_dir = profile;
  ctx->store = store::new_store(profile);
  ctx->smoke = smoke;
  return ctx;
}

// True when the first entry iterator already equals the end iterator, i.e. the folder has no
// entries.
bool folder_is_empty(const fs::path& dir) { return fs::directory_iterator(dir) == fs::directory_iterator(); }

TEST(Dispatch, NamesWithoutAWiredServiceGetNoReply) {
  std::vector<std::string> names;
  for (const auto& row : native_command_rows()) names.emplace_back(row.name);
  // Near-misses that differ from real names by case or a trailing space must not match.
  for (const char* name : {"obs", "obsConnect", "unknownCommand", "SaveUserData", "saveUserData "}) {
    names.emplace_back(name);
  }
  // Arguments that a wired command would act on.
  const std::vector<Json> args = {Json{{"velq-a", "1"}}, Json("abc"), Json(true)};
  Runtime rt(1);
  for (const bool smoke : {false, true}) {
    for (const auto& name : names) {
      // Names wired in this mode are skipped. Only the rest must answer with nothing and leave the
      // profile folder empty, even when given arguments a wired command would use.
      if (find_native_command(name, smoke)) continue;
      SCOPED_TRACE(name + (smoke ? " (smoke)" : ""));
      TempDir dir;
      auto ctx = make_context(dir.path(), smoke);
      const auto reply = rt.block_on(dispatch_native_command(name, args, ctx));
      EXPECT_FALSE(reply.has_value());
      EXPECT_TRUE(folder_is_empty(dir.path()));
    }
  }
}

TEST(Dispatch, StoreCommandsRoundTripInBothModes) {
  for (const bool smoke : {false, true}) {
    SCOPED_TRACE(smoke);
    TempDir dir;
    Runtime rt(2);
    auto ctx = make_context(dir.path(), smoke);
    const Json values = {{"velq-a", "1"}, {"velq-b", "zażółć"}, {"theme", "dark"}};
    auto saved = rt.block_on(dispatch_native_command("saveUserData", {values}, ctx));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(*saved, Json(true));
    auto loaded = rt.block_on(dispatch_native_command("loadUserData", {}, ctx));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ((*loaded)["schema"], 2);
    EXPECT_GT((*loaded)["updatedAt"].get<std::uint64_t>(), 0u);
    // The "theme" key is dropped on the way in: only the "velq-" keys come back, under schema 2
    // with a positive updatedAt.
    EXPECT_EQ((*loaded)["values"], Json({{"velq-a", "1"}, {"velq-b", "zażółć"}}));
    // Bad arguments are answered with a value, never with "no reply".
    auto refused = rt.block_on(dispatch_native_command("saveUserData", {Json("text")}, ctx));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, Json(false));
  }
}

TEST(Dispatch, ACommandRunsToItsEndWhenTheCallerStopsWaiting) {
  TempDir dir;
  Runtime rt(1);
  auto ctx = make_context(dir.path(), false);
  // Hold the document's lock so the save has to wait for it.
  auto held = ctx->store->user_data_lock.try_lock();
  ASSERT_TRUE(held);

  asio::cancellation_signal cancel;
  std::promise<std::exception_ptr> caller_done;
  std::vector<Json> args = {Json{{"velq-a", "finished"}}};
  asio::co_spawn(rt.executor(), dispatch_native_command("saveUserData", std::move(args), ctx),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::optional<Json>) {
                   caller_done.set_value(e);
                 }));
  // The caller goes away while the save waits for the lock.
  asio::post(rt.executor(), [&] { cancel.emit(asio::cancellation_type::all); });
  auto done = caller_done.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // A non-null exception pointer shows that the caller's completion saw the cancellation.
  EXPECT_TRUE(done.get() != nullptr) << "the caller was not released by its cancellation";
  // No document exists yet, because the save is still blocked on the lock.
  EXPECT_FALSE(fs::exists(dir / "canonical-user-data.json"));

  held->unlock();
  // A load queues behind the save on the same lock, once the save has reached it.
  Json values;
  (void)testing::eventually(
      [&] {
        auto loaded = rt.block_on(dispatch_native_command("loadUserData", {}, ctx));
        values = (*loaded)["values"];
        return !values.empty();
      },
      std::chrono::seconds(30));
  EXPECT_EQ(values, Json({{"velq-a", "finished"}}));
}

TEST(Dispatch, InstallIsNoCommandInSmokeMode) {
  TempDir dir;
  Runtime rt(1);
  auto ctx = make_context(dir.path(), true);
  // The base is https and ends with '/', so new_updater accepts it.
  ctx->updater = updater::new_updater(rt.executor(), dir.path(), "https://updates.invalid/windows/").value();
  auto state = rt.block_on(dispatch_native_command("getAppUpdateState", {}, ctx));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)["phase"], "idle");
  EXPECT_FALSE(rt.block_on(dispatch_native_command("installAppUpdate", {}, ctx)).has_value());

  // The same context is flipped out of smoke mode, so the command lookup reads the flag again on
  // each dispatch. The install then answers, and it refuses because nothing has been downloaded.
  ctx->smoke = false;
  auto install = rt.block_on(dispatch_native_command("installAppUpdate", {}, ctx));
  ASSERT_TRUE(install.has_value());
  EXPECT_EQ(*install, Json({{"error", "download-required"}, {"ok", false}}));
}

TEST(ShutdownServices, StopsTheRelay) {
  TempDir dir;
  Runtime rt(2);
  auto ctx = make_context(dir.path(), false);
  relay::RelayOptions options;
  // Port 0 lets the system pick a free port for the relay.
  options.port = 0;
  ctx->relay = relay::load_relay_state(dir / "live-tools.json", options).value();
  const Json on = {{"mode", "standard"}, {"relayEnabled", true}};
  auto started = rt.block_on(dispatch_native_command("setLiveTools", {on}, ctx));
  ASSERT_TRUE(started.has_value());
  ASSERT_EQ((*started)["relayEnabled"], true);

  // After shutdown, the relay reports itself off with an empty endpoint through the same
  // dispatcher that started it.
  rt.block_on(shutdown_services(ctx));
  auto status = rt.block_on(dispatch_native_command("getLiveTools", {}, ctx));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["relayEnabled"], false);
  EXPECT_EQ((*status)["endpoint"], "");
}

}  // namespace
}  // namespace velmora::app
