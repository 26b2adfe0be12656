// The OBS commands against the loopback peer: argument rules, the requests
// each command sends, replies and errors, configuration and status.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "native/obs/obs_fixture.hpp"
#include "support/loopback_listener.hpp"

namespace velmora::testing {
namespace {

// Fixture for the OBS command tests; the peer, the controller, the profile folder and the command
// and status helpers all come from ObsTest.
class ObsCommandsTest : public ObsTest {
 protected:
  // The exact reply a refused command must give, with no other keys, so a test comparing whole
  // replies also fails on any extra field.
  Json error(std::string_view code) { return Json{{"error", code}, {"ok", false}}; }
};

TEST_F(ObsCommandsTest, StatusConnectAndDisconnect) {
  start_peer();
  peer->set_replay_buffer(true);
  controller_for_peer();
  // Before any connection the status has no "ok" key, only the state fields.
  Json st = status();
  EXPECT_FALSE(st.contains("ok"));
  EXPECT_EQ(st["connected"], false);

  // A successful connect answers with the status fields plus "ok", and "error" is null rather than
  // absent.
  Json connected = command("obsConnect");
  EXPECT_EQ(connected["ok"], true);
  EXPECT_EQ(connected["connected"], true);
  EXPECT_EQ(connected["sceneName"], "Scene");
  EXPECT_EQ(connected["replayBufferActive"], true);
  EXPECT_EQ(connected["error"], nullptr);

  // Status refreshes while connected.
  peer->set_program_scene("Scene");
  // The scene must exist in the peer before it can become the program scene; the status below
  // shows the controller asks again instead of keeping what it saw at connection.
  peer->add_scene("Other");
  peer->set_program_scene("Other");
  peer->set_replay_buffer(false);
  st = status();
  EXPECT_EQ(st["sceneName"], "Other");
  EXPECT_EQ(st["replayBufferActive"], false);

  // Connecting again answers at once and turns automatic connection back on.
  control->controller.no_auto_connect = true;
  // The request count is taken so the check below can prove the second connect reuses the open
  // connection and sends nothing.
  const auto sent = peer->requests().size();
  EXPECT_EQ(command("obsConnect")["ok"], true);
  EXPECT_FALSE(control->controller.no_auto_connect);
  EXPECT_EQ(peer->requests().size(), sent);

  // After a disconnect the scene name is empty and the replay state is null (unknown), and
  // no_auto_connect is set so nothing reconnects by itself.
  Json disconnected = command("obsDisconnect");
  EXPECT_EQ(disconnected["ok"], true);
  EXPECT_EQ(disconnected["connected"], false);
  EXPECT_EQ(disconnected["sceneName"], "");
  EXPECT_EQ(disconnected["replayBufferActive"], nullptr);
  EXPECT_TRUE(control->controller.no_auto_connect);
}

TEST_F(ObsCommandsTest, ConnectFailuresShowInTheStatus) {
  load();
  {
    // The acceptor closes when this block ends, so the port it was bound to has no listener and
    // the connect below is refused.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io);
    control->controller.config.port = bind_test_listener(acceptor);
  }
  EXPECT_EQ(command("obsConnect"), error("obs-unavailable"));
  EXPECT_EQ(status()["error"], "obs-unavailable");

  // The peer wants "right" and the controller sends "wrong", so the failure is in authentication,
  // not in reaching the socket.
  start_peer({.password = "right"});
  controller_for_peer().config.password = "wrong";
  EXPECT_EQ(command("obsConnect"), error("obs-auth-failed"));
  EXPECT_EQ(status()["error"], "obs-auth-failed");
}

TEST_F(ObsCommandsTest, ConfigureArguments) {
  start_peer();
  controller_for_peer();
  struct Case {
    std::string name;
    Json args;
    bool ok;
  };
  // The password limit counts UTF-16 units: the 4-byte UTF-8 character is two units, so 255 'a'
  // plus it is 257 (refused) and 254 plus it is 256 (accepted). A port may be decimal text with a
  // leading "+".
  const std::vector<Case> cases = {
      {"not an object", Json::array({"port=1"}), false},
      {"missing", Json::array(), false},
      {"port 0", Json::array({{{"port", 0}}}), false},
      {"port above 65535", Json::array({{{"port", 65536}}}), false},
      {"port with a fraction", Json::array({{{"port", 4455.5}}}), false},
      {"negative port", Json::array({{{"port", -1}}}), false},
      {"null port", Json::array({{{"port", nullptr}}}), false},
      {"port as words", Json::array({{{"port", "44 55"}}}), false},
      {"empty port text", Json::array({{{"port", ""}}}), false},
      {"autoConnect as text", Json::array({{{"autoConnect", "true"}}}), false},
      {"password not text", Json::array({{{"password", 5}}}), false},
      {"password of 257 UTF-16 units", Json::array({{{"password", std::string(255, 'a') + "\xF0\x9F\x98\x80"}}}),
       false},
      {"password of 256 UTF-16 units", Json::array({{{"password", std::string(254, 'a') + "\xF0\x9F\x98\x80"}}}),
       true},
      {"port as decimal text", Json::array({{{"port", "+" + std::to_string(peer->port())}}}), true},
      {"empty object", Json::array({Json::object()}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused case must neither create nor remove the settings file, so the state before the
    // command is recorded for the comparison.
    const bool had_file = fs::exists(profile / "obs-control.json");
    const Json reply = command("obsConfigure", c.args);
    if (c.ok) {
      EXPECT_EQ(reply["ok"], true) << reply;
      EXPECT_TRUE(fs::exists(profile / "obs-control.json"));
    } else {
      EXPECT_EQ(reply, error("obs-settings-invalid"));
      EXPECT_EQ(fs::exists(profile / "obs-control.json"), had_file);
    }
  }
  // The last case that set a port was the "+port" text; the empty object after it keeps that port.
  EXPECT_EQ(control->controller.config.port, peer->port());
}

TEST_F(ObsCommandsTest, ConfigureSavesAndReconnects) {
  start_peer({.password = " pass "});
  controller_for_peer();
  // The password has spaces at both ends on purpose.
  Json reply =
      command("obsConfigure", Json::array({{{"port", peer->port()}, {"password", " pass "}, {"autoConnect", true}}}));
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["configured"], true);
  EXPECT_EQ(reply["connected"], true);
  EXPECT_EQ(reply["hasPassword"], true);
  EXPECT_FALSE(reply.contains("password"));
  // The reply only says whether a password is set; not even a substring of it appears anywhere in
  // the serialized reply.
  EXPECT_EQ(dump_json(reply).find("pass"), std::string::npos);
  EXPECT_EQ(control->controller.config.password, " pass ");  // spaces kept

  // The saved file brings the same settings back.
  load();
  EXPECT_EQ(control->controller.config.password, " pass ");
  EXPECT_EQ(control->controller.config.port, peer->port());
  EXPECT_TRUE(control->controller.config.auto_connect);

  // An empty object saves again, closes the connection and reconnects.
  ASSERT_TRUE(connect());
  // A stale error is planted to show a reconfigure clears it when the reconnection succeeds.
  control->controller.last_error = "obs-timeout";
  reply = command("obsConfigure", Json::array({Json::object()}));
  EXPECT_EQ(reply["connected"], true);
  EXPECT_EQ(reply["error"], nullptr);
  // Three connections: the first configure, the connect after reloading, and the reconnect that
  // the empty object forced.
  EXPECT_EQ(peer->connections(), 3u);

  // Automatic connection off: disconnected afterwards, error cleared.
  reply = command("obsConfigure", Json::array({{{"autoConnect", false}}}));
  // With automatic connection off the controller stays disconnected, yet no_auto_connect stays
  // false: the saved setting and that flag are kept apart.
  EXPECT_EQ(reply["connected"], false);
  EXPECT_EQ(reply["autoConnect"], false);
  EXPECT_FALSE(control->controller.no_auto_connect);

  // A failed reconnection still succeeds, with the error in the status.
  reply = command("obsConfigure", Json::array({{{"password", "wrong"}, {"autoConnect", true}}}));
  // The settings are saved and the command succeeds; only the reconnection failed, and its error
  // is reported next to "connected".
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["connected"], false);
  EXPECT_EQ(reply["error"], "obs-auth-failed");
}

TEST_F(ObsCommandsTest, AFailedSaveChangesNothing) {
  start_peer();
  ASSERT_TRUE(connect());
  // A folder at the settings file's path makes the save fail, since a non-empty folder cannot be
  // replaced by a file.
  fs::create_directories(profile / "obs-control.json" / "in-the-way");
  const auto before = control->controller.config;
  EXPECT_EQ(command("obsConfigure", Json::array({{{"port", 1}}})), error("obs-settings-write-failed"));
  // On a failed save the settings in memory stay as they were, the open connection is kept and the
  // controller is not marked configured.
  EXPECT_EQ(control->controller.config, before);
  EXPECT_TRUE(control->controller.socket);
  EXPECT_FALSE(control->controller.configured);
}

TEST_F(ObsCommandsTest, ScenesAndSceneItems) {
  start_peer();
  peer->add_scene("Live", {Json{{"sceneItemId", 3}, {"sourceName", "Cam"}, {"sceneItemEnabled", true}}});
  ASSERT_TRUE(connect());
  peer->set_program_scene("Live");

  Json scenes = command("obsListScenes");
  EXPECT_EQ(scenes["ok"], true);
  EXPECT_EQ(scenes["currentProgramSceneName"], "Live");
  // Two scenes: the peer's default "Scene" and the added "Live", which is listed first.
  ASSERT_EQ(scenes["scenes"].size(), 2u);
  EXPECT_EQ(scenes["scenes"][0]["sceneName"], "Live");
  // Listing the scenes also updates the cached program scene.
  EXPECT_EQ(control->controller.scene_name, "Live");

  // Scene names are trimmed before use, so " Live " finds "Live".
  Json items = command("obsListSceneItems", Json::array({" Live "}));
  EXPECT_EQ(items["sceneName"], "Live");
  ASSERT_EQ(items["sceneItems"].size(), 1u);
  EXPECT_EQ(items["sceneItems"][0]["sourceName"], "Cam");

  // Trimming covers Unicode whitespace too: the ideographic space and the tab are removed, and
  // only "Scene" reaches OBS.
  Json set = command("obsSetScene", Json::array({"\u3000Scene\t"}));
  EXPECT_EQ(set, (Json{{"ok", true}, {"sceneName", "Scene"}}));
  EXPECT_EQ(peer->program_scene(), "Scene");
  EXPECT_EQ(peer->requests_of("SetCurrentProgramScene").back().data, (Json{{"sceneName", "Scene"}}));
  EXPECT_EQ(control->controller.scene_name, "Scene");

  // The arguments are scene name, scene item id and the enabled flag, in that order.
  Json toggled = command("obsSetSceneItem", Json::array({"Live", 3, false}));
  EXPECT_EQ(toggled, (Json{{"enabled", false}, {"ok", true}, {"sceneItemId", 3}, {"sceneName", "Live"}}));
  EXPECT_EQ(peer->scene_item_enabled("Live", 3), false);

  // OBS refusing (an unknown scene) is the request's failure.
  EXPECT_EQ(command("obsSetScene", Json::array({"Missing"})), error("obs-request-failed"));
  // A refusal from OBS fails only that request; the socket below is still open.
  EXPECT_EQ(command("obsListSceneItems", Json::array({"Missing"})), error("obs-request-failed"));
  EXPECT_TRUE(control->controller.socket);
}

TEST_F(ObsCommandsTest, ArgumentsAreCheckedBeforeAnythingIsSent) {
  start_peer();
  peer->add_input("Music", {.kind = "ffmpeg_source"});
  ASSERT_TRUE(connect());
  // 257 characters, one over the 256 a scene name may have.
  const std::string long_name(257, 'x');
  struct Case {
    std::string name;
    std::string command;
    Json args;
    std::string code;
  };
  // Command names match exactly and by letter case: a prefix, a trailing blank or a longer name is
  // unknown. A duck level must be a number from 0 to 1 inclusive.
  const std::vector<Case> cases = {
      {"scene of spaces", "obsSetScene", Json::array({"   "}), "obs-scene-invalid"},
      {"scene missing", "obsSetScene", Json::array(), "obs-scene-invalid"},
      {"scene not text", "obsListSceneItems", Json::array({5}), "obs-scene-invalid"},
      {"scene too long", "obsListSceneItems", Json::array({long_name}), "obs-scene-invalid"},
      {"item scene invalid", "obsSetSceneItem", Json::array({"", 1, true}), "obs-scene-invalid"},
      {"item id as text", "obsSetSceneItem", Json::array({"Scene", "3", true}), "obs-scene-item-invalid"},
      {"negative item id", "obsSetSceneItem", Json::array({"Scene", -1, true}), "obs-scene-item-invalid"},
      {"fractional item id", "obsSetSceneItem", Json::array({"Scene", 1.5, true}), "obs-scene-item-invalid"},
      {"item id missing", "obsSetSceneItem", Json::array({"Scene"}), "obs-scene-item-invalid"},
      {"enabled as text", "obsSetSceneItem", Json::array({"Scene", 1, "true"}), "obs-scene-item-invalid"},
      {"input of spaces", "obsGetInputText", Json::array({" "}), "obs-input-invalid"},
      {"input not text", "obsSetInputText", Json::array({1, "x"}), "obs-input-invalid"},
      {"duck input missing", "obsDuck", Json::array(), "obs-input-invalid"},
      {"duck level null", "obsDuck", Json::array({"Music", nullptr}), "obs-duck-level-invalid"},
      {"duck level as text", "obsDuck", Json::array({"Music", "0.5"}), "obs-duck-level-invalid"},
      {"duck level above 1", "obsDuck", Json::array({"Music", 1.0001}), "obs-duck-level-invalid"},
      {"duck level below 0", "obsDuck", Json::array({"Music", -0.1}), "obs-duck-level-invalid"},
      {"restore of one space", "obsRestore", Json::array({" "}), "obs-input-invalid"},
      {"restore not text", "obsRestore", Json::array({false}), "obs-input-invalid"},
      {"the bare prefix", "obs", Json::array(), "unknown-native-command"},
      {"another letter case", "obsconnect", Json::array(), "unknown-native-command"},
      {"a trailing blank", "obsConnect ", Json::array(), "unknown-native-command"},
      {"a longer name", "obsConnectNow", Json::array(), "unknown-native-command"},
  };
  // No case may reach OBS, so the request count must be the same after all of them.
  const auto sent = peer->requests().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(command(c.command, c.args), error(c.code));
  }
  EXPECT_EQ(peer->requests().size(), sent);
}

TEST_F(ObsCommandsTest, TextInputs) {
  start_peer();
  struct Kind {
    std::string kind;
    bool text;
  };
  // Text inputs are the two base kinds, optionally followed by "_v" and digits; "_v" alone, a
  // non-digit suffix, other endings, a shorter base or another letter case are not text.
  const std::vector<Kind> kinds = {
      {"text_gdiplus", true},          {"text_ft2_source", true},       {"text_gdiplus_v2", true},
      {"text_gdiplus_v3", true},       {"text_ft2_source_v2", true},    {"text_gdiplus_v", false},
      {"text_gdiplus_vx", false},      {"text_gdiplus_extra", false},   {"text_ft2", false},
      {"Text_gdiplus", false},         {"color_source_v3", false},
  };
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // Each input carries a second setting, so the set test below can show that only "text" is
    // replaced.
    peer->add_input("in" + std::to_string(i), {.kind = kinds[i].kind, .settings = {{"text", "t"}, {"font", 1}}});
  }
  ASSERT_TRUE(connect());
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(kinds[i].kind);
    const Json reply = command("obsGetInputText", Json::array({"in" + std::to_string(i)}));
    if (kinds[i].text) {
      EXPECT_EQ(reply, (Json{{"inputName", "in" + std::to_string(i)}, {"ok", true}, {"text", "t"}}));
    } else {
      EXPECT_EQ(reply, error("obs-input-not-text"));
    }
  }

  // Setting: only the text changes; the previous text comes back.
  Json set = command("obsSetInputText", Json::array({" in4 ", "Dzięki za obserwację!"}));
  // The name is trimmed, and the reply gives the text read before the change.
  EXPECT_EQ(set, (Json{{"inputName", "in4"}, {"ok", true}, {"previousText", "t"}, {"text", "Dzięki za obserwację!"}}));
  EXPECT_EQ(peer->input_settings("in4"), (Json{{"font", 1}, {"text", "Dzięki za obserwację!"}}));
  // Only the text is sent, with overlay true, so OBS merges it into the settings and "font"
  // survives.
  EXPECT_EQ(peer->requests_of("SetInputSettings").back().data,
            (Json{{"inputName", "in4"}, {"inputSettings", {{"text", "Dzięki za obserwację!"}}}, {"overlay", true}}));
  // Empty text and text of 2000 characters are both accepted; 2001 is refused below.
  EXPECT_EQ(command("obsSetInputText", Json::array({"in4", ""}))["ok"], true);
  EXPECT_EQ(command("obsSetInputText", Json::array({"in4", std::string(2000, 'x')}))["ok"], true);

  // A text input without a stored text reads as empty.
  peer->add_input("blank", {.kind = "text_ft2_source_v2"});
  // No "text" setting at all reads as an empty string, not as an error.
  EXPECT_EQ(command("obsGetInputText", Json::array({"blank"}))["text"], "");

  // The new text is checked after the input was read.
  const auto reads = peer->requests_of("GetInputSettings").size();
  // Each of these three commands reads the input before judging the new text; for "in5" (kind
  // "text_gdiplus_v") the kind check fails first, so its error is "obs-input-not-text" even though
  // 5 is not text.
  EXPECT_EQ(command("obsSetInputText", Json::array({"in4", 5})), error("obs-input-text-invalid"));
  EXPECT_EQ(command("obsSetInputText", Json::array({"in4", std::string(2001, 'x')})),
            error("obs-input-text-invalid"));
  EXPECT_EQ(command("obsSetInputText", Json::array({"in5", 5})), error("obs-input-not-text"));
  // One settings read for each of the three failed sets above.
  EXPECT_EQ(peer->requests_of("GetInputSettings").size(), reads + 3);
  // An input OBS does not know fails as a request, not as an invalid name.
  EXPECT_EQ(command("obsGetInputText", Json::array({"nothing"})), error("obs-request-failed"));
}

TEST_F(ObsCommandsTest, InputsAndReplayBuffer) {
  start_peer();
  peer->add_input("Mic", {.kind = "pulse_input_capture"});
  ASSERT_TRUE(connect());
  Json inputs = command("obsListInputs");
  ASSERT_EQ(inputs["inputs"].size(), 1u);
  EXPECT_EQ(inputs["inputs"][0]["inputName"], "Mic");

  // No replay buffer configured in OBS: the status request itself fails.
  EXPECT_EQ(command("obsSaveReplay"), error("obs-request-failed"));

  // An inactive buffer is refused before anything is saved, and the status records it as false.
  peer->set_replay_buffer(false);
  EXPECT_EQ(command("obsSaveReplay"), error("obs-replay-inactive"));
  EXPECT_EQ(status()["replayBufferActive"], false);

  peer->set_replay_buffer(true);
  // With the buffer active the save goes through and the peer counts one replay.
  EXPECT_EQ(command("obsSaveReplay"), (Json{{"ok", true}, {"saved", true}}));
  EXPECT_EQ(peer->saved_replays(), 1);

  // "outputActive" missing: inactive, and the state becomes unknown.
  peer->fault_next("GetReplayBufferStatus", {.kind = ObsPeerFault::Kind::no_response_data});
  // A reply without "outputActive" counts as inactive for the save, and the cached state becomes
  // null (unknown); no replay is saved.
  EXPECT_EQ(command("obsSaveReplay"), error("obs-replay-inactive"));
  EXPECT_EQ(obs::obs_status_json(control->controller)["replayBufferActive"], nullptr);
  EXPECT_EQ(peer->saved_replays(), 1);
}

TEST_F(ObsCommandsTest, CommandsWhileDisconnected) {
  // Only loaded, never connected.
  load();
  for (const char* name : {"obsListScenes", "obsListInputs", "obsSaveReplay"}) {
    EXPECT_EQ(command(name), error("obs-disconnected")) << name;
  }
  // Ducking needs the connection, but restoring a name that holds no duck succeeds without one,
  // reporting restored false.
  EXPECT_EQ(command("obsDuck", Json::array({"Music"})), error("obs-disconnected"));
  EXPECT_EQ(command("obsRestore", Json::array({"Music"})),
            (Json{{"inputName", "Music"}, {"ok", true}, {"restored", false}}));
  // Restore without arguments covers every duck; with none held the result list is empty.
  EXPECT_EQ(command("obsRestore"), (Json{{"ok", true}, {"results", Json::array()}}));
}

}  // namespace
}  // namespace velmora::testing
