// The desktop commands through the dispatcher: what each queues for the
// window controller and what it answers.
#include "native/app/desktop_commands.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "native/app/dispatch.hpp"
#include "native/app/native_context.hpp"
#include "native/relay/live_tools.hpp"
#include "support/temp_dir.hpp"

namespace velmora::app {
namespace {

namespace dr = desktop_request;
using testing::TempDir;

// Builds a minimal context by hand with only the smoke flag, the request sender and a relay state
// in the given live mode. The receiver is kept so each test can pull what a command queued with
// try_receive.
struct Fixture {
  explicit Fixture(bool smoke, live::LiveMode mode = live::LiveMode::standard) {
    auto [tx, rx] = make_channel<DesktopRequest>(kDesktopRequestSlots);
    requests = std::move(rx);
    ctx = std::make_shared<NativeContext>();
    ctx->smoke = smoke;
    ctx->desktop_requests = std::move(tx);
    relay::Settings settings;
    settings.mode = mode;
    ctx->relay = std::make_shared<relay::RelayState>(settings);
  }
  // Blocks the fixture's one-thread runtime until the dispatch ends; std::nullopt means the
  // command gave no reply.
  std::optional<Json> run(const std::string& name, std::vector<Json> args) {
    return rt.block_on(dispatch_native_command(name, std::move(args), ctx));
  }
  Runtime rt{1};
  std::shared_ptr<NativeContext> ctx;
  Receiver<DesktopRequest> requests;
};

// The id accepts up to 80 letters, digits, '-' and '_'; 81 characters, an empty id, a space or a
// non-string is refused. The nick is trimmed of spaces and leading '@', e.g. " @@Ala.Nowak_1 "
// becomes "Ala.Nowak_1". A nick with a space or a non-ASCII letter is refused.
TEST(DesktopCommands, ConnectLiveQueuesTheNormalisedNickAndTheModeInForce) {
  struct Case {
    std::vector<Json> args;
    bool queued;
    std::string nick;
  };
  const std::vector<Case> cases = {
      {{"abc-1_Z", "creator"}, true, "creator"},
      {{"abc", " @@Ala.Nowak_1 "}, true, "Ala.Nowak_1"},
      {{std::string(80, 'a'), "x"}, true, "x"},
      {{std::string(81, 'a'), "x"}, false, ""},
      {{"", "x"}, false, ""},
      {{"a b", "x"}, false, ""},
      {{"abc", 42}, false, ""},
      {{"abc"}, false, ""},
      {{"abc", "zły nick"}, false, ""},
      {{7, "x"}, false, ""},
  };
  // The relay is set to browser mode while no argument names a mode, so the mode in each queued
  // request must come from the relay state.
  Fixture f(false, live::LiveMode::browser);
  for (const auto& c : cases) {
    SCOPED_TRACE(Json(c.args).dump());
    EXPECT_EQ(f.run("connectLive", c.args), std::optional<Json>(Json(c.queued)));
    auto request = f.requests.try_receive();
    // Refused cases must leave the channel empty: a failed check never queues a half-made request.
    ASSERT_EQ(request.has_value(), c.queued);
    if (!request) continue;
    auto* connect = std::get_if<dr::ConnectLive>(&*request);
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(connect->id, c.args[0].get<std::string>());
    EXPECT_EQ(connect->nick, c.nick);
    EXPECT_EQ(connect->mode, live::LiveMode::browser);
  }
}

TEST(DesktopCommands, EachCommandQueuesItsRequest) {
  Fixture f(true);
  EXPECT_EQ(f.run("startupPhase", {"ready"}), Json(true));
  EXPECT_TRUE(std::holds_alternative<dr::StartupReady>(*f.requests.try_receive()));
  EXPECT_EQ(f.run("startupPhase", {"account"}), Json(true));
  EXPECT_TRUE(std::holds_alternative<dr::StartupAccount>(*f.requests.try_receive()));
  // The phase name is case-sensitive, and a non-string is refused without queuing anything.
  for (const Json& other : {Json("Ready"), Json(""), Json(1)}) EXPECT_EQ(f.run("startupPhase", {other}), Json(false));
  EXPECT_FALSE(f.requests.try_receive());

  EXPECT_EQ(f.run("disconnectLive", {"abc"}), Json(nullptr));
  EXPECT_EQ(std::get<dr::DisconnectLive>(*f.requests.try_receive()).id, std::optional<std::string>("abc"));
  // An id with a dot is refused, yet the answer is still null like a queued one.
  EXPECT_EQ(f.run("disconnectLive", {"a.b"}), Json(nullptr));
  EXPECT_FALSE(f.requests.try_receive());

  // Two to ten letters or hyphens pass through unchanged. An underscore, a single letter, eleven
  // letters or a number falls back to "pl".
  for (const auto& [given, lang] : std::vector<std::pair<Json, std::string>>{
           {"de", "de"}, {"en-GB", "en-GB"}, {"abcdefghij", "abcdefghij"}, {"abcdefghijk", "pl"},
           {"e", "pl"}, {"pt_BR", "pl"}, {"zh-Hant-TW", "zh-Hant-TW"}, {5, "pl"}}) {
    SCOPED_TRACE(given.dump());
    EXPECT_EQ(f.run("openObsSettings", {given}), Json(nullptr));
    EXPECT_EQ(std::get<dr::OpenObsSettings>(*f.requests.try_receive()).lang, lang);
  }

  EXPECT_EQ(f.run("setMinimizeToTray", {true}), (Json{{"enabled", true}, {"ok", true}}));
  EXPECT_TRUE(std::get<dr::SetMinimizeToTray>(*f.requests.try_receive()).enabled);
  // Only JSON true enables. The string "true" counts as false, but the answer is still ok.
  EXPECT_EQ(f.run("setMinimizeToTray", {"true"}), (Json{{"enabled", false}, {"ok", true}}));
  EXPECT_FALSE(std::get<dr::SetMinimizeToTray>(*f.requests.try_receive()).enabled);

  // 200 scalar values, not bytes.
  std::string long_text;
  for (int i = 0; i < 250; ++i) long_text += "\u0142";
  EXPECT_EQ(f.run("rendererSmokeStep", {long_text}), Json(nullptr));
  const std::string step = std::get<dr::SmokeStep>(*f.requests.try_receive()).text;
  // Each of the 250 characters takes 2 bytes in UTF-8. The text is cut to 200 characters, so 200 ×
  // 2 = 400 bytes.
  EXPECT_EQ(step.size(), 400u);

  struct Ready {
    std::vector<Json> args;
    bool verified;
  };
  // verified is true only when the second argument is boolean true. The role is passed on as
  // given, even when verification fails.
  for (const auto& c : std::vector<Ready>{{{"main", true}, true}, {{"obs", "true"}, false}, {{"main"}, false},
                                          {{"main", 1}, false}, {{"main", false}, false}}) {
    EXPECT_EQ(f.run("rendererSmokeReady", c.args), Json(nullptr));
    auto ready = std::get<dr::SmokeReady>(*f.requests.try_receive());
    EXPECT_EQ(ready.role, c.args[0].get<std::string>());
    EXPECT_EQ(ready.verified, c.verified);
  }
}

TEST(DesktopCommands, AClosedChannelAnswersAsEachRowSays) {
  Fixture f(true);
  // Closing the receiver makes every send fail. The expected answers show that each command
  // reports that failure its own way: false, null, or no reply at all.
  f.requests.close();
  EXPECT_EQ(f.run("connectLive", {"abc", "x"}), Json(false));
  EXPECT_EQ(f.run("startupPhase", {"ready"}), Json(false));
  EXPECT_EQ(f.run("disconnectLive", {"abc"}), Json(nullptr));
  EXPECT_EQ(f.run("openObsSettings", {"pl"}), std::nullopt);
  EXPECT_EQ(f.run("setMinimizeToTray", {true}), std::nullopt);
  EXPECT_EQ(f.run("rendererSmokeStep", {"x"}), Json(nullptr));
  EXPECT_EQ(f.run("rendererSmokeReady", {"main", true}), Json(nullptr));
}

}  // namespace
}  // namespace velmora::app
