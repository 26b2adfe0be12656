// Ducking against a real PulseAudio server with real playback streams: two
// from other programs, one from a stand-in webview's child process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/audio_fixture.hpp"
#include "native/app/native_context.hpp"
#include "native/app/shutdown.hpp"
#include "native/obs/obs_controller.hpp"
#include "native/obs/obs_settings.hpp"
#include "support/obs_test_peer.hpp"
#include "support/pulse_test_server.hpp"

namespace velmora::testing {
namespace {

using Volumes = std::vector<std::uint32_t>;

// Starts a private PulseAudio server with three playback streams and records each stream's
// per-channel volume. It then makes the ducker with the real helper, aware of the webview.
class PulseDucking : public AudioTest {
 protected:
  void SetUp() override {
    const std::string error = server.start();
    ASSERT_TRUE(error.empty()) << error;
    // The server's environment is exported before make() launches any helper process.
    server.export_env();
    music = server.play(45000);
    game = server.play(52000);
    // The webview's sound comes from a child of timeout, so its stream carries another pid. The
    // ducker has to spare the whole process tree, not just the reported pid.
    webview = server.play(60000, {"/usr/bin/timeout", "600"});
    ASSERT_TRUE(music > 0 && game > 0 && webview > 0);
    ASSERT_TRUE(eventually([&] {
      auto all = server.streams();
      return all && all->size() == 3;
    })) << server.log_text();
    const auto streams = server.streams();
    ASSERT_TRUE(streams.has_value());
    for (const auto& s : *streams) {
      original[s.pid] = s.volume;
      // The webview's stream is the one whose pid is neither of the other two players.
      if (s.pid != music && s.pid != game) webview_stream = s.pid;
    }
    ASSERT_NE(webview_stream, 0);
    // The ducker is made only after all three streams exist and their originals are recorded.
    make(options(VELMORA_AUDIO_HELPER));
    set_webview_pid(static_cast<std::uint32_t>(webview));
  }

  Volumes volume_of(std::int64_t pid) const {
    auto s = server.stream_of(pid);
    // A missing stream yields no channels, which lower and the equality checks both reject.
    return s ? s->volume : Volumes{};
  }
  static bool lower(const Volumes& now, const Volumes& before) {
    // Every channel must be strictly lower with the same channel count. An empty list never counts
    // as lowered.
    if (now.size() != before.size() || now.empty()) return false;
    for (std::size_t i = 0; i < now.size(); ++i) {
      if (now[i] >= before[i]) return false;
    }
    return true;
  }
  // The two other programs are lowered and the webview's sound is not.
  bool ducked_now() const {
    // The webview's stream must match its original exactly, channel for channel.
    return lower(volume_of(music), original.at(music)) && lower(volume_of(game), original.at(game)) &&
           volume_of(webview_stream) == original.at(webview_stream);
  }
  bool restored_now() const {
    return volume_of(music) == original.at(music) && volume_of(game) == original.at(game) &&
           volume_of(webview_stream) == original.at(webview_stream);
  }

  PulseTestServer server;
  pid_t music = 0;
  pid_t game = 0;
  pid_t webview = 0;  // the stand-in browser process; its child plays
  std::int64_t webview_stream = 0;
  std::map<std::int64_t, Volumes> original;
};

Json reply(std::string_view text) { return Json::parse(text); }

TEST_F(PulseDucking, StartLowersExactlyTheOthersAndStopRestoresExactly) {
  EXPECT_EQ(start(), reply(R"({"depth":1,"ok":true})"));
  // The answer comes after the server accepted every change.
  EXPECT_TRUE(ducked_now());
  EXPECT_TRUE(fs::exists(state_file()));

  EXPECT_EQ(start(), reply(R"({"depth":2,"ok":true})"));
  EXPECT_EQ(stop(), reply(R"({"depth":1,"ok":true})"));
  EXPECT_TRUE(ducked_now());
  // restored counts the two other streams; the webview's was never lowered.
  EXPECT_EQ(stop(), reply(R"({"depth":0,"ok":true,"restored":2})"));
  EXPECT_TRUE(restored_now());
  EXPECT_FALSE(fs::exists(state_file()));

  // Ducked again, the shutdown restores too and stops the helper.
  start();
  EXPECT_TRUE(ducked_now());
  const pid_t serve = *audio::serve_helper_pid(*ducker);
  shutdown();
  EXPECT_TRUE(restored_now());
  EXPECT_FALSE(fs::exists(state_file()));
  EXPECT_TRUE(eventually([&] { return ::kill(serve, 0) != 0; }));
}

TEST_F(PulseDucking, LeaseRenewalAndExpiry) {
  const std::uint64_t t0 = clock_ms;
  start();
  clock_ms = t0 + 60000;
  // At t0 + 90000 the first lease has passed, but the renewal holds the duck until t0 + 150000.
  start();  // renews the lease to t0 + 150 s
  clock_ms = t0 + 90000;
  upkeep();
  EXPECT_TRUE(ducked_now());
  clock_ms = t0 + 150000;
  upkeep();
  EXPECT_TRUE(restored_now());
  EXPECT_EQ(ducker->state.depth, 0u);
  EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(PulseDucking, HelperKilledMidDuckIsReplacedAndRestores) {
  start();
  const pid_t serve = *audio::serve_helper_pid(*ducker);
  ASSERT_EQ(::kill(serve, SIGKILL), 0);
  // The dead helper fails the Restore, so the duck stays owed and the streams stay lowered.
  EXPECT_EQ(stop(), reply(R"({"depth":0,"ok":false,"reason":"unavailable"})"));
  EXPECT_TRUE(ducked_now());
  EXPECT_TRUE(fs::exists(state_file()));
  // After the 5000 ms retry delay, upkeep launches a new Serve helper that restores from the state
  // file.
  clock_ms += 5000;
  upkeep();
  EXPECT_TRUE(restored_now());
  EXPECT_FALSE(fs::exists(state_file()));
  EXPECT_NE(audio::serve_helper_pid(*ducker), serve);
}

TEST_F(PulseDucking, StaleStateFileIsRestoredAtTheNextStart) {
  start();
  ASSERT_TRUE(ducked_now());
  // A run that ended without restoring and whose Watch never ran.
  ducker->state.watcher->kill();
  ducker->state.watcher->wait();
  ducker.reset();
  ASSERT_TRUE(ducked_now());
  ASSERT_TRUE(fs::exists(state_file()));

  // The new ducker finds the state file and restores it on its first upkeep pass.
  make(options(VELMORA_AUDIO_HELPER));
  upkeep();
  EXPECT_TRUE(restored_now());
  EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(PulseDucking, WatchLeavesAFileOfAnotherOwnerAlone) {
  start();
  platform::SpawnOptions sleeper;
  sleeper.argv = {"/bin/sleep", "600"};
  auto owner = platform::spawn_process(sleeper);
  ASSERT_TRUE(owner.has_value());
  platform::SpawnOptions watch;
  // The token differs from the ducker's, so after its owner ends this Watch exits without touching
  // the file.
  watch.argv = {VELMORA_AUDIO_HELPER, "-Mode", "Watch", "-StatePath", state_file().string(), "-OwnerPid",
                std::to_string(owner->pid()), "-OwnerToken", "not-the-owner", "-WebviewPid", "0",
                "-OwnerStartTicks", ""};
  watch.null_stdio = true;
  auto watcher = platform::spawn_process(watch);
  ASSERT_TRUE(watcher.has_value());
  owner->kill();
  owner->wait();
  EXPECT_EQ(watcher->wait(), (platform::ExitStatus{0, 0}));
  EXPECT_TRUE(ducked_now());
  EXPECT_TRUE(fs::exists(state_file()));
  // The ducker that owns the file can still restore it.
  stop();
  EXPECT_TRUE(restored_now());
}

TEST_F(PulseDucking, ProgramKilledWhileDuckedIsRestoredByItsWatchProcess) {
  int out[2];
  // With O_CLOEXEC only the program's mapped stdout holds the write end. Once the parent closes
  // its copy, a dead program gives end of file.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  platform::SpawnOptions spawn;
  spawn.argv = {VELMORA_AUDIO_PROGRAM, VELMORA_AUDIO_HELPER, resources.string(), profile.string(),
                std::to_string(webview)};
  spawn.descriptors = {{1, out[1]}};
  auto program = platform::spawn_process(spawn);
  ::close(out[1]);
  ASSERT_TRUE(program.has_value());
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  char c = 0;
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 60000) > 0 && ::read(out[0], &c, 1) == 1) line += c;
  ::close(out[0]);
  ASSERT_EQ(line, "{\"depth\":1,\"ok\":true}\n");
  ASSERT_TRUE(ducked_now());

  program->kill();
  program->wait();
  // Killing the program leaves only its Watch to restore the streams and remove the file.
  EXPECT_TRUE(eventually([&] { return restored_now() && !fs::exists(state_file()); }));
  // Its helpers are gone too: Serve saw its input close, Watch has done its job.
  EXPECT_TRUE(eventually([&] { return live_processes_naming(state_file().string()).empty(); }));
}

TEST_F(PulseDucking, ShutdownRestoresTheAudioWhileOBSNeverAnswers) {
  ObsTestPeer peer;
  peer.add_input("Music", {.kind = "ffmpeg_source", .volume_mul = 0.25f});
  obs::ObsOptions o;
  o.protect_key_dir = tmp / "keys";
  // The 60 s timeout outlasts the 2 s shutdown budget, so the stalled OBS request is still pending
  // when shutdown returns.
  o.request_timeout = std::chrono::seconds(60);
  auto control = obs::load_obs_controller(profile, o);
  control->controller.config.port = peer.port();
  ASSERT_TRUE(runtime.block_on(obs::connect_obs(control->controller)).has_value());
  // Gives the OBS controller a duck of its own to undo during shutdown.
  control->controller.ducks["Music"] = obs::Duck{"Music", 1.0, 0.25, clock_ms + 90000, 1};
  peer.fault_next("SetInputVolume", {.kind = ObsPeerFault::Kind::stall});
  start();
  start();
  ASSERT_TRUE(ducked_now());

  auto both = std::make_shared<app::NativeContext>();
  both->obs = control;
  both->audio = ducker;
  // The ducker's restore does not wait behind the stalled OBS part, and both finish within the 2 s
  // budget.
  runtime.block_on(app::shutdown_services(both, std::chrono::seconds(2)));
  EXPECT_EQ(peer.requests_of("SetInputVolume").size(), 1u);  // the OBS part was still waiting
  EXPECT_TRUE(restored_now());
  EXPECT_FALSE(fs::exists(state_file()));
  EXPECT_FALSE(audio::serve_helper_pid(*ducker).has_value());
  // The OBS controller's lock is freed once its stalled request ends.
  EXPECT_TRUE(eventually([&] { return !control->lock.is_locked(); }));
}

}  // namespace
}  // namespace velmora::testing
