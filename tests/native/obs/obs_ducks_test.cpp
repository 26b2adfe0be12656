// Ducking OBS inputs against the loopback peer: depth and leases, restores,
// the state file and its recovery at connection (also after a real crash),
// the upkeep pass and the shutdown step.
#include <gtest/gtest.h>

#include "native/obs/obs_fixture.hpp"
#include "support/run_process.hpp"
#include "support/time_scale.hpp"

namespace velmora::testing {
namespace {

class ObsDucksTest : public ObsTest {
 protected:
  Json error(std::string_view code) { return Json{{"error", code}, {"ok", false}}; }
  void add_music(float volume = 0.8f) { peer->add_input("Music", {.kind = "ffmpeg_source", .volume_mul = volume}); }
  // The peer with "Music" at 0.8 and a connected controller.
  void connected_with_music() {
    start_peer();
    add_music();
    ASSERT_TRUE(connect());
  }
  Json duck(const std::string& name) { return command("obsDuck", Json::array({name})); }
  Json duck(const std::string& name, double level) { return command("obsDuck", Json::array({name, level})); }
  Json restore(const std::string& name) { return command("obsRestore", Json::array({name})); }
  float volume(const std::string& name = "Music") { return peer->input_volume(name).value_or(-1); }
  std::optional<obs::StoredDucks> stored() {
    if (!fs::exists(duck_file())) return std::nullopt;
    return obs::parse_duck_state(read_whole(duck_file()));
  }
  std::vector<fs::path> kept_aside() {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(profile)) {
      if (e.path().filename().string().starts_with("obs-audio-duck-state.unreadable-")) found.push_back(e.path());
    }
    return found;
  }
  static constexpr double kDucked = 0.8f * 0.25;  // OBS keeps the volume as a float
};

TEST_F(ObsDucksTest, DuckRenewAndRestore) {
  connected_with_music();
  const std::uint64_t t0 = clock_ms;
  Json first = duck("Music");
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["depth"], 1);
  EXPECT_DOUBLE_EQ(first["inputVolumeMul"].get<double>(), kDucked);
  EXPECT_NEAR(volume(), 0.2, 1e-6);
  auto file = stored();
  ASSERT_TRUE(file);
  ASSERT_EQ(file->entries.size(), 1u);
  EXPECT_EQ(file->entries[0].input_name, "Music");
  EXPECT_DOUBLE_EQ(file->entries[0].original, 0.8f);
  EXPECT_EQ(file->entries[0].expires_at, t0 + 90000);
  const std::string text = read_whole(duck_file());
  EXPECT_EQ(text.find("depth"), std::string::npos);
  EXPECT_EQ(text.rfind(R"({"entries":[{"applied":0.2)", 0), 0u) << text;

  // Again: depth 2, the earlier volume, a renewed lease, nothing sent.
  clock_ms += 5000;
  const auto sent = peer->requests().size();
  Json second = duck("Music", 0.5);
  EXPECT_EQ(second, (Json{{"depth", 2}, {"inputName", "Music"}, {"inputVolumeMul", kDucked}, {"ok", true}}));
  EXPECT_EQ(stored()->entries[0].expires_at, t0 + 5000 + 90000);

  // The first restore only lowers the depth.
  EXPECT_EQ(restore("Music"), (Json{{"depth", 1}, {"inputName", "Music"}, {"ok", true}, {"restored", false}}));
  EXPECT_EQ(peer->requests().size(), sent);
  EXPECT_NEAR(volume(), 0.2, 1e-6);
  EXPECT_EQ(status()["duckedInputs"], 1);

  EXPECT_EQ(restore("Music"), (Json{{"inputName", "Music"}, {"ok", true}, {"restored", true}}));
  EXPECT_FLOAT_EQ(volume(), 0.8f);
  EXPECT_FALSE(fs::exists(duck_file()));
  EXPECT_EQ(status()["duckedInputs"], 0);
}

TEST_F(ObsDucksTest, RestoreLeavesAVolumeTheUserChanged) {
  struct Case {
    float current;
    bool restored;
  };
  for (const Case c : {Case{0.5f, false}, Case{0.195f, true}, Case{0.22f, false}, Case{0.2099f, true}}) {
    SCOPED_TRACE(c.current);
    peer.reset();
    control.reset();
    fs::remove(duck_file());
    connected_with_music();
    ASSERT_EQ(duck("Music")["ok"], true);
    peer->set_input_volume("Music", c.current);
    EXPECT_EQ(restore("Music"), (Json{{"inputName", "Music"}, {"ok", true}, {"restored", c.restored}}));
    EXPECT_FLOAT_EQ(volume(), c.restored ? 0.8f : c.current);
    EXPECT_TRUE(control->controller.ducks.empty());
    EXPECT_FALSE(fs::exists(duck_file()));
  }
}

TEST_F(ObsDucksTest, LevelZeroMutesAndComesBack) {
  connected_with_music();
  EXPECT_EQ(duck("Music", 0)["inputVolumeMul"], 0.0);
  EXPECT_EQ(volume(), 0.0f);
  EXPECT_EQ(restore("Music")["restored"], true);
  EXPECT_FLOAT_EQ(volume(), 0.8f);
}

TEST_F(ObsDucksTest, UnusableVolumesAreRefused) {
  start_peer();
  peer->add_input("Camera", {.kind = "v4l2_input", .audio = false});
  add_music();
  ASSERT_TRUE(connect());
  EXPECT_EQ(duck("Camera"), error("obs-request-failed"));
  EXPECT_EQ(duck("Nobody"), error("obs-request-failed"));
  peer->fault_next("GetInputVolume", {.kind = ObsPeerFault::Kind::no_response_data});
  EXPECT_EQ(duck("Music"), error("obs-input-volume-invalid"));
  EXPECT_TRUE(control->controller.ducks.empty());
  EXPECT_FALSE(fs::exists(duck_file()));
  EXPECT_TRUE(peer->requests_of("SetInputVolume").empty());
}

TEST_F(ObsDucksTest, ARefusedDuckIsForgotten) {
  connected_with_music();
  peer->fault_next("SetInputVolume", {.kind = ObsPeerFault::Kind::fail, .status_code = 401});
  EXPECT_EQ(duck("Music"), error("obs-request-failed"));
  EXPECT_TRUE(control->controller.ducks.empty());
  EXPECT_FALSE(fs::exists(duck_file()));
  EXPECT_FLOAT_EQ(volume(), 0.8f);
  // The next duck starts afresh and really lowers the volume.
  Json again = duck("Music");
  EXPECT_EQ(again["depth"], 1);
  EXPECT_NEAR(volume(), 0.2, 1e-6);
  EXPECT_EQ(peer->requests_of("GetInputVolume").size(), 2u);
}

TEST_F(ObsDucksTest, ADuckWhoseChangeMayHaveHappenedStaysForARestore) {
  start_peer();
  add_music();
  auto o = options();
  o.request_timeout = testing::scaled(std::chrono::milliseconds(300));
  load(o);
  ASSERT_TRUE(connect());
  peer->fault_next("SetInputVolume", {.kind = ObsPeerFault::Kind::stall});
  EXPECT_EQ(duck("Music"), error("obs-timeout"));
  EXPECT_EQ(control->controller.ducks.size(), 1u);
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->entries.size(), 1u);

  // At the next connection the duck is settled: the volume was never changed,
  // so it is left alone and the duck goes.
  ASSERT_TRUE(connect());
  EXPECT_TRUE(control->controller.ducks.empty());
  EXPECT_FALSE(fs::exists(duck_file()));
  EXPECT_FLOAT_EQ(volume(), 0.8f);
}

TEST_F(ObsDucksTest, StateFileWriteFailures) {
  connected_with_music();
  // A folder where the file goes: neither replaced nor removed.
  fs::create_directories(duck_file() / "x");
  EXPECT_EQ(duck("Music"), error("obs-duck-state-write-failed"));
  EXPECT_TRUE(control->controller.ducks.empty());
  EXPECT_TRUE(peer->requests_of("SetInputVolume").empty());
  EXPECT_FLOAT_EQ(volume(), 0.8f);

  fs::remove_all(duck_file());
  ASSERT_EQ(duck("Music")["ok"], true);
  fs::remove(duck_file());
  fs::create_directories(duck_file() / "x");
  // A renewal keeps its new depth in memory.
  EXPECT_EQ(duck("Music"), error("obs-duck-state-write-failed"));
  EXPECT_EQ(control->controller.ducks.at("Music").depth, 2u);
  EXPECT_EQ(restore("Music"), error("obs-duck-state-write-failed"));
  EXPECT_EQ(control->controller.ducks.at("Music").depth, 1u);
  // The last restore sets the volume back, then fails to remove the file.
  EXPECT_EQ(restore("Music"), error("obs-duck-state-write-failed"));
  EXPECT_TRUE(control->controller.ducks.empty());
  EXPECT_FLOAT_EQ(volume(), 0.8f);
}

TEST_F(ObsDucksTest, RestoringAllWhileDisconnectedKeepsTheDucks) {
  start_peer();
  add_music();
  peer->add_input("Game", {.kind = "pulse_output_capture", .volume_mul = 1.0f});
  ASSERT_TRUE(connect());
  ASSERT_EQ(duck("Music")["ok"], true);
  ASSERT_EQ(duck("Game")["ok"], true);
  control->controller.socket.reset();  // the connection is gone
  Json reply = command("obsRestore", Json::array({nullptr}));
  EXPECT_EQ(reply["ok"], true);
  ASSERT_EQ(reply["results"].size(), 2u);
  for (const Json& r : reply["results"]) EXPECT_EQ(r["error"], "obs-disconnected");
  EXPECT_EQ(control->controller.ducks.size(), 2u);
  EXPECT_EQ(stored()->entries.size(), 2u);

  // Connected again, an empty name restores both.
  ASSERT_TRUE(connect());
  EXPECT_TRUE(control->controller.ducks.empty());
  EXPECT_FLOAT_EQ(volume("Music"), 0.8f);
  EXPECT_FLOAT_EQ(volume("Game"), 1.0f);
}

TEST_F(ObsDucksTest, SavedDucksAreRestoredAtConnection) {
  start_peer();
  add_music(0.2f);
  peer->add_input("Game", {.kind = "pulse_output_capture", .volume_mul = 0.25f});
  write_whole(duck_file(),
              R"({"schema":1,"entries":[)"
              R"({"inputName":"","original":1.0,"applied":0.25,"expiresAt":5},)"
              R"({"inputName":"Music","original":0.8,"applied":0.2,"expiresAt":5,"depth":7,"note":"x"}]})");
  ASSERT_TRUE(connect());
  EXPECT_FLOAT_EQ(volume("Music"), 0.8f);
  EXPECT_FLOAT_EQ(volume("Game"), 0.25f);  // the nameless entry was dropped
  EXPECT_FALSE(fs::exists(duck_file()));
  EXPECT_TRUE(control->controller.ducks.empty());
}

// A state file that does not read whole is kept under a name of its own and
// said on standard error; the entries of ours that still read get their
// volume back, anything else is left alone.
TEST_F(ObsDucksTest, UnreadableStateFilesAreKeptAsideAndWhatReadsIsRestored) {
  struct Case {
    std::string name;
    std::string text;
    bool restored;
  };
  const std::vector<Case> files = {
      {"one malformed entry",
       R"({"schema":1,"entries":[{"inputName":"Music","original":0.8,"applied":0.2,"expiresAt":5},)"
       R"({"inputName":"Game","original":"1","applied":0.2,"expiresAt":5}]})",
       true},
      {"cut short after a whole entry",
       R"({"entries":[{"applied":0.2,"expiresAt":5,"inputName":"Music","original":0.8},{"applied":0.2,"expi)", true},
      {"negative lease", R"({"schema":1,"entries":[{"inputName":"Music","original":0.8,"applied":0.2,"expiresAt":-5}]})",
       false},
      {"schema 2", R"({"schema":2,"entries":[{"inputName":"Music","original":0.8,"applied":0.2,"expiresAt":5}]})",
       false},
      {"no schema", R"({"entries":[]})", false},
      {"bad JSON", R"({"schema":1,"entries":[)", false},
  };
  for (const auto& c : files) {
    SCOPED_TRACE(c.name);
    peer.reset();
    control.reset();
    for (const auto& p : kept_aside()) fs::remove(p);
    start_peer();
    add_music(0.2f);
    write_whole(duck_file(), c.text);
    ::testing::internal::CaptureStderr();
    const bool connected = connect();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(connected);
    EXPECT_EQ(peer->requests_of("GetInputVolume").empty(), !c.restored);
    EXPECT_FLOAT_EQ(volume(), c.restored ? 0.8f : 0.2f);
    EXPECT_EQ(peer->requests_of("GetCurrentProgramScene").size(), 1u);
    EXPECT_EQ(status()["error"], nullptr);
    EXPECT_TRUE(control->controller.ducks.empty());
    // Kept under a name of its own; a new duck does not overwrite it.
    EXPECT_FALSE(fs::exists(duck_file()));
    ASSERT_EQ(kept_aside().size(), 1u);
    EXPECT_EQ(read_whole(kept_aside()[0]), c.text);
    EXPECT_NE(err.find(kept_aside()[0].filename().string()), std::string::npos) << err;
    ASSERT_EQ(duck("Music")["ok"], true);
    EXPECT_EQ(read_whole(kept_aside()[0]), c.text);
  }
}

TEST_F(ObsDucksTest, ADuckLeftByAKilledProcessIsRestoredAtTheNextConnection) {
  start_peer();
  add_music();
  const ProcessResult crashed =
      run_process({VELMORA_OBS_CRASH_HELPER, std::to_string(peer->port()), profile.string(), keys.string(), "Music"});
  ASSERT_FALSE(crashed.timed_out);
#ifdef _WIN32
  constexpr int killed = 1;  // what TerminateProcess was given
#else
  constexpr int killed = -1;  // a signal, not an exit
#endif
  ASSERT_EQ(crashed.exit_code, killed) << "the helper should have been killed: " << crashed.err;
  EXPECT_NEAR(volume(), 0.2, 1e-6);
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->entries.size(), 1u);

  ASSERT_TRUE(connect());
  EXPECT_FLOAT_EQ(volume(), 0.8f);
  EXPECT_FALSE(fs::exists(duck_file()));
  EXPECT_EQ(status()["duckedInputs"], 0);
}

TEST_F(ObsDucksTest, UpkeepConnectsWhenAskedAndEndsLeases) {
  start_peer();
  add_music(0.2f);
  write_whole(duck_file(), R"({"schema":1,"entries":[{"inputName":"Music","original":0.8,"applied":0.2,"expiresAt":5}]})");
  controller_for_peer();

  // Automatic connection off: nothing happens.
  run(obs::obs_upkeep(*control));
  EXPECT_EQ(peer->connections(), 0u);

  // A command holding the OBS lock makes the pass skip OBS.
  control->controller.config.auto_connect = true;
  {
    auto held = control->lock.try_lock();
    ASSERT_TRUE(held);
    run(obs::obs_upkeep(*control));
  }
  EXPECT_EQ(peer->connections(), 0u);

  // Connects, restores what an earlier run saved, refreshes.
  peer->set_replay_buffer(false);
  run(obs::obs_upkeep(*control));
  EXPECT_TRUE(control->controller.socket);
  EXPECT_FLOAT_EQ(volume(), 0.8f);
  EXPECT_EQ(control->controller.scene_name, "Scene");
  EXPECT_EQ(control->controller.replay_buffer_active, false);

  // Leases end exactly at their time.
  ASSERT_EQ(duck("Music")["ok"], true);
  clock_ms += 89999;
  run(obs::obs_upkeep(*control));
  EXPECT_EQ(control->controller.ducks.size(), 1u);
  clock_ms += 1;
  const auto sent = peer->requests().size();
  run(obs::obs_upkeep(*control));
  EXPECT_TRUE(control->controller.ducks.empty());
  EXPECT_FLOAT_EQ(volume(), 0.8f);
  // A pass without a fresh connection sends only what the restore needs.
  EXPECT_EQ(peer->requests().size(), sent + 2);
}

TEST_F(ObsDucksTest, UpkeepStopsAfterAWrongPasswordAndAfterADisconnect) {
  start_peer({.password = "right"});
  controller_for_peer().config.auto_connect = true;
  control->controller.config.password = "wrong";
  run(obs::obs_upkeep(*control));
  EXPECT_EQ(status()["error"], "obs-auth-failed");
  run(obs::obs_upkeep(*control));
  EXPECT_EQ(peer->connections(), 1u);

  // Fixed by a command; a disconnect then keeps the pass away.
  control->controller.config.password = "right";
  ASSERT_EQ(command("obsConnect")["ok"], true);
  ASSERT_EQ(command("obsDisconnect")["ok"], true);
  run(obs::obs_upkeep(*control));
  EXPECT_EQ(peer->connections(), 2u);
  EXPECT_FALSE(control->controller.socket);
}

TEST_F(ObsDucksTest, ShutdownRestoresEveryDuckBeforeClosing) {
  start_peer();
  add_music();
  peer->add_input("Game", {.kind = "pulse_output_capture", .volume_mul = 1.0f});
  ASSERT_TRUE(connect());
  ASSERT_EQ(duck("Music")["ok"], true);
  ASSERT_EQ(duck("Game", 0.5)["ok"], true);
  ASSERT_EQ(duck("Game", 0.5)["depth"], 2);  // forced restores ignore the depth
  run(obs::shutdown_obs(*control));
  EXPECT_FLOAT_EQ(volume("Music"), 0.8f);
  EXPECT_FLOAT_EQ(volume("Game"), 1.0f);
  EXPECT_FALSE(fs::exists(duck_file()));
  ASSERT_TRUE(peer->wait_for_client_close());
  EXPECT_EQ(peer->client_closes(), (std::vector<std::optional<std::uint16_t>>{std::nullopt}));
  EXPECT_TRUE(control->controller.no_auto_connect);
  EXPECT_FALSE(control->controller.socket);

  // Without a connection it only resets the state.
  control->controller.no_auto_connect = false;
  run(obs::shutdown_obs(*control));
  EXPECT_TRUE(control->controller.no_auto_connect);
}

}  // namespace
}  // namespace velmora::testing
