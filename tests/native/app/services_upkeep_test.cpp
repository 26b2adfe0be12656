// The maintenance pass and the shutdown of the services, with OBS on the
// loopback obs-websocket peer, the ducker on the scripted helper and a
// running relay.
#include "native/app/maintenance.hpp"
#include "native/app/native_context.hpp"
#include "native/app/shutdown.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "base/async/task.hpp"
#include "support/audio_fixture.hpp"
#include "native/obs/obs_controller.hpp"
#include "native/obs/obs_settings.hpp"
#include "native/relay/live_tools.hpp"
#include "native/relay/relay_server.hpp"
#include "support/obs_test_peer.hpp"
#include "support/scoped_env.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

class Upkeep : public AudioTest {
 protected:
  Upkeep() {
    make(options(VELMORA_FAKE_DUCK_HELPER));
    set_webview_pid(4242);
  }

  // OBS with automatic connection on, pointed at `peer`.
  void make_obs(ObsTestPeer& peer, std::chrono::milliseconds handshake = 8000ms) {
    obs::ObsOptions o;
    o.protect_key_dir = tmp / "keys";
    o.handshake_timeout = handshake;
    o.request_timeout = 60s;  // a peer that never answers holds a request this long
    control = obs::load_obs_controller(profile, o);
    control->controller.config.port = peer.port();
    control->controller.config.auto_connect = true;
  }

  // Ducked, with the lease already run out.
  void duck_expired() {
    ASSERT_EQ(start(), Json::parse(R"({"depth":1,"ok":true})"));
    clock_ms += 90000;
  }

  bool ducked() {
    auto guard = ducker->lock.try_lock();
    return !guard || ducker->state.ducked;
  }

  void start_relay() {
    std::ofstream(profile / "live-tools.json")
        << R"({"mode":"standard","relayEnabled":true,"token":")" << std::string(64, 'a') << R"("})";
    auto loaded = relay::load_relay_state(profile / "live-tools.json", {.port = 0});
    ASSERT_TRUE(loaded.has_value());
    relay = std::move(*loaded);
    runtime.block_on(relay::start_relay_if_enabled(*relay));
    ASSERT_TRUE(relay_serving());
    auto control = relay->control.try_lock();
    relay_port = (*control)->server->port;
  }

  // Whether the relay has a server; the relay's lock must be free.
  bool relay_serving() const {
    auto control = relay->control.try_lock();
    EXPECT_TRUE(control.has_value());
    return control && (*control)->server.has_value();
  }

  bool relay_listens() const {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), relay_port}, ec);
    return !ec;
  }

  // A context holding the given services only.
  static std::shared_ptr<app::NativeContext> context(std::shared_ptr<obs::ObsControl> o,
                                                     std::shared_ptr<audio::AudioDucker> a,
                                                     std::shared_ptr<relay::RelayState> r) {
    auto ctx = std::make_shared<app::NativeContext>();
    ctx->obs = std::move(o);
    ctx->audio = std::move(a);
    ctx->relay = std::move(r);
    return ctx;
  }
  std::shared_ptr<app::NativeContext> services() { return context(control, ducker, relay); }

  FakeDuckHelper fake{tmp / "fake"};
  ScopedEnv env{"VELMORA_FAKE_DUCK_DIR", fake.dir().string()};
  std::shared_ptr<obs::ObsControl> control;
  std::shared_ptr<relay::RelayState> relay;
  std::uint16_t relay_port = 0;
};

TEST_F(Upkeep, BothPartsRunTogether) {
  // OBS answers the connection but never the handshake: the OBS part waits.
  auto silent = std::make_unique<ObsTestPeer>(ObsTestPeer::Options{.silent = true});
  make_obs(*silent, 60s);
  duck_expired();
  auto services_now = services();
  TaskHandle tick = TaskHandle::spawn(runtime.executor(), [services_now](AbortToken) -> boost::asio::awaitable<void> {
    auto tick_once = app::maintenance_tick(services_now);
    co_await std::move(tick_once);
  });
  // The audio part restores while the OBS part is still connecting.
  EXPECT_TRUE(eventually([&] { return !ducked(); }));
  EXPECT_EQ(fake.commands(), (std::vector<std::string>{"Duck", "Restore"}));
  EXPECT_TRUE(eventually([&] { return silent->connections() == 1; }));
  EXPECT_FALSE(tick.is_finished());
  EXPECT_TRUE(control->lock.is_locked());

  // The pass ends when the slower part does: here when the peer goes away.
  silent.reset();
  EXPECT_TRUE(runtime.block_on(with_timeout(tick.join(), 30s)));
  auto guard = control->lock.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_FALSE(control->controller.socket);
  EXPECT_TRUE(control->controller.last_error.has_value());
}

TEST_F(Upkeep, EachPartOnlyTriesItsLock) {
  ObsTestPeer peer;
  make_obs(peer);
  duck_expired();
  {
    auto obs_busy = control->lock.try_lock();  // an OBS command is running
    ASSERT_TRUE(obs_busy);
    runtime.block_on(app::maintenance_tick(services()));
    EXPECT_EQ(peer.connections(), 0u);
    EXPECT_FALSE(ducked());
  }
  ASSERT_EQ(start(), Json::parse(R"({"depth":1,"ok":true})"));
  clock_ms += 90000;
  {
    auto audio_busy = ducker->lock.try_lock();  // a ducking command is running
    ASSERT_TRUE(audio_busy);
    runtime.block_on(app::maintenance_tick(services()));
    EXPECT_EQ(fake.commands(), (std::vector<std::string>{"Duck", "Restore", "Duck"}));
    EXPECT_TRUE(ducker->state.ducked);
  }
  EXPECT_EQ(peer.connections(), 1u);
  EXPECT_TRUE(control->controller.socket);
  EXPECT_FALSE(peer.requests_of("GetCurrentProgramScene").empty());
}

TEST_F(Upkeep, ShutdownLeavesACommandThatHoldsOBSBehindAtTheLimit) {
  ObsTestPeer peer;
  make_obs(peer);
  start_relay();
  duck_expired();
  auto obs_busy = control->lock.try_lock();  // a command that outlasts the limit
  ASSERT_TRUE(obs_busy);
  runtime.block_on(app::shutdown_services(services(), 500ms));
  // Audio and relay are done; the OBS part gave up waiting.
  EXPECT_FALSE(ducked());
  EXPECT_FALSE(audio::serve_helper_pid(*ducker).has_value());
  EXPECT_FALSE(relay_serving());
  EXPECT_FALSE(relay_listens());
  obs_busy.reset();
  // Abandoned while waiting for its lock, the OBS part does nothing later.
  runtime.block_on(app::maintenance_tick(context(control, nullptr, nullptr)));
  EXPECT_FALSE(control->controller.no_auto_connect);
}

TEST_F(Upkeep, ShutdownReturnsAtTheLimitWhileOBSNeverAnswers) {
  ObsTestPeer peer;
  peer.add_input("Music", {.kind = "ffmpeg_source", .volume_mul = 0.25f});
  make_obs(peer);
  start_relay();
  runtime.block_on(app::maintenance_tick(context(control, nullptr, nullptr)));
  ASSERT_TRUE(control->controller.socket);
  control->controller.ducks["Music"] = obs::Duck{"Music", 1.0, 0.25, clock_ms + 90000, 1};
  peer.fault_next("SetInputVolume", {.kind = ObsPeerFault::Kind::stall});
  duck_expired();

  runtime.block_on(app::shutdown_services(services(), 1s));
  EXPECT_EQ(peer.requests_of("SetInputVolume").size(), 1u);  // sent, never answered
  EXPECT_FALSE(ducked());
  EXPECT_EQ(fake.commands(), (std::vector<std::string>{"Duck", "Restore"}));
  EXPECT_FALSE(relay_serving());
  EXPECT_FALSE(relay_listens());
  // The aborted OBS part lets go of its lock.
  EXPECT_TRUE(eventually([&] { return !control->lock.is_locked(); }));
}

TEST_F(Upkeep, ShutdownAbandonedMidExchangeKillsTheHelper) {
  auto o = options(VELMORA_FAKE_DUCK_HELPER);
  o.exchange_timeout = 60s;
  make(o);
  set_webview_pid(4242);
  fake.script({"default", "hang"});
  ASSERT_EQ(start(), Json::parse(R"({"depth":1,"ok":true})"));
  runtime.block_on(app::shutdown_services(context(nullptr, ducker, nullptr), 300ms));
  ASSERT_EQ(fake.commands(), (std::vector<std::string>{"Duck", "Restore"}));
  // An exchange left half-way never answers a later command: its helper goes.
  const pid_t helper = fake.command_pids().back();
  EXPECT_TRUE(eventually([&] { return ::kill(helper, 0) != 0; }));
  EXPECT_TRUE(eventually([&] {
    auto guard = ducker->lock.try_lock();
    return guard && !audio::serve_helper_pid(*ducker).has_value() && ducker->state.ducked;
  }));
}

TEST_F(Upkeep, ShutdownWithNothingRunningFinishesEveryPart) {
  ObsTestPeer peer;
  make_obs(peer);
  ASSERT_EQ(start(), Json::parse(R"({"depth":1,"ok":true})"));
  runtime.block_on(app::shutdown_services(services()));
  EXPECT_EQ(peer.connections(), 0u);
  EXPECT_TRUE(control->controller.no_auto_connect);
  EXPECT_FALSE(control->controller.replay_buffer_active.has_value());
  EXPECT_FALSE(ducker->state.ducked);
  EXPECT_EQ(ducker->state.depth, 0u);
  EXPECT_EQ(fake.commands(), (std::vector<std::string>{"Duck", "Restore"}));
}

}  // namespace
}  // namespace velmora::testing
