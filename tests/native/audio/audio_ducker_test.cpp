// The ducker's states and replies against a scripted helper process.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/audio_fixture.hpp"
#include "support/scoped_env.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

class FakeHelperTest : public AudioTest {
 protected:
  // Members are initialised before this body runs, so the fake's folder is already exported when
  // the first ducker is made. Tests that need other options or a disabled ducker call make again,
  // which replaces this one.
  FakeHelperTest() { make(fake_options()); }

  // The 20 s default keeps slow helper starts from failing.
  // SilentHelperTimesOutIsKilledAndReplaced passes 300 ms so that a hanging helper fails quickly.
  audio::AudioDuckerOptions fake_options(std::chrono::milliseconds timeout = 20s) {
    auto o = options(VELMORA_FAKE_DUCK_HELPER);
    o.exchange_timeout = timeout;
    return o;
  }

  // Step i answers the i-th command counted over the whole run, across helper restarts. That is
  // why scripts set after earlier commands pad with "default" lines. Commands past the end of the
  // script get the default answer.
  void script(const std::vector<std::string>& steps) { fake.script(steps); }
  std::vector<std::string> lines(const std::string& file) const { return fake.lines(file); }
  std::vector<std::string> commands() const { return fake.commands(); }
  // Holds the pid of the helper that took each command, in the same order as commands(). Comparing
  // two entries shows whether a command reached a fresh helper.
  std::vector<pid_t> command_pids() const { return fake.command_pids(); }
  // Each helper records its own launch, with its arguments and pid, under the mode it was started
  // in.
  std::vector<FakeDuckHelper::Start> starts(std::string_view mode) const { return fake.starts(mode); }

  // 4242 is the id the Serve and Watch argument lists are checked against. Any nonzero id counts
  // as ready, and 0 reads as not ready.
  void ready() { set_webview_pid(4242); }

  // Any existing state file is read as a duck left by an earlier run, so the ducker owes a Restore
  // (see StaleStateFileIsRestoredByTheFirstUpkeepPass).
  void write_state_file() { std::ofstream(state_file()) << "{}"; }

  FakeDuckHelper fake{tmp / "fake"};
  ScopedEnv env{"VELMORA_FAKE_DUCK_DIR", fake.dir().string()};
};

// Expected replies are compared as JSON values, so key order in the literals does not matter.
Json reply(std::string_view text) { return Json::parse(text); }

TEST_F(FakeHelperTest, DisabledAnswersUnsupportedAndStartsNothing) {
  // The false argument disables ducking: both commands answer "unsupported" and no helper is ever
  // launched.
  make(fake_options(), false);
  ready();
  EXPECT_EQ(start(), reply(R"({"ok":false,"reason":"unsupported"})"));
  EXPECT_EQ(stop(), reply(R"({"ok":false,"reason":"unsupported"})"));
  EXPECT_TRUE(lines("starts").empty());
}

TEST_F(FakeHelperTest, NoWebviewYetRefusesStartButStopStillCounts) {
  // A stop at depth 0 with nothing ducked answers at once without a helper, even before any
  // webview id is known.
  EXPECT_EQ(stop(), reply(R"({"depth":0,"ok":true})"));
  EXPECT_EQ(start(), reply(R"({"ok":false,"reason":"webview-not-ready"})"));
  EXPECT_EQ(ducker->state.depth, 0u);
  EXPECT_TRUE(lines("starts").empty());

  // Ducked at depth 1, then the id reads 0 again: start refuses, stop restores.
  ready();
  EXPECT_EQ(start(), reply(R"({"depth":1,"ok":true})"));
  // Back to 0 while ducked: start refuses again, but stop still sends its Restore because Restore
  // needs no webview.
  set_webview_pid(0);
  EXPECT_EQ(start(), reply(R"({"ok":false,"reason":"webview-not-ready"})"));
  EXPECT_EQ(stop(), reply(R"({"depth":0,"ok":true})"));
  EXPECT_EQ(commands(), (std::vector<std::string>{"Duck", "Restore"}));
}

TEST_F(FakeHelperTest, NestedStartsTalkToTheHelperOnceEachWay) {
  ready();
  // Only the 0→1 step sends Duck; the next start just raises the depth.
  EXPECT_EQ(start(), reply(R"({"depth":1,"ok":true})"));
  EXPECT_EQ(start(), reply(R"({"depth":2,"ok":true})"));
  EXPECT_EQ(commands(), (std::vector<std::string>{"Duck"}));
  EXPECT_TRUE(fs::exists(state_file()));
  // Only the 1→0 step sends Restore. Until then a single Duck stands for both starts.
  EXPECT_EQ(stop(), reply(R"({"depth":1,"ok":true})"));
  EXPECT_EQ(commands(), (std::vector<std::string>{"Duck"}));
  EXPECT_EQ(stop(), reply(R"({"depth":0,"ok":true})"));
  EXPECT_EQ(commands(), (std::vector<std::string>{"Duck", "Restore"}));
  EXPECT_FALSE(ducker->state.ducked);
  EXPECT_FALSE(fs::exists(state_file()));
  // Idle again: nothing to restore, no exchange.
  EXPECT_EQ(stop(), reply(R"({"depth":0,"ok":true})"));
  EXPECT_EQ(commands().size(), 2u);
  // One Serve helper served the whole run, started with the Part's switches.
  const auto serve = starts("Serve");
  ASSERT_EQ(serve.size(), 1u);
  // The owner pid is this test process, since the ducker runs in-process. The owner token comes
  // from the ducker's identity, so the helper can tell its own state file from another's.
  EXPECT_EQ(serve[0].args, (std::vector<std::string>{"-Mode", "Serve", "-StatePath", state_file().string(), "-OwnerPid",
                                                     std::to_string(::getpid()), "-OwnerToken",
                                                     ducker->identity.owner_token, "-WebviewPid", "4242"}));
}

// Each start sets lease = now + 90000 ms. Starting at t0 gives t0 + 90000; a second start at t0 +
// 60000 gives t0 + 150000. The duck ends once now reaches the lease, so t0 + 149999 does nothing
// and t0 + 150000 restores.
TEST_F(FakeHelperTest, LeaseIsRenewedByEachStartAndEndsTheDuckWhenItRunsOut) {
  ready();
  const std::uint64_t t0 = clock_ms;
  EXPECT_EQ(start(), reply(R"({"depth":1,"ok":true})"));
  EXPECT_EQ(ducker->state.lease, t0 + 90000);
  clock_ms += 60000;
  EXPECT_EQ(start(), reply(R"({"depth":2,"ok":true})"));
  EXPECT_EQ(ducker->state.lease, t0 + 150000);

  clock_ms = t0 + 149999;
  upkeep();
  EXPECT_EQ(commands(), (std::vector<std::string>{"Duck"}));
  clock_ms = t0 + 150000;
  upkeep();
  EXPECT_EQ(commands(), (std::vector<std::string>{"Duck", "Restore"}));
  EXPECT_FALSE(ducker->state.ducked);
  // Expiry drops the whole depth at once, not one level.
  EXPECT_EQ(ducker->state.depth, 0u);
  // The web client's late stops find nothing left to undo.
  EXPECT_EQ(stop(), reply(R"({"depth":0,"ok":true})"));
  EXPECT_EQ(commands().size(), 2u);
}

// upkeep only try_locks. While a command holds the lock, the pass is skipped, not queued, and the
// first pass after release restores the expired duck.
TEST_F(FakeHelperTest, UpkeepSkipsWhileTheLockIsHeld) {
  ready();
  start();
  clock_ms += 90000;
  {
    auto held = ducker->lock.try_lock();
    ASSERT_TRUE(held);
    upkeep();
    EXPECT_EQ(commands(), (std::vector<std::string>{"Duck"}));
  }
  upkeep();
  EXPECT_EQ(commands(), (std::vector<std::string>{"Duck", "Restore"}));
}

// What one Duck answer makes of the reply and the state.
struct DuckCase {
  const char* name;
  const char* step;      // the fake's script line for the Duck
  const char* expected;  // the reply
  // True also when the helper refused but left a state file, since something may have been lowered
  // and a Restore is owed.
  bool ducked;
  std::uint32_t depth;
  bool helper_kept;      // the Serve helper is kept for the next command
};

class DuckAnswers : public FakeHelperTest, public ::testing::WithParamInterface<DuckCase> {};

TEST_P(DuckAnswers, ReplyAndState) {
  const DuckCase& c = GetParam();
  // The single step answers the Duck. The whole script is set before ready(), so no other command
  // takes it.
  script({c.step});
  ready();
  const std::uint64_t now = clock_ms;
  EXPECT_EQ(start(), reply(c.expected));
  EXPECT_EQ(ducker->state.ducked, c.ducked);
  EXPECT_EQ(ducker->state.depth, c.depth);
  // Ducked at depth 0 means a Restore is owed, and a lease equal to now makes it due at the very
  // next upkeep pass.
  if (c.ducked && c.depth == 0) {
    EXPECT_EQ(ducker->state.lease, now);  // a restore due at once
  }
  if (c.ducked && c.depth == 1) {
    EXPECT_EQ(ducker->state.lease, now + 90000);
  }

  // Exactly one command, the Duck, reached a helper in every case.
  const auto first = command_pids();
  ASSERT_EQ(first.size(), 1u);
  if (c.helper_kept) {
    EXPECT_EQ(audio::serve_helper_pid(*ducker), first[0]);
  } else {
    // An answer that cannot be read as exactly one JSON value, or no answer at all, counts as a
    // broken helper. It is killed, reaped and forgotten.
    EXPECT_FALSE(audio::serve_helper_pid(*ducker).has_value());
    // Killed and reaped: the id names no process of ours any more.
    EXPECT_TRUE(eventually([&] { return ::kill(first[0], 0) != 0; }));
  }
}

// Only a boolean true "ok" counts as ducked. Text "true" and null are passed back unchanged and
// nothing is owed. The crlf, padding and partial steps show the line reader tolerates a CR,
// surrounding blanks and a last line with no feed. A state file left behind marks the duck as owed
// even when the answer is refused or unreadable.
INSTANTIATE_TEST_SUITE_P(
    Ducker, DuckAnswers,
    ::testing::Values(
        DuckCase{"ok", R"(reply {"ok":true,"ownerStartTicks":"7"})", R"({"depth":1,"ok":true})", true, 1, true},
        DuckCase{"crlf", R"(crlf {"ok":true})", R"({"depth":1,"ok":true})", true, 1, true},
        DuckCase{"spaces_around", R"(reply   {"ok":true}  )", R"({"depth":1,"ok":true})", true, 1, true},
        DuckCase{"last_line_without_feed", R"(partial {"ok":true})", R"({"depth":1,"ok":true})", true, 1, true},
        DuckCase{"refused_no_state_file", R"(reply {"ok":false,"reason":"no-device","x":1})",
                 R"({"ok":false,"reason":"no-device","x":1})", false, 0, true},
        DuckCase{"refused_with_state_file", R"(state-reply {"ok":false,"reason":"partly"})",
                 R"({"ok":false,"reason":"partly"})", true, 0, true},
        DuckCase{"ok_as_text", R"(reply {"ok":"true"})", R"({"ok":"true"})", false, 0, true},
        DuckCase{"null_answer", "reply null", "null", false, 0, true},
        DuckCase{"not_json", "reply ok", R"({"ok":false,"reason":"unavailable"})", false, 0, false},
        DuckCase{"two_values", "reply {} {}", R"({"ok":false,"reason":"unavailable"})", false, 0, false},
        DuckCase{"empty_line", "reply ", R"({"ok":false,"reason":"unavailable"})", false, 0, false},
        DuckCase{"end_of_output", "exit", R"({"ok":false,"reason":"unavailable"})", false, 0, false},
        DuckCase{"empty_line_with_state_file", "state-reply", R"({"ok":false,"reason":"unavailable"})", true, 0,
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeHelperTest, HelperThatEndsAfterAnsweringIsReplacedAfterOneFailure) {
  // partial answers without a final feed and then ends, so the Duck succeeds but nothing reads the
  // next command.
  script({R"(partial {"ok":true})"});
  ready();
  EXPECT_EQ(start(), reply(R"({"depth":1,"ok":true})"));
  const pid_t first = command_pids().at(0);
  // Its pipe is closed now: the Restore fails and the helper is forgotten.
  EXPECT_EQ(stop(), reply(R"({"depth":0,"ok":false,"reason":"unavailable"})"));
  // The failed Restore leaves the duck owed at depth 0.
  EXPECT_TRUE(ducker->state.ducked);
  EXPECT_FALSE(audio::serve_helper_pid(*ducker).has_value());
  // The next command starts a fresh helper.
  EXPECT_EQ(stop(), reply(R"({"depth":0,"ok":true})"));
  EXPECT_EQ(commands(), (std::vector<std::string>{"Duck", "Restore"}));
  EXPECT_NE(command_pids().at(1), first);
}

TEST_F(FakeHelperTest, SilentHelperTimesOutIsKilledAndReplaced) {
  // A helper that never answers within 300 ms makes the exchange fail as unavailable.
  make(fake_options(300ms));
  script({"hang"});
  ready();
  EXPECT_EQ(start(), reply(R"({"ok":false,"reason":"unavailable"})"));
  const pid_t hung = command_pids().at(0);
  // The hung helper must be killed and reaped, not merely forgotten.
  EXPECT_TRUE(eventually([&] { return ::kill(hung, 0) != 0; }));
  EXPECT_EQ(start(), reply(R"({"depth":1,"ok":true})"));
  EXPECT_NE(command_pids().at(1), hung);
}

// What one Restore answer makes of the reply and the state.
struct RestoreCase {
  const char* name;
  const char* step;
  const char* expected;
  // Whether a Restore is still owed after this answer.
  bool still_ducked;
};

class RestoreAnswers : public FakeHelperTest, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(RestoreAnswers, ReplyAndRetry) {
  const RestoreCase& c = GetParam();
  // "default" answers the Duck; the case's step answers the Restore.
  script({"default", c.step});
  ready();
  start();
  clock_ms += 1000;
  EXPECT_EQ(stop(), reply(c.expected));
  EXPECT_EQ(ducker->state.ducked, c.still_ducked);
  EXPECT_EQ(ducker->state.depth, 0u);
  // After every Restore, the lease is now + 5000 ms, which is the retry delay.
  EXPECT_EQ(ducker->state.lease, clock_ms + 5000);
  if (!c.still_ducked) return;
  // The upkeep pass retries once the 5 s have passed.
  clock_ms += 4999;
  upkeep();
  EXPECT_EQ(commands().size(), 2u);
  clock_ms += 1;
  upkeep();
  EXPECT_EQ(commands().size(), 3u);
  EXPECT_FALSE(ducker->state.ducked);
}

// The ducker's own depth overrides a depth in the answer (9 becomes 0). A null answer becomes just
// the depth. A non-object answer becomes invalid-answer, and a helper that has exited gives
// unavailable. Every case except ok leaves the Restore owed.
INSTANTIATE_TEST_SUITE_P(
    Ducker, RestoreAnswers,
    ::testing::Values(RestoreCase{"ok", R"(reply {"ok":true,"restored":3})", R"({"depth":0,"ok":true,"restored":3})", false},
                      RestoreCase{"refused_depth_replaced", R"(reply {"depth":9,"ok":false,"reason":"busy"})",
                                  R"({"depth":0,"ok":false,"reason":"busy"})", true},
                      RestoreCase{"null", "reply null", R"({"depth":0})", true},
                      RestoreCase{"number", "reply 5", R"({"depth":0,"ok":false,"reason":"invalid-answer"})", true},
                      RestoreCase{"dead", "exit", R"({"depth":0,"ok":false,"reason":"unavailable"})", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeHelperTest, StartWithARestoreOwedRestoresFirst) {
  script({"default", "reply {\"ok\":false}", "reply {\"ok\":false,\"reason\":\"again\"}"});
  ready();
  start();
  stop();  // the Restore fails: ducked at depth 0
  ASSERT_TRUE(ducker->state.ducked);
  // A start owes the Restore first; when it fails, that is the reply.
  EXPECT_EQ(start(), reply(R"({"depth":0,"ok":false,"reason":"again"})"));
  EXPECT_EQ(commands(), (std::vector<std::string>{"Duck", "Restore", "Restore"}));
  // When it succeeds, the Duck follows.
  EXPECT_EQ(start(), reply(R"({"depth":1,"ok":true})"));
  EXPECT_EQ(commands(), (std::vector<std::string>{"Duck", "Restore", "Restore", "Restore", "Duck"}));
}

// A Watch is launched after a Duck only when ownerStartTicks is text made only of digits. A number
// or "12a" launches none, and the empty text counts as passing. The Duck answers and their
// Restores alternate in the script.
TEST_F(FakeHelperTest, WatchProcessOnlyForDigitTicksAndOneAtATime) {
  script({R"(reply {"ok":true})", "default", R"(reply {"ok":true,"ownerStartTicks":12})", "default",
          R"(reply {"ok":true,"ownerStartTicks":"12a"})", "default", R"(reply {"ok":true,"ownerStartTicks":""})",
          "default", R"(reply {"ok":true,"ownerStartTicks":"99"})", "default"});
  ready();
  for (int i = 0; i < 3; ++i) {  // no ticks, a number, a non-digit
    EXPECT_EQ(start(), reply(R"({"depth":1,"ok":true})"));
    stop();
  }
  EXPECT_TRUE(starts("Watch").empty());
  EXPECT_FALSE(ducker->state.watcher.has_value());

  // The empty text passes: a Watch whose last argument is empty.
  start();
  stop();
  ASSERT_TRUE(ducker->state.watcher.has_value());
  const pid_t first = ducker->state.watcher->pid();
  // The Watch records its start itself, after launch, so the check polls.
  ASSERT_TRUE(eventually([&] { return starts("Watch").size() == 1; }));  // it records its own start
  auto watch = starts("Watch");
  EXPECT_EQ(watch[0].args, (std::vector<std::string>{"-Mode", "Watch", "-StatePath", state_file().string(), "-OwnerPid",
                                                     std::to_string(::getpid()), "-OwnerToken",
                                                     ducker->identity.owner_token, "-WebviewPid", "4242",
                                                     "-OwnerStartTicks", ""}));
  // In a session of its own, holding nothing of ours but /dev/null.
  EXPECT_EQ(watch[0].pid, first);
  // A session id equal to its pid makes it the leader of its own session.
  EXPECT_EQ(::getsid(first), first);
  EXPECT_EQ(lines("fds-" + std::to_string(first)),
            (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));

  // While it runs no second one starts; once it has ended, the next does.
  start();
  stop();
  ASSERT_TRUE(ducker->state.watcher.has_value());
  EXPECT_EQ(ducker->state.watcher->pid(), first);
  ducker->state.watcher->kill();
  ducker->state.watcher->wait();
  // This Duck is past the script. The default answer's ticks, 42, reach the new Watch as its last
  // argument.
  start();
  ASSERT_TRUE(eventually([&] { return starts("Watch").size() == 2; }));
  watch = starts("Watch");
  EXPECT_NE(watch[1].pid, first);
  EXPECT_EQ(watch[1].args.back(), "42");
}

TEST_F(FakeHelperTest, NewWebviewPidReplacesTheServeHelperEvenWhileDucked) {
  ready();
  start();
  const pid_t before = *audio::serve_helper_pid(*ducker);
  // Setting the same id again keeps the running Serve helper.
  set_webview_pid(4242);  // the same id changes nothing
  EXPECT_EQ(audio::serve_helper_pid(*ducker), before);
  set_webview_pid(5151);
  // A different id kills and forgets the Serve helper at once, but the duck and its depth stay.
  EXPECT_FALSE(audio::serve_helper_pid(*ducker).has_value());
  EXPECT_TRUE(eventually([&] { return ::kill(before, 0) != 0; }));
  EXPECT_TRUE(ducker->state.ducked);
  EXPECT_EQ(ducker->state.depth, 1u);

  // The Restore launches a new Serve helper with the new webview id and is sent to it.
  EXPECT_EQ(stop(), reply(R"({"depth":0,"ok":true})"));
  const auto serve = starts("Serve");
  ASSERT_EQ(serve.size(), 2u);
  EXPECT_EQ(serve[1].args.back(), "5151");
  EXPECT_EQ(command_pids().back(), serve[1].pid);
}

TEST_F(FakeHelperTest, StaleStateFileIsRestoredByTheFirstUpkeepPass) {
  write_state_file();
  // Replaces the ducker made by the constructor. The new one finds the file and owes a Restore at
  // depth 0, due now.
  make(fake_options());
  EXPECT_TRUE(ducker->state.ducked);
  EXPECT_EQ(ducker->state.depth, 0u);
  EXPECT_EQ(ducker->state.lease, clock_ms.load());
  upkeep();  // before the webview has reported: Restore needs no webview
  EXPECT_EQ(commands(), (std::vector<std::string>{"Restore"}));
  EXPECT_FALSE(ducker->state.ducked);
  EXPECT_FALSE(fs::exists(state_file()));

  // Disabled ducking leaves the file alone.
  write_state_file();
  // A disabled ducker does not read the file, so no Restore is owed and upkeep sends nothing.
  make(fake_options(), false);
  EXPECT_FALSE(ducker->state.ducked);
  upkeep();
  EXPECT_EQ(commands().size(), 1u);
}

TEST_F(FakeHelperTest, ShutdownRestoresWhatIsOwedAndStopsTheHelper) {
  ready();
  start();
  stop();
  // The Serve helper outlives the Restore; only shutdown stops it.
  const pid_t serve = *audio::serve_helper_pid(*ducker);
  // Not ducked: no Restore, but the helper goes.
  shutdown();
  EXPECT_EQ(commands(), (std::vector<std::string>{"Duck", "Restore"}));
  EXPECT_FALSE(audio::serve_helper_pid(*ducker).has_value());
  EXPECT_TRUE(eventually([&] { return ::kill(serve, 0) != 0; }));

  // Ducked at depth 0 after a failed Restore: one more Restore.
  script({"default", "default", "default", "reply {\"ok\":false}"});
  start();
  stop();
  ASSERT_TRUE(ducker->state.ducked);
  shutdown();
  EXPECT_EQ(commands(), (std::vector<std::string>{"Duck", "Restore", "Duck", "Restore", "Restore"}));
  EXPECT_FALSE(ducker->state.ducked);
  EXPECT_FALSE(audio::serve_helper_pid(*ducker).has_value());
}

TEST_F(FakeHelperTest, MissingHelperProgramIsUnavailable) {
  auto o = fake_options();
  // A program path that does not exist makes the helper launch fail, which answers as unavailable.
  o.helper_program = tmp / "no-such-helper";
  make(o);
  ready();
  EXPECT_EQ(start(), reply(R"({"ok":false,"reason":"unavailable"})"));
  EXPECT_FALSE(ducker->state.ducked);
}

}  // namespace
}  // namespace velmora::testing
