// The OBS commands against a real OBS Studio with its obs-websocket 5 plugin,
// started once for the whole binary under its own Xvfb.
#include <gtest/gtest.h>

#include "native/obs/obs_fixture.hpp"
#include "native/obs/real_obs.hpp"

namespace velmora::testing {
namespace {

// Every test in this suite shares one OBS process, held in the static members, while each test
// gets its own fixture runtime, profile folder and controller. Inputs and scenes made by one test
// stay in OBS for the tests after it, so each test uses names of its own.
class RealObsTest : public ObsTest {
 protected:
  // The start-up error is kept rather than asserted here. Each test's SetUp then reports it, and
  // every test fails with the tail of OBS's log instead of running against no server.
  static void SetUpTestSuite() {
    obs_ = new RealObs();
    start_error_ = obs_->start();
  }
  // Deleting runs ~RealObs, which stops OBS's process group and then Xvfb.
  static void TearDownTestSuite() {
    delete obs_;
    obs_ = nullptr;
  }

  // The assertion aborts only this test when OBS did not start. load() then builds a controller
  // from this test's empty profile, so every test begins unconfigured.
  void SetUp() override {
    ASSERT_TRUE(start_error_.empty()) << start_error_;
    load();
  }

  // The single argument object points the controller at the real OBS port. The reply carries the
  // outcome of the connection attempt as "connected" and "error".
  Json configure(const std::string& password) {
    return command("obsConfigure",
                   Json::array({{{"port", obs_->port()}, {"password", password}, {"autoConnect", true}}}));
  }

  // A request straight through the connection, for setting up and reading back.
  Json request(std::string type, Json data) {
    // The controller and arguments are taken by value so that they live in the coroutine frame
    // across both co_await points.
    auto work = [](std::shared_ptr<obs::ObsControl> c, std::string t, Json d) -> boost::asio::awaitable<Json> {
      // This takes the same lock the commands take, so a direct request never interleaves with
      // command traffic. The guard is held until co_return.
      auto wait = c->lock.lock();
      auto guard = co_await std::move(wait);
      auto send = obs::obs_request(c->controller, t, std::move(d));
      auto answer = co_await std::move(send);
      // A failed request comes back in the same {"error", "ok": false} shape as a failed command,
      // which lets callers test contains("error").
      co_return answer ? std::move(*answer) : obs::obs_failure_reply(answer.error());
    };
    return run(work(control, std::move(type), std::move(data)));
  }

  double volume(const std::string& input) {
    const Json answer = request("GetInputVolume", {{"inputName", input}});
    // -1.0 stands for "no volume in the answer", for example a failure reply, and no test expects
    // that value.
    return answer.value("inputVolumeMul", -1.0);
  }

  static RealObs* obs_;
  static std::string start_error_;
};

RealObs* RealObsTest::obs_ = nullptr;
std::string RealObsTest::start_error_;

TEST_F(RealObsTest, AWrongPasswordIsAnAuthenticationFailure) {
  // Real OBS closes with 4009.
  const Json reply = configure(obs_->password() + "x");
  // The configuration is saved and the call itself succeeds, while the connection outcome is
  // reported separately.
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["connected"], false);
  EXPECT_EQ(reply["error"], "obs-auth-failed");
  EXPECT_EQ(command("obsConnect"), obs::obs_failure_reply("obs-auth-failed"));
}

// Creates a text input in the current program scene and reads and rewrites its text. It then hides
// its scene item and switches to a newly made scene, checking each step both through the commands
// and directly against OBS.
TEST_F(RealObsTest, ScenesInputsAndText) {
  const Json configured = configure(obs_->password());
  ASSERT_EQ(configured["connected"], true) << configured;
  EXPECT_EQ(configured["error"], nullptr);
  EXPECT_EQ(configured["replayBufferActive"], false);
  EXPECT_FALSE(configured["sceneName"].get<std::string>().empty());

  const Json scenes = command("obsListScenes");
  ASSERT_EQ(scenes["ok"], true) << scenes;
  const std::string scene = scenes["currentProgramSceneName"];
  ASSERT_FALSE(scenes["scenes"].empty());

  // No command creates inputs, so the request goes straight to OBS. The returned sceneItemId is
  // used below to hide the item.
  const Json created = request("CreateInput", {{"sceneName", scene},
                                               {"inputName", "Velmora Text"},
                                               {"inputKind", "text_ft2_source_v2"},
                                               {"inputSettings", {{"text", "start"}}}});
  ASSERT_TRUE(created.contains("sceneItemId")) << created;
  const Json inputs = command("obsListInputs");
  bool listed = false;
  for (const Json& input : inputs["inputs"]) listed = listed || input["inputName"] == "Velmora Text";
  EXPECT_TRUE(listed) << inputs;

  // OBS reports the versioned kind; it still counts as a text input.
  EXPECT_EQ(command("obsGetInputText", Json::array({"Velmora Text"}))["text"], "start");
  // Non-ASCII text checks that UTF-8 survives the round trip. The reply also carries the text that
  // was replaced.
  const Json set = command("obsSetInputText", Json::array({"Velmora Text", "Dzięki, @widz!"}));
  EXPECT_EQ(set, (Json{{"inputName", "Velmora Text"}, {"ok", true}, {"previousText", "start"},
                       {"text", "Dzięki, @widz!"}}));
  EXPECT_EQ(command("obsGetInputText", Json::array({"Velmora Text"}))["text"], "Dzięki, @widz!");

  const Json items = command("obsListSceneItems", Json::array({scene}));
  ASSERT_EQ(items["ok"], true) << items;
  bool found = false;
  for (const Json& item : items["sceneItems"]) found = found || item["sourceName"] == "Velmora Text";
  EXPECT_TRUE(found) << items;
  // The arguments are the scene, the item id and false, which disables the item.
  const Json hidden = command("obsSetSceneItem", Json::array({scene, created["sceneItemId"], false}));
  EXPECT_EQ(hidden["ok"], true) << hidden;
  EXPECT_EQ(request("GetSceneItemEnabled", {{"sceneName", scene}, {"sceneItemId", created["sceneItemId"]}})
                ["sceneItemEnabled"],
            false);

  ASSERT_FALSE(request("CreateScene", {{"sceneName", "Velmora Scene"}}).contains("error"));
  // The padded name is trimmed by the command: both the reply and OBS's program scene use the bare
  // name.
  EXPECT_EQ(command("obsSetScene", Json::array({" Velmora Scene "}))["sceneName"], "Velmora Scene");
  EXPECT_EQ(request("GetCurrentProgramScene", Json::object())["currentProgramSceneName"], "Velmora Scene");
  EXPECT_EQ(status()["sceneName"], "Velmora Scene");
}

// From a known volume of 0.8, ducking leaves 0.2 and writes the duck state file. Restoring brings
// back 0.8 and removes the file.
TEST_F(RealObsTest, DuckAndRestoreAnAudioInput) {
  ASSERT_EQ(configure(obs_->password())["connected"], true);
  const std::string scene = command("obsListScenes")["currentProgramSceneName"];
  ASSERT_FALSE(request("CreateInput", {{"sceneName", scene},
                                       {"inputName", "Velmora Music"},
                                       {"inputKind", "ffmpeg_source"},
                                       {"inputSettings", Json::object()}})
                   .contains("error"));
  ASSERT_FALSE(request("SetInputVolume", {{"inputName", "Velmora Music"}, {"inputVolumeMul", 0.8}}).contains("error"));

  const Json ducked = command("obsDuck", Json::array({"Velmora Music"}));
  ASSERT_EQ(ducked["ok"], true) << ducked;
  // The tolerance covers the volume's round trip through OBS as a floating-point multiplier.
  EXPECT_NEAR(ducked["inputVolumeMul"].get<double>(), 0.2, 1e-6);
  EXPECT_NEAR(volume("Velmora Music"), 0.2, 1e-6);
  EXPECT_TRUE(fs::exists(duck_file()));

  EXPECT_EQ(command("obsRestore", Json::array({"Velmora Music"}))["restored"], true);
  EXPECT_NEAR(volume("Velmora Music"), 0.8, 1e-6);
  EXPECT_FALSE(fs::exists(duck_file()));
}

// RealObs configures the replay buffer but never starts it, so saving fails with
// obs-replay-inactive and status reports the buffer as inactive.
TEST_F(RealObsTest, SavingAReplayWhileTheBufferIsOff) {
  ASSERT_EQ(configure(obs_->password())["connected"], true);
  EXPECT_EQ(command("obsSaveReplay"), obs::obs_failure_reply("obs-replay-inactive"));
  EXPECT_EQ(status()["replayBufferActive"], false);
}

}  // namespace
}  // namespace velmora::testing
