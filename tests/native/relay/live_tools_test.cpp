// live-tools.json, the relay's connection record and the live-tools commands.

#include <functional>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <set>

#include "support/files.hpp"
#include "native/relay/relay_fixture.hpp"
#include "support/file_faults.hpp"
#include "support/scratch_mount.hpp"

namespace velmora::relay {
namespace {

// Two valid 64-digit tokens, one lowercase and one uppercase; both must be kept as written.
const std::string kLower = std::string(32, 'a') + std::string(32, '0');
const std::string kUpper = std::string(32, 'A') + std::string(32, '9');

// Each case writes a file, or removes it, then loads and checks the mode, the relay flag, the
// token, the user notice, and that the file was left untouched.
TEST_F(RelayTest, LoadingTheSettingsFile) {
  struct Case {
    std::string name;
    // Empty means the file is removed and none is written.
    std::optional<std::string> file;  // nothing: no file
    std::string mode;
    bool relay_enabled;
    // Empty means a freshly generated token is expected, not one from the file.
    std::optional<std::string> token;  // nothing: a fresh token
  };
  // The notice for the user: a file that was there and ignored, or an
  // enabled relay whose token was replaced.
  const std::set<std::string> ignored = {"missing token", "wrong type", "byte-order mark", "trailing text",
                                         "duplicate key", "array of two", "not JSON", "empty"};
  // In these cases mode and relayEnabled are kept from the file, but its token is thrown away and
  // a new one made.
  const std::set<std::string> token_replaced = {"short token", "token not hex"};
  // The three-element array form is accepted like the object. "Browser" with a capital falls back
  // to standard but keeps the flag and token. Any structural fault (missing or wrongly typed
  // member, BOM, trailing text, duplicate key, two-element array, empty file) drops the whole file
  // to standard, off and a fresh token.
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, "standard", false, std::nullopt},
      {"valid", R"({"mode":"browser","relayEnabled":true,"token":")" + kLower + R"("})", "browser", true, kLower},
      {"upper-case token kept", R"({"mode":"browser","relayEnabled":true,"token":")" + kUpper + R"("})", "browser",
       true, kUpper},
      {"other members ignored", R"({"x":1,"token":")" + kLower + R"(","relayEnabled":false,"mode":"standard"})",
       "standard", false, kLower},
      {"array form", R"(["browser",true,")" + kLower + R"("])", "browser", true, kLower},
      {"white space after", R"({"mode":"browser","relayEnabled":true,"token":")" + kLower + "\"}\n \t", "browser",
       true, kLower},
      {"unknown mode", R"({"mode":"Browser","relayEnabled":true,"token":")" + kLower + R"("})", "standard", true,
       kLower},
      {"short token", R"({"mode":"browser","relayEnabled":true,"token":")" + kLower.substr(1) + R"("})", "browser",
       true, std::nullopt},
      {"token not hex", R"({"mode":"browser","relayEnabled":true,"token":")" + std::string(64, 'g') + R"("})",
       "browser", true, std::nullopt},
      {"missing token", R"({"mode":"browser","relayEnabled":true})", "standard", false, std::nullopt},
      {"wrong type", R"({"mode":"browser","relayEnabled":"true","token":")" + kLower + R"("})", "standard", false,
       std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF" R"({"mode":"browser","relayEnabled":true,"token":")" + kLower + R"("})",
       "standard", false, std::nullopt},
      {"trailing text", R"({"mode":"browser","relayEnabled":true,"token":")" + kLower + R"("}x)", "standard", false,
       std::nullopt},
      {"duplicate key", R"({"mode":"browser","mode":"browser","relayEnabled":true,"token":")" + kLower + R"("})",
       "standard", false, std::nullopt},
      {"array of two", R"(["browser",true])", "standard", false, std::nullopt},
      {"not JSON", "mode=browser", "standard", false, std::nullopt},
      {"empty", "", "standard", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed first so a file left by the previous case never leaks into a "missing file" case.
    std::filesystem::remove(settings_path());
    if (c.file) write_whole(settings_path(), *c.file);
    load();
    EXPECT_EQ(live::live_mode_text(settings().mode), c.mode);
    EXPECT_EQ(settings().relay_enabled, c.relay_enabled);
    const std::string token = settings().token;
    if (c.token) {
      EXPECT_EQ(token, *c.token);
    } else {
      // A generated token is 64 lowercase hex digits.
      EXPECT_EQ(token.size(), 64u);
      EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
      // It must differ from kLower, which the rejected files held, so a rejected file's token is
      // never reused.
      EXPECT_NE(token, kLower);
    }
    // The token in force is the same in the settings, in the relay state and in its shared part.
    EXPECT_EQ(relay->token, token);
    EXPECT_EQ(relay->shared->token, token);
    const std::string& notice = relay->settings_notice;
    if (ignored.contains(c.name)) {
      EXPECT_EQ(notice, "Velmora TT Nevri: przeka\u017anik: pomini\u0119to " + settings_path().string() +
                            ", bo nie jest obiektem JSON z polami mode (\"standard\" albo \"browser\"), relayEnabled "
                            "(true/false) i token (64 cyfry szesnastkowe); przeka\u017anik pozostaje wy\u0142\u0105czony. "
                            "Popraw plik i uruchom program ponownie.");
    } else if (token_replaced.contains(c.name)) {
      EXPECT_TRUE(notice.starts_with("Velmora TT Nevri: przeka\u017anik: token w " + settings_path().string() +
                                     " nie ma 64 cyfr szesnastkowych")) << notice;
      // What to do, in words the user can act on (no command names of the web client).
      EXPECT_NE(notice.find("openssl rand -hex 32"), std::string::npos) << notice;
      // The notice must not mention a web-client command.
      EXPECT_EQ(notice.find("getLiveTools"), std::string::npos) << notice;
    } else {
      EXPECT_EQ(notice, "");
    }
    // Loading never writes.
    if (c.file) {
      // The file must stay byte for byte as it was, even when it was rejected or its token
      // replaced.
      EXPECT_EQ(read_whole(settings_path()), *c.file);
    } else {
      EXPECT_FALSE(std::filesystem::exists(settings_path()));
    }
  }
}

TEST(SettingsJson, FieldOrderAndCompactForm) {
  // Fields come in the fixed order mode, relayEnabled, token, with no white space.
  EXPECT_EQ(settings_json(Settings{live::LiveMode::browser, true, "ab"}), R"({"mode":"browser","relayEnabled":true,"token":"ab"})");
  std::string out = "x";
  // `write_settings_json` appends to `out` rather than replacing it, so the leading "x" is kept.
  write_settings_json(Settings{live::LiveMode::standard, false, ""}, out);
  EXPECT_EQ(out, R"(x{"mode":"standard","relayEnabled":false,"token":""})");
}

TEST_F(RelayTest, StatusWithTheRelayOffAndOn) {
  write_whole(settings_path(), R"({"mode":"browser","relayEnabled":false,"token":")" + kUpper + R"("})");
  load();
  // With the relay off the endpoint is empty.
  EXPECT_EQ(dump_json(get()), R"({"endpoint":"","error":"","mode":"browser","relayEnabled":false})");
  Json on = enable(true, "browser");
  // The endpoint carries the token exactly as stored, uppercase included.
  const std::string expected_endpoint =
      "ws://127.0.0.1:" + std::to_string(relay_port()) + "/?token=" + kUpper;
  EXPECT_EQ(dump_json(on), R"({"endpoint":")" + expected_endpoint +
                               R"(","error":"","mode":"browser","relayEnabled":true})");
  // A later `get` reports the same status the enabling `set` returned.
  EXPECT_EQ(get(), on);
}

TEST_F(RelayTest, DefaultRelayPortInTheEndpoint) {
  // Built-in defaults; the fixture overrides the port, ping interval and write timeout.
  EXPECT_EQ(RelayOptions{}.port, 21225);
  EXPECT_EQ(RelayOptions{}.ping_interval, std::chrono::seconds(30));
  EXPECT_EQ(RelayOptions{}.max_clients, 8u);
  EXPECT_EQ(RelayOptions{}.max_message_bytes, 1024u);
}

TEST_F(RelayTest, InvalidSetLiveToolsArgumentsChangeNothing) {
  write_whole(settings_path(), R"({"mode":"browser","relayEnabled":false,"token":")" + kLower + R"("})");
  load();
  // Rejected shapes include no argument, a bare string, an array, an object missing a member, a
  // mode with a capital, relayEnabled as a string or number, and a null mode.
  const std::vector<std::vector<Json>> cases = {
      {},
      {Json("standard")},
      {Json::array({"standard", true})},
      {Json{{"mode", "standard"}}},
      {Json{{"relayEnabled", true}}},
      {Json{{"mode", "Standard"}, {"relayEnabled", true}}},
      {Json{{"mode", "standard"}, {"relayEnabled", "true"}}},
      {Json{{"mode", "standard"}, {"relayEnabled", 1}}},
      {Json{{"mode", nullptr}, {"relayEnabled", false}}},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(Json(args).dump());
    Json status = set(args);
    // The failed `set` reports `invalid-live-settings` and the unchanged state.
    EXPECT_EQ(dump_json(status), R"({"endpoint":"","error":"invalid-live-settings","mode":"browser","relayEnabled":false})");
    // That error belongs to the failed reply only; a later `get` shows none.
    EXPECT_EQ(get()["error"], "");
  }
  // The file is not rewritten by a rejected `set`.
  EXPECT_EQ(read_whole(settings_path()), R"({"mode":"browser","relayEnabled":false,"token":")" + kLower + R"("})");
}

TEST_F(RelayTest, SuccessfulSetWritesThePrivateFile) {
  load();
  const std::string token = relay->token;
  Json status = enable(false, "browser");
  EXPECT_EQ(dump_json(status), R"({"endpoint":"","error":"","mode":"browser","relayEnabled":false})");
  EXPECT_EQ(read_whole(settings_path()), R"({"mode":"browser","relayEnabled":false,"token":")" + token + R"("})");
  // The written file is readable and writable by its owner only.
  EXPECT_EQ(file_mode(settings_path()) & 0777, 0600u);
  // No temporary file is left behind.
  std::size_t entries = 0;
  // Counts regular files in the profile folder; only live-tools.json may remain, so the write left
  // no temporary file.
  for (const auto& e : std::filesystem::directory_iterator(temp.path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);
}

TEST_F(RelayTest, AReadableFileIsNarrowedToTheOwner) {
  write_whole(settings_path(), R"({"mode":"standard","relayEnabled":false,"token":")" + kLower + R"("})");
  (void)platform::set_mode(settings_path(), 0644);
  load();
  enable(false);
  // Writing the settings after a load narrows a group- and world-readable file to 0600.
  EXPECT_EQ(file_mode(settings_path()) & 0777, 0600u);
}

TEST_F(RelayTest, UnreadableFileIsKeptBeforeItIsReplaced) {
  // An unreadable file is ignored on load; the first `set` that writes must keep a copy of it.
  write_whole(settings_path(), "{broken");
  load();
  ::testing::internal::CaptureStderr();
  enable(false, "browser");
  std::string err = ::testing::internal::GetCapturedStderr();
  // The old bytes go to live-tools.json.invalid, and standard error names that copy.
  EXPECT_EQ(read_whole(temp.path() / "live-tools.json.invalid"), "{broken");
  EXPECT_NE(err.find("live-tools.json.invalid"), std::string::npos) << err;
  // The replacement file parses as valid settings.
  EXPECT_TRUE(parse_settings_file(read_whole(settings_path())).has_value());

  // Damaged again: a copy of its own, the first one kept, both private.
  write_whole(settings_path(), "[again");
  ::testing::internal::CaptureStderr();
  enable(true, "standard");
  err = ::testing::internal::GetCapturedStderr();
  // A second damaged file gets the `-2` name, so the first copy is never overwritten.
  EXPECT_EQ(read_whole(temp.path() / "live-tools.json.invalid"), "{broken");
  EXPECT_EQ(read_whole(temp.path() / "live-tools.json-2.invalid"), "[again");
  EXPECT_NE(err.find("live-tools.json-2.invalid"), std::string::npos) << err;
  for (const char* name : {"live-tools.json.invalid", "live-tools.json-2.invalid"}) {
    // Both copies have no group or other permission bits.
    EXPECT_EQ(file_mode(temp.path() / name) & 077, 0u) << name;
  }
}

// Settings that cannot be written name the real cause, on standard error and
// in the status, and the relay is not started; reading them goes on.
TEST_F(RelayTest, AFullDiskOrAReadOnlyProfileIsTheErrorsCause) {
  // A small file system mounted for this test, so that it can be filled or made read-only.
  ScratchMount disk(256 * 1024);
  // Without the privilege to mount, the test is skipped rather than failed.
  if (!disk.ok()) GTEST_SKIP() << "mounting a small file system needs root";
  struct Case {
    const char* name;
    std::function<void()> spoil;
    const char* error;
    const char* said;
  };
  // The cases run in order: the read-only case first frees the space the full-disk case took, so
  // only the read-only cause is in play.
  const Case cases[] = {
      {"full disk", [&] { disk.fill(); }, "disk-full", "dysk jest pe\u0142ny"},
      {"read-only profile",
       [&] {
         std::filesystem::remove(disk.path() / "filler");
         ASSERT_TRUE(disk.remount_read_only());
       },
       "profile-read-only", "tylko do odczytu"},
  };
  // The relay state lives on the small mount so that its writes hit the spoiled disk.
  auto loaded = load_relay_state(disk.path() / "live-tools.json", options);
  ASSERT_TRUE(loaded.has_value());
  relay = *loaded;
  // A successful first write stores browser mode, the state each failing case must keep.
  ASSERT_EQ(enable(false, "browser")["error"], "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    ::testing::internal::CaptureStderr();
    Json status = enable(true, "standard");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The reply names the cause, the relay stays off and the mode stays browser, not the requested
    // standard; `get` agrees.
    EXPECT_EQ(status["error"], c.error);
    EXPECT_EQ(status["relayEnabled"], false);
    EXPECT_EQ(status["mode"], "browser");
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
    EXPECT_EQ(get()["mode"], "browser");
  }
}

TEST_F(RelayTest, ModeOnlyChangeKeepsTheServer) {
  load();
  // The relay is on, then only the mode changes.
  Json on = enable(true);
  ASSERT_TRUE(on["relayEnabled"].get<bool>());
  Json changed = enable(true, "browser");
  // Same endpoint, so the running server and its port were kept rather than restarted.
  EXPECT_EQ(changed["endpoint"], on["endpoint"]);
  EXPECT_EQ(changed["mode"], "browser");
  EXPECT_EQ(rt.block_on(read_live_mode(*relay)), live::LiveMode::browser);
}

TEST_F(RelayTest, BindFailureIsRelayUnavailable) {
  boost::asio::io_context io;
  // Binding to port 0 gets a free port from the system; holding it open makes the relay's own bind
  // fail.
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  options.port = holder.local_endpoint().port();
  write_whole(settings_path(), R"({"mode":"browser","relayEnabled":false,"token":")" + kLower + R"("})");
  load();
  Json status = enable(true);
  EXPECT_EQ(dump_json(status), R"({"endpoint":"","error":"relay-unavailable","mode":"browser","relayEnabled":false})");
  // Unlike `invalid-live-settings`, `relay-unavailable` stays in the state and shows in a later
  // `get`.
  EXPECT_EQ(get()["error"], "relay-unavailable");
  // The failed enabling leaves the stored settings as they were.
  EXPECT_EQ(read_whole(settings_path()), R"({"mode":"browser","relayEnabled":false,"token":")" + kLower + R"("})");
  // A later successful change clears the error.
  Json off = enable(false);
  // A later successful `set` clears the stored error.
  EXPECT_EQ(off["error"], "");
}

// A taken port is said in one line naming it; applying the settings again
// once the port is free starts the relay.
TEST_F(RelayTest, TakenPortIsSaidAndTriedAgainWhenTheSettingsAreApplied) {
  std::vector<std::string> said;
  // Collects each line the relay reports, instead of printing it.
  options.report = [&](const std::string& line) { said.push_back(line); };
  boost::asio::io_context io;
  auto holder = std::make_unique<boost::asio::ip::tcp::acceptor>(
      io, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  options.port = holder->local_endpoint().port();
  const std::string port = std::to_string(options.port);
  write_whole(settings_path(), R"({"mode":"standard","relayEnabled":true,"token":")" + kLower + R"("})");
  load();
  // Start-up with relayEnabled true in the file tries the taken port once.
  rt.block_on(start_relay_if_enabled(*relay));
  EXPECT_EQ(get()["error"], "relay-unavailable");
  ASSERT_EQ(said.size(), 1u);
  // One report naming the port, on a single line with no newline inside.
  EXPECT_EQ(said[0], relay_port_taken_line(options.port));
  EXPECT_TRUE(said[0].starts_with("Velmora TT Nevri: przeka\u017anik LIVE jest wy\u0142\u0105czony, bo port " + port +
                                  " na 127.0.0.1 jest zaj\u0119ty"))
      << said[0];
  EXPECT_EQ(said[0].find('\n'), std::string::npos);
  // Still taken: said again.
  EXPECT_EQ(enable(true)["relayEnabled"], false);
  EXPECT_EQ(said.size(), 2u);
  // Releasing the held acceptor frees the port, so the next `set` can bind it.
  holder.reset();
  Json on = enable(true);
  EXPECT_EQ(on["relayEnabled"], true) << on.dump();
  EXPECT_EQ(on["error"], "");
  // A successful start adds no report line.
  EXPECT_EQ(said.size(), 2u);
}

// A file written by hand with the usual umask is readable by others; the
// token in it is a password, so loading narrows it (and changes nothing else).
TEST_F(RelayTest, LoadNarrowsAHandWrittenFile) {
  const std::string text = R"({"mode":"standard","relayEnabled":false,"token":")" + kLower + R"("})";
  write_whole(settings_path(), text);
  // Mode 0644, the usual result of a 022 umask.
  std::filesystem::permissions(settings_path(), std::filesystem::perms(0644));
  load();
  EXPECT_EQ(file_mode(settings_path()) & 0777, 0600u);
  // Only the permissions change; the content is kept byte for byte.
  EXPECT_EQ(read_whole(settings_path()), text);
}

TEST_F(RelayTest, FailedWriteStopsTheServerItStarted) {
  options.port = 0;
  // The parent folder does not exist, so writing the settings must fail after the server has
  // started.
  auto loaded = load_relay_state(temp.path() / "missing-folder" / "live-tools.json", options);
  ASSERT_TRUE(loaded.has_value());
  relay = *loaded;
  Json status = enable(true);
  // The relay was fine; the settings were not written.
  EXPECT_EQ(status["error"], "live-settings-write-failed");
  EXPECT_EQ(status["relayEnabled"], false);
  EXPECT_EQ(status["endpoint"], "");
  EXPECT_EQ(settings().relay_enabled, false);
  // The write does not create the missing folder.
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "missing-folder"));
}

// Each open, write, sync and rename of the settings' write failing in turn,
// with the errors a profile's disk gives: the reply names the cause, the
// stored settings stay exactly as they were, no temporary file is left and
// the relay is not started.
TEST_F(RelayTest, FailedWriteNeverLosesTheStoredSettings) {
  // The settings on disk before each attempt; each failing attempt must leave exactly these bytes.
  const std::string stored = R"({"mode":"browser","relayEnabled":false,"token":")" + kLower + R"("})";
  const struct {
    std::errc error;
    const char* reply;
  } causes[] = {
      {std::errc::io_error, "live-settings-write-failed"},
      {std::errc::no_space_on_device, "disk-full"},
      {std::errc::read_only_file_system, "profile-read-only"},
  };
  for (const auto& cause : causes) {
    SCOPED_TRACE(cause.reply);
    // Faults are injected in each of the four file calls the write makes, with each of the three
    // errors above.
    for (FileCall kind : {FileCall::open_write, FileCall::write, FileCall::sync_file, FileCall::rename}) {
      // The helper runs the callback several times and reports how many runs hit an injected
      // fault; at least one must have hit for each call kind.
      const int failed = fail_each_call_in_turn(kind, std::make_error_code(cause.error), 8, [&](FaultTurn& turn) {
        // Each run stops the relay the previous run may have started, then restores the stored
        // file and reloads, so every run starts from the same state.
        if (relay) rt.block_on(stop_relay_server(*relay));
        write_whole(settings_path(), stored);
        load();
        ::testing::internal::CaptureStderr();
        Json status = turn([&] { return enable(true, "standard"); });
        const std::string err = ::testing::internal::GetCapturedStderr();
        // A run where no fault was hit must enable the relay normally.
        if (!turn.failed()) {
          EXPECT_EQ(status["relayEnabled"], true);
          return;
        }
        // The reply maps the error to its cause: `live-settings-write-failed`, `disk-full` or
        // `profile-read-only`.
        EXPECT_EQ(dump_json(status), R"({"endpoint":"","error":")" + std::string(cause.reply) +
                                         R"(","mode":"browser","relayEnabled":false})");
        EXPECT_NE(err.find("nie zapisano ustawie\u0144 narz\u0119dzi LIVE"), std::string::npos) << err;
        EXPECT_EQ(read_whole(settings_path()), stored);
        std::size_t entries = 0;
        for (const auto& e : std::filesystem::directory_iterator(temp.path())) entries += e.is_regular_file();
        // No temporary file may be left next to live-tools.json.
        EXPECT_EQ(entries, 1u);
        // The settings in force also stay browser, not the requested standard.
        EXPECT_EQ(settings().mode, live::LiveMode::browser);
      });
      EXPECT_GE(failed, 1) << file_call_name(kind);
    }
  }
}

TEST_F(RelayTest, StartUpStartsTheRelayWhenEnabled) {
  write_whole(settings_path(), R"({"mode":"standard","relayEnabled":true,"token":")" + kLower + R"("})");
  load();
  // Start-up enables the relay because the stored file says so.
  rt.block_on(start_relay_if_enabled(*relay));
  EXPECT_EQ(get()["relayEnabled"], true);

  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  options.port = holder.local_endpoint().port();
  // A second state is loaded from the same file, but with a port held by another acceptor.
  auto second = load_relay_state(settings_path(), options);
  ASSERT_TRUE(second.has_value());
  rt.block_on(start_relay_if_enabled(**second));
  // Its start-up fails: the status shows the relay off with `relay-unavailable`.
  Json status = rt.block_on(get_live_tools(**second));
  EXPECT_EQ(status["relayEnabled"], false);
  EXPECT_EQ(status["error"], "relay-unavailable");
}

TEST_F(RelayTest, ConnectionRecordFollowsTheEvents) {
  load();
  // Subscribed before any step, so each step's broadcast is caught.
  auto rx = relay->shared->relay_events.subscribe();
  struct Step {
    std::optional<ConnectionChange> change;  // nothing: a LIVE message
    std::string creator_or_text;
    std::string message;
  };
  // Opening as another creator replaces the record. Any close, named or not, broadcasts the
  // disconnected record with an empty creator. A LIVE message is passed through exactly as given.
  const std::vector<Step> steps = {
      {ConnectionChange::opened, "nick", R"({"data":{"connected":true,"creator":"nick"},"event":"connection"})"},
      {std::nullopt, R"({"creator":"nick","data":{"t":"hi"},"event":"chat"})",
       R"({"creator":"nick","data":{"t":"hi"},"event":"chat"})"},
      {ConnectionChange::opened, "other", R"({"data":{"connected":true,"creator":"other"},"event":"connection"})"},
      {ConnectionChange::closed, "nick", R"({"data":{"connected":false,"creator":""},"event":"connection"})"},
      {ConnectionChange::closed, "", R"({"data":{"connected":false,"creator":""},"event":"connection"})"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.message);
    if (s.change) {
      relay_connection_changed(*relay, *s.change, s.creator_or_text);
    } else {
      relay_send_message(*relay, s.creator_or_text);
    }
    // `try_receive` does not wait; each step must have queued its broadcast already.
    auto got = rx.try_receive();
    ASSERT_TRUE(got.has_value());
    // Only a text value counts; any other result of the receiver fails this step.
    auto* text = std::get_if<BroadcastReceiver<std::string>::Value>(&*got);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(**text, s.message);
  }
}

TEST_F(RelayTest, MessagesWithoutClientsAreDroppedButOpenStillCounts) {
  load();
  // No clients at first, so the message sent next has nobody to go to.
  EXPECT_FALSE(relay_has_clients(*relay));
  relay_send_message(*relay, R"({"creator":"nick","data":{},"event":"chat"})");
  relay_connection_changed(*relay, ConnectionChange::opened, "creator1");
  auto rx = relay->shared->relay_events.subscribe();
  // After a receiver subscribes, the relay reports clients.
  EXPECT_TRUE(relay_has_clients(*relay));
  // The receiver subscribed after both calls, so nothing is queued for it.
  EXPECT_FALSE(rx.try_receive().has_value());
  // The connection record is read under its mutex; the opening was recorded even though nobody was
  // listening at the time.
  std::lock_guard lk(relay->shared->connection_mutex);
  EXPECT_TRUE(relay->shared->connection.connected);
  EXPECT_EQ(relay->shared->connection.creator, "creator1");
  EXPECT_EQ(dump_json(connection_json(relay->shared->connection)), R"({"connected":true,"creator":"creator1"})");
}

}  // namespace
}  // namespace velmora::relay
