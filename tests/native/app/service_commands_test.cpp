// OBS control and system audio ducking as the program wires them: a context
// built by create_native_context, commands through the dispatcher, the
// webview hook, the upkeep loop and the shutdown, with OBS on the loopback
// obs-websocket peer and the ducker on the scripted helper.
#include <gtest/gtest.h>

#include "base/async/task.hpp"
#include "native/app/create_native_context.hpp"
#include "native/app/dispatch.hpp"
#include "native/app/maintenance.hpp"
#include "native/app/native_context.hpp"
#include "native/app/shutdown.hpp"
#include "support/audio_fixture.hpp"
#include "native/obs/obs_controller.hpp"
#include "support/obs_test_peer.hpp"
#include "support/scoped_env.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

class ServiceCommands : public AudioTest {
 protected:
  ServiceCommands() {
    fs::create_directories(resources / "web-client");
    std::ofstream(resources / "web-client" / "index.html") << "x";
  }

  // The program's context, its services pointed at the test's peers.
  std::shared_ptr<app::NativeContext> build(bool smoke = false) {
    app::ServiceOptions services;
    services.obs.protect_key_dir = tmp / "keys";
    services.obs.clock = [this] { return clock_ms.load(); };
    services.audio = options(VELMORA_FAKE_DUCK_HELPER);
    auto [tx, rx] = make_channel<app::DesktopRequest>(app::kDesktopRequestSlots);
    auto built = app::create_native_context(runtime.executor(), resources, profile, 47931, "https://account.invalid",
                                            smoke, std::move(tx), std::move(services));
    EXPECT_TRUE(built.has_value()) << built.error();
    if (!built) return nullptr;
    ducker = (*built)->audio;  // the fixture ends its Watch processes
    return std::move(*built);
  }

  Json command(const std::shared_ptr<app::NativeContext>& ctx, std::string name, std::vector<Json> args = {}) {
    auto reply = runtime.block_on(app::dispatch_native_command(std::move(name), std::move(args), ctx));
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(Json());
  }

  FakeDuckHelper fake{tmp / "fake"};
  ScopedEnv env{"VELMORA_FAKE_DUCK_DIR", fake.dir().string()};
};

TEST_F(ServiceCommands, ObsCommandsRunOnTheContextsController) {
  ObsTestPeer peer;
  peer.add_input("Music", {.kind = "ffmpeg_source", .volume_mul = 0.5f});
  peer.set_replay_buffer(false);
  auto ctx = build();
  ASSERT_TRUE(ctx && ctx->obs);

  Json configured = command(ctx, "obsConfigure", {Json{{"port", peer.port()}, {"autoConnect", true}}});
  EXPECT_EQ(configured["ok"], true) << configured;
  EXPECT_EQ(configured["connected"], true);
  EXPECT_EQ(peer.connections(), 1u);
  EXPECT_TRUE(fs::exists(profile / "obs-control.json"));

  EXPECT_EQ(command(ctx, "obsDuck", {Json("Music"), Json(0.25)})["ok"], true);
  EXPECT_EQ(peer.input_volume("Music"), 0.125f);  // a level of what it had
  // A failure is the OBS error object; so is a name no OBS command has.
  EXPECT_EQ(command(ctx, "obsSaveReplay"), (Json{{"error", "obs-replay-inactive"}, {"ok", false}}));
  EXPECT_EQ(command(ctx, "obsNoSuchCommand"), (Json{{"error", "unknown-native-command"}, {"ok", false}}));

  // The shutdown gives the input its volume back and closes the connection.
  runtime.block_on(app::shutdown_services(ctx));
  EXPECT_EQ(peer.input_volume("Music"), 0.5f);
  EXPECT_TRUE(peer.wait_for_client_close());
  EXPECT_TRUE(ctx->obs->controller.no_auto_connect);
  EXPECT_EQ(command(ctx, "obsGetStatus")["connected"], false);
}

TEST_F(ServiceCommands, AudioDuckingWaitsForTheWebviewPid) {
  auto ctx = build();
  ASSERT_TRUE(ctx && ctx->audio);
  EXPECT_EQ(command(ctx, "startAudioDucking"), (Json{{"ok", false}, {"reason", "webview-not-ready"}}));
  EXPECT_TRUE(fake.starts("Serve").empty());

  runtime.block_on(app::record_webview_pid(ctx, 4242));
  EXPECT_EQ(command(ctx, "startAudioDucking"), (Json{{"depth", 1}, {"ok", true}}));
  EXPECT_EQ(command(ctx, "startAudioDucking"), (Json{{"depth", 2}, {"ok", true}}));
  EXPECT_EQ(command(ctx, "stopAudioDucking"), (Json{{"depth", 1}, {"ok", true}}));
  EXPECT_EQ(command(ctx, "stopAudioDucking"), (Json{{"depth", 0}, {"ok", true}}));
  EXPECT_EQ(fake.commands(), (std::vector<std::string>{"Duck", "Restore"}));
  const auto serve = fake.starts("Serve");
  ASSERT_EQ(serve.size(), 1u);
  EXPECT_EQ(serve[0].args.back(), "4242");
  EXPECT_EQ(ctx->audio->identity.state_path, profile / "audio-duck-state.json");
  EXPECT_EQ(ctx->audio->identity.script_path, resources / "audio-duck.ps1");
}

TEST_F(ServiceCommands, SmokeModeHasNoDucking) {
  auto ctx = build(true);
  ASSERT_TRUE(ctx && ctx->audio);
  runtime.block_on(app::record_webview_pid(ctx, 4242));
  EXPECT_EQ(command(ctx, "startAudioDucking"), (Json{{"ok", false}, {"reason", "unsupported"}}));
  EXPECT_EQ(command(ctx, "stopAudioDucking"), (Json{{"ok", false}, {"reason", "unsupported"}}));
  EXPECT_TRUE(fake.starts("Serve").empty());
}

TEST_F(ServiceCommands, UpkeepLoopPassesAtOnceAndEndsWithTheContext) {
  ObsTestPeer peer;
  auto ctx = build();
  ASSERT_TRUE(ctx);
  ctx->obs->controller.config.port = peer.port();
  ctx->obs->controller.config.auto_connect = true;
  runtime.block_on(app::record_webview_pid(ctx, 4242));
  ASSERT_EQ(command(ctx, "startAudioDucking"), (Json{{"depth", 1}, {"ok", true}}));
  clock_ms += 90000;  // the lease has run out

  std::weak_ptr<app::NativeContext> weak = ctx;
  TaskHandle loop = TaskHandle::spawn(runtime.executor(), [weak](AbortToken) -> boost::asio::awaitable<void> {
    auto run = app::native_upkeep_loop(weak, 10ms);
    co_await std::move(run);
  });
  // The first pass connects OBS and ends the expired duck.
  EXPECT_TRUE(eventually([&] { return peer.connections() == 1 && fake.commands().size() == 2; }));
  EXPECT_EQ(fake.commands(), (std::vector<std::string>{"Duck", "Restore"}));
  EXPECT_TRUE(eventually([&] {
    auto guard = ctx->obs->lock.try_lock();
    return guard && ctx->obs->controller.socket != nullptr;
  }));

  ctx.reset();
  EXPECT_TRUE(runtime.block_on(with_timeout(loop.join(), 10s)));
  EXPECT_TRUE(weak.expired());  // the loop kept no hold of it
  EXPECT_EQ(peer.connections(), 1u);
}

}  // namespace
}  // namespace velmora::testing
