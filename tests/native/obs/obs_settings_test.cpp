// obs-control.json: loading at start-up, saving with the password sealed, and
// the status record.

#include <gtest/gtest.h>

#include <set>

#include "support/files.hpp"
#include "base/encoding.hpp"
#include "native/obs/obs_fixture.hpp"
#include "platform/protect.hpp"

namespace velmora::testing {
namespace {

using obs::ObsConfig;

fs::path settings_file(const fs::path& profile) { return profile / "obs-control.json"; }

class ObsSettingsTest : public ObsTest {
 protected:
  // Base64 of the password sealed with this test's key.
  std::string sealed(std::string_view password) {
    // Seals with the fixture's own key folder, the same one options() gives the controller, and
    // Base64-encodes the result as the file stores it. value() throws if sealing fails.
    return base64_encode(platform::protect_data(password, obs::kObsPasswordEntropy, keys).value());
  }
  // A fatal assertion in a helper only returns from the helper, so the calling test carries on
  // after a failed save.
  void save(const ObsConfig& config) {
    auto result = run(obs::save_obs_settings(control->controller, config));
    ASSERT_TRUE(result) << result.error();
  }
};

TEST_F(ObsSettingsTest, LoadingTheSettingsFile) {
  const std::string good_password = sealed("pa ss");
  // Each case gives the file's bytes and the controller state and status error expected after
  // loading them.
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nothing: no file
    bool configured;
    std::uint16_t port;
    bool auto_connect;
    std::string password;
    Json error;
  };
  const Json none = nullptr;
  // Every rejected file leaves the defaults, port 4455 and autoConnect false, and not half of what
  // it held. For example, "port 0" ends with port 4455. Password failures report
  // obs-password-invalid, and everything else reports obs-settings-invalid.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false, 4455, false, "", none},
      {"no password", R"({"schema":1,"port":4455,"encryptedPassword":"","autoConnect":true})", true, 4455, true, "",
       none},
      {"password and other port", R"({"schema":1,"port":4460,"encryptedPassword":")" + good_password +
                                      R"(","autoConnect":false})",
       true, 4460, false, "pa ss", none},
      {"unknown keys ignored, any order",
       R"({"autoConnect":false,"x":[1],"port":1,"encryptedPassword":"","schema":1})", true, 1, false, "", none},
      {"port 0", R"({"schema":1,"port":0,"encryptedPassword":"","autoConnect":true})", false, 4455, false, "",
       "obs-settings-invalid"},
      {"port too large", R"({"schema":1,"port":65536,"encryptedPassword":"","autoConnect":true})", false, 4455,
       false, "", "obs-settings-invalid"},
      {"schema 2", R"({"schema":2,"port":4460,"encryptedPassword":"","autoConnect":true})", false, 4455, false, "",
       "obs-settings-invalid"},
      {"schema beyond 8 bits", R"({"schema":257,"port":4460,"encryptedPassword":"","autoConnect":true})", false,
       4455, false, "", "obs-settings-invalid"},
      {"no autoConnect", R"({"schema":1,"port":4460,"encryptedPassword":""})", false, 4455, false, "",
       "obs-settings-invalid"},
      {"duplicate key", R"({"schema":1,"port":4460,"port":4461,"encryptedPassword":"","autoConnect":true})", false,
       4455, false, "", "obs-settings-invalid"},
      {"port as text", R"({"schema":1,"port":"4460","encryptedPassword":"","autoConnect":true})", false, 4455, false,
       "", "obs-settings-invalid"},
      {"port with a fraction", R"({"schema":1,"port":4460.0,"encryptedPassword":"","autoConnect":true})", false,
       4455, false, "", "obs-settings-invalid"},
      {"autoConnect as text", R"({"schema":1,"port":4460,"encryptedPassword":"","autoConnect":"true"})", false, 4455,
       false, "", "obs-settings-invalid"},
      {"password not text", R"({"schema":1,"port":4460,"encryptedPassword":null,"autoConnect":true})", false, 4455,
       false, "", "obs-settings-invalid"},
      {"not JSON", "schema=1", false, 4455, false, "", "obs-settings-invalid"},
      {"empty file", "", false, 4455, false, "", "obs-settings-invalid"},
      {"an array", "[1,4455,\"\",true]", false, 4455, false, "", "obs-settings-invalid"},
      {"byte-order mark", "\xEF\xBB\xBF" R"({"schema":1,"port":4460,"encryptedPassword":"","autoConnect":true})",
       false, 4455, false, "", "obs-settings-invalid"},
      {"not Base64", R"({"schema":1,"port":4460,"encryptedPassword":"***","autoConnect":true})", false, 4455, false,
       "", "obs-password-invalid"},
      {"Base64 without padding", R"({"schema":1,"port":4460,"encryptedPassword":")" +
                                     good_password.substr(0, good_password.find('=')) + R"(","autoConnect":true})",
       false, 4455, false, "", "obs-password-invalid"},
      {"not sealed by us", R"({"schema":1,"port":4460,"encryptedPassword":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","autoConnect":true})",
       false, 4455, false, "", "obs-password-invalid"},
  };
  // The file is removed before each case so that nothing carries over. fs::remove on a missing
  // file just returns false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(settings_file(profile));
    if (c.file) write_whole(settings_file(profile), *c.file);
    load();
    const auto& ctl = control->controller;
    EXPECT_EQ(ctl.configured, c.configured);
    EXPECT_EQ(ctl.config.port, c.port);
    EXPECT_EQ(ctl.config.auto_connect, c.auto_connect);
    EXPECT_EQ(ctl.config.password, c.password);
    // The status error mirrors why loading failed, and hasPassword follows the opened password,
    // not the stored field.
    const Json st = obs::obs_status_json(ctl);
    EXPECT_EQ(st["error"], c.error);
    EXPECT_EQ(st["hasPassword"], !c.password.empty());
    // Loading never writes.
    if (c.file) {
      // Even a damaged file is left byte for byte as it was.
      EXPECT_EQ(read_whole(settings_file(profile)), *c.file);
    }
  }
}

// The settings path is made a directory, so the read fails. The empty directory is then removed
// before the next part.
TEST_F(ObsSettingsTest, UnreadableFileAndUndecryptablePassword) {
  // A folder where the file should be cannot be read.
  fs::create_directory(settings_file(profile));
  load();
  EXPECT_EQ(obs::obs_status_json(control->controller)["error"], "obs-settings-invalid");
  fs::remove(settings_file(profile));

  // Sealed bytes that are not UTF-8 once opened.
  write_whole(settings_file(profile), R"({"schema":1,"port":4460,"encryptedPassword":")" + sealed("\xff\xfe") +
                                          R"(","autoConnect":true})");
  // The password opens but is not valid UTF-8. The whole file is rejected, so the port falls back
  // to 4455 despite the 4460 on disk.
  load();
  EXPECT_EQ(obs::obs_status_json(control->controller)["error"], "obs-password-invalid");
  EXPECT_EQ(control->controller.config.port, 4455);
}

TEST_F(ObsSettingsTest, StatusOfAFreshInstallation) {
  load();
  // Comparing the dumped text also checks the key order and that replayBufferActive is null while
  // nothing is connected.
  EXPECT_EQ(dump_json(obs::obs_status_json(control->controller)),
            R"({"autoConnect":false,"configured":false,"connected":false,"connecting":false,"duckedInputs":0,)"
            R"("error":null,"hasPassword":false,"host":"127.0.0.1","port":4455,"replayBufferActive":null,)"
            R"("sceneName":""})");
}

// Sealing the same password twice must give different bytes, and the plain password must never
// appear in the file. The surrounding spaces are kept, not trimmed.
TEST_F(ObsSettingsTest, SavingSealsThePasswordAnewEachTime) {
  load();
  save(ObsConfig{" secret ", 4460, true});
  const std::string first = read_whole(settings_file(profile));
  save(ObsConfig{" secret ", 4460, true});
  const std::string second = read_whole(settings_file(profile));
  EXPECT_NE(first, second);
  EXPECT_EQ(first.find("secret"), std::string::npos);

  for (const auto& bytes : {first, second}) {
    auto stored = obs::parse_stored_config(bytes);
    ASSERT_TRUE(stored);
    // rfind at position 0 is a starts-with test. Together with ends_with it pins the field order:
    // schema, port, encryptedPassword, autoConnect.
    EXPECT_EQ(bytes.rfind(R"({"schema":1,"port":4460,"encryptedPassword":")", 0), 0u) << bytes;
    EXPECT_TRUE(bytes.ends_with(R"(","autoConnect":true})")) << bytes;
    auto opened = platform::unprotect_data(base64_decode(stored->encrypted_password).value(),
                                           obs::kObsPasswordEntropy, keys);
    EXPECT_EQ(opened.value(), " secret ");
  }
  // The file holds a sealed secret: private to the user.
  EXPECT_EQ(velmora::testing::file_mode(settings_file(profile)) & 0777, 0600u);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(profile), fs::directory_iterator()), 1);

  // Reloading returns exactly the saved configuration, spaces included.
  load();
  EXPECT_TRUE(control->controller.configured);
  EXPECT_EQ(control->controller.config, (ObsConfig{" secret ", 4460, true}));
}

TEST_F(ObsSettingsTest, AnEmptyPasswordNeedsNoKey) {
  load();
  save(ObsConfig{"", 4455, false});
  // An empty password is stored as an empty string, and the key folder is never created.
  EXPECT_EQ(read_whole(settings_file(profile)),
            R"({"schema":1,"port":4455,"encryptedPassword":"","autoConnect":false})");
  EXPECT_FALSE(fs::exists(keys));
}

TEST_F(ObsSettingsTest, AProfileCopiedWithoutItsKeyDoesNotOpen) {
  load();
  save(ObsConfig{"secret", 4460, true});
  TempDir elsewhere;
  const fs::path copy = elsewhere / "desktop-data";
  fs::create_directories(copy);
  fs::copy_file(settings_file(profile), settings_file(copy));

  // The same user elsewhere with another key: the password does not open.
  auto other = options();
  other.protect_key_dir = elsewhere / "keys";
  // Sealing "x" creates a key in the other folder, so loading meets a key that exists but is not
  // the one the password was sealed with.
  ASSERT_TRUE(platform::protect_data("x", obs::kObsPasswordEntropy, *other.protect_key_dir));
  auto loaded = obs::load_obs_controller(copy, other);
  EXPECT_EQ(obs::obs_status_json(loaded->controller)["error"], "obs-password-invalid");
  // A password that does not open makes the whole file count as unread: default port and not
  // configured.
  EXPECT_EQ(loaded->controller.config.port, 4455);
  EXPECT_FALSE(loaded->controller.configured);

  // No key at all.
  other.protect_key_dir = elsewhere / "none";
  loaded = obs::load_obs_controller(copy, other);
  EXPECT_EQ(obs::obs_status_json(loaded->controller)["error"], "obs-password-invalid");
}

// Once the key is readable by others it is refused both for opening at load and for sealing at
// save. The save fails with obs-password-unavailable.
TEST_F(ObsSettingsTest, AKeyOpenToOthersIsRefused) {
  load();
  save(ObsConfig{"secret", 4460, true});
  (void)platform::set_mode(keys / "key", 0644);
  load();
  EXPECT_EQ(obs::obs_status_json(control->controller)["error"], "obs-password-invalid");
  auto saved = run(obs::save_obs_settings(control->controller, ObsConfig{"secret", 4460, true}));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "obs-password-unavailable");
}

// A settings file that does not read is kept under a name of its own before
// a save replaces it, each time it is found damaged, and said once.
TEST_F(ObsSettingsTest, ADamagedFileIsKeptBeforeASaveReplacesIt) {
  // One text is cut off in the middle and the other is missing fields. Both load as
  // obs-settings-invalid.
  const std::vector<std::string> damaged = {R"({"schema":1,"port":44)", R"({"schema":1,"port":0})"};
  std::set<fs::path> kept;
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    write_whole(settings_file(profile), text);
    load();
    EXPECT_EQ(obs::obs_status_json(control->controller)["error"], "obs-settings-invalid");
    // Moves the fixture clock that options() hands to the controller, so the two rounds' saves see
    // different times.
    clock_ms += 1;
    ::testing::internal::CaptureStderr();
    save(ObsConfig{"secret", 4460, true});
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::set<fs::path> now;
    for (const auto& e : fs::directory_iterator(profile)) {
      if (e.path().filename().string().starts_with("obs-control.damaged-")) now.insert(e.path());
    }
    // Each save over a damaged file adds exactly one kept copy, and copies from earlier rounds
    // stay.
    ASSERT_EQ(now.size(), kept.size() + 1);
    fs::path added;
    for (const auto& p : now) {
      if (!kept.contains(p)) added = p;
    }
    // The copy holds the damaged bytes unchanged, and its file name is written to stderr.
    EXPECT_EQ(read_whole(added), text);
    EXPECT_NE(err.find(added.filename().string()), std::string::npos) << err;
    kept = now;
    // A sound file is replaced without a copy.
    ::testing::internal::CaptureStderr();
    // The file is sound after the first save, so this save writes nothing to stderr and keeps no
    // copy.
    save(ObsConfig{"secret", 4461, true});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

// A key file of the wrong size no longer blocks the password: the next save
// makes a new key, and the password sealed under it opens.
TEST_F(ObsSettingsTest, AKeyOfTheWrongSizeIsReplacedWhenSaving) {
  load();
  save(ObsConfig{"secret", 4460, true});
  // The key is given a private mode but the wrong length, so loading fails on the key's size and
  // not on its permissions.
  write_whole(keys / "key", "short");
  (void)platform::set_mode(keys / "key", 0600);
  load();
  EXPECT_EQ(obs::obs_status_json(control->controller)["error"], "obs-password-invalid");
  ::testing::internal::CaptureStderr();
  // The stderr output of replacing the key is captured only to keep the test output quiet.
  save(ObsConfig{"secret", 4460, true});
  (void)::testing::internal::GetCapturedStderr();
  load();
  // The password sealed under the new key now opens.
  EXPECT_EQ(obs::obs_status_json(control->controller)["error"], nullptr);
  EXPECT_EQ(control->controller.config, (ObsConfig{"secret", 4460, true}));
}

TEST_F(ObsSettingsTest, FailedSavesLeaveTheOldFile) {
  load();
  save(ObsConfig{"", 4460, true});
  const std::string before = read_whole(settings_file(profile));

#ifndef _WIN32
  // The key folder cannot be made (a file is in the way). Windows seals to
  // the user and has no key folder.
  write_whole(tmp / "blocker", "x");
  // The key folder would sit under a regular file, so creating it fails and sealing the password
  // fails.
  auto o = options();
  o.protect_key_dir = tmp / "blocker" / "keys";
  load(o);
  auto saved = run(obs::save_obs_settings(control->controller, ObsConfig{"secret", 1, true}));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "obs-password-unavailable");
  // The failed save leaves the earlier file byte for byte.
  EXPECT_EQ(read_whole(settings_file(profile)), before);
#endif

  // The profile folder is gone: the file cannot be written.
  load();
  // With the profile folder removed, the save fails with obs-settings-write-failed and does not
  // recreate the folder.
  fs::remove_all(profile);
  auto unwritten = run(obs::save_obs_settings(control->controller, ObsConfig{"", 1, true}));
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error(), "obs-settings-write-failed");
  EXPECT_FALSE(fs::exists(profile));
}

}  // namespace
}  // namespace velmora::testing
