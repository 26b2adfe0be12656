// The Windows ducking helper, velmora-audio-duck.exe, run as the program runs
// it: Serve's answers and state file, Watch after its owner ends, and the
// ducker's crash path through both.
//
// Under wine 8 (what the build runs these under) WASAPI goes only so far:
// without an audio driver there is no device enumerator; with ALSA and no
// card there are no playback endpoints; with a PulseAudio server there are
// endpoints, but IAudioSessionManager2::GetSessionEnumerator answers
// E_NOTIMPL, so no session can be listed or lowered. The suite runs this
// program three times (tests/native/audio/CMakeLists.txt) with wine's audio
// pinned through its environment (which the helpers inherit) and names what WASAPI must answer
// there in VELMORA_TEST_WASAPI: "no-devices" (ALSA on an empty
// configuration), "audio-unavailable" (no driver) or "sessions-unavailable"
// (a private PulseAudio server). Without it each case takes what WASAPI
// answers here and skips what needs another answer. Lowering a real session
// (RealSessions..., with a player of ours) needs a real Windows machine.
#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "native/audio/audio_ducker.hpp"
#include "native/audio/helper/duck_state.hpp"
#include "native/audio/helper/process_facts.hpp"
#include "native/audio/helper_windows/wasapi_mixer.hpp"
#include "platform/file_ops.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/piped_process.hpp"
#include "support/wine.hpp"

namespace velmora::audio {
namespace {

namespace fs = std::filesystem;
using velmora::testing::eventually;

// Asked at run time: the mixer's case below runs under wine and on Windows
// alike, and only Windows must list its sessions.
using testing::under_wine;

// What the helper will find: WASAPI in this same environment.
std::expected<std::vector<AudioSession>, std::string> wasapi_here() {
  WasapiMixer mixer;
  return mixer.list();
}

// VELMORA_TEST_WASAPI's word, if set.
std::string pinned_wasapi() {
  const char* v = std::getenv("VELMORA_TEST_WASAPI");
  return v != nullptr ? v : "";
}

// Skips (or, when the run pinned this answer, fails) unless WASAPI answers
// with `reason` here ("" for a list with no session).
bool wasapi_answers(const std::string& reason) {
  auto here = wasapi_here();
  const std::string got = here ? (here->empty() ? "" : "sessions") : here.error();
  const std::string pinned = pinned_wasapi();
  if (!pinned.empty()) {
    EXPECT_EQ(got, pinned == "no-devices" ? "" : pinned) << "VELMORA_TEST_WASAPI=" << pinned;
  }
  return got == reason;
}

// A helper process (or a player) with its standard streams piped to us.
class Helper : public velmora::testing::PipedProcess {
 public:
  std::string start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{VELMORA_AUDIO_HELPER};
    argv.insert(argv.end(), args.begin(), args.end());
    return PipedProcess::start(argv);
  }
  std::string start_program(const std::vector<std::string>& argv) { return PipedProcess::start(argv); }
};

class WindowsHelper : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(folder); }
  std::vector<std::string> serve_args(const std::string& token = "tok", platform::ProcessId webview = 0) const {
    return {"-Mode",       "Serve", "-StatePath", state().string(), "-OwnerPid", std::to_string(self), "-OwnerToken",
            token, "-WebviewPid", std::to_string(webview)};
  }
  // A state path with letters outside ASCII, as a Polish user's profile has.
  fs::path state() const { return folder / "audio-duck-state.json"; }

  velmora::testing::TempDir tmp;
  const fs::path folder = tmp.path() / fs::path(u8"profil-\u017c\u00f3\u0142w");
  const platform::ProcessId self = platform::current_process_id();
};

TEST_F(WindowsHelper, WithoutSessionsDuckIsAClearFailureAndNothingIsOwed) {
  if (!wasapi_answers(kReasonAudioUnavailable) && !wasapi_answers(kReasonSessionsUnavailable)) {
    GTEST_SKIP() << "WASAPI lists sessions here";
  }
  const std::string reason = wasapi_here().error();
  Helper helper;
  ASSERT_EQ(helper.start(serve_args()), "");
  EXPECT_EQ(Json::parse(helper.exchange("Duck\n")), (Json{{"ok", false}, {"reason", reason}}));
  EXPECT_FALSE(fs::exists(state()));
  EXPECT_EQ(helper.exchange("Restore\r\n"), R"({"ok":true,"restored":0})");
  EXPECT_EQ(helper.exchange("duck\n"), R"({"ok":false,"reason":"unknown-command"})");
  EXPECT_EQ(helper.exchange(std::string(5000, 'x') + "\n"), R"({"ok":false,"reason":"unknown-command"})");
  helper.close_input();
  EXPECT_EQ(helper.process().wait(), (platform::ExitStatus{0, 0}));
}

TEST_F(WindowsHelper, ServeDucksAndRestoresWithItsStateFile) {
  if (!wasapi_answers("")) GTEST_SKIP() << "needs WASAPI with no audio session";
  Helper helper;
  ASSERT_EQ(helper.start(serve_args()), "");
  const auto ticks = process_start_ticks(self);
  ASSERT_TRUE(ticks.has_value());
  // Nothing plays anywhere: nothing lowered, but the duck is owed and the
  // owner named by its creation time.
  const Json duck = Json::parse(helper.exchange("Duck\n"));
  EXPECT_EQ(duck, (Json{{"ok", true}, {"ducked", 0}, {"ownerStartTicks", *ticks}}));
  ASSERT_TRUE(fs::exists(state()));
  EXPECT_EQ(velmora::testing::read_file(state()),
            R"({"schema":1,"ownerToken":"tok","ownerPid":)" + std::to_string(self) + R"(,"ownerStartTicks":")" +
                *ticks + R"(","entries":[]})");
  EXPECT_EQ(helper.exchange("Restore\n"), R"({"ok":true,"restored":0})");
  EXPECT_FALSE(fs::exists(state()));
  helper.close_input();
  EXPECT_EQ(helper.process().wait(), (platform::ExitStatus{0, 0}));
}

// The webview's tree is found through the process list's parents.
TEST_F(WindowsHelper, ParentsComeFromTheProcessList) {
  Helper child;
  ASSERT_EQ(child.start(serve_args()), "");
  const auto pid = child.process().pid();
  ASSERT_TRUE(eventually([&] { return process_start_ticks(pid).has_value(); }));
  EXPECT_EQ(process_parent(pid), self);
  EXPECT_TRUE(in_process_tree(pid, self, process_parent));
  EXPECT_FALSE(in_process_tree(self, pid, process_parent));
  EXPECT_FALSE(process_parent(0).has_value());
}

// A process to own a duck: a Serve helper waiting on its input.
struct Owner {
  Helper helper;
  std::string ticks;
};

TEST_F(WindowsHelper, WatchRestoresOnceItsOwnerEndsAndOnlyItsOwnFile) {
  Owner owner;
  ASSERT_EQ(owner.helper.start(serve_args("owner")), "");
  const platform::ProcessId owner_pid = owner.helper.process().pid();
  ASSERT_TRUE(eventually([&] { return process_start_ticks(owner_pid).has_value(); }));
  owner.ticks = *process_start_ticks(owner_pid);
  const auto write_state = [&](const std::string& token) {
    std::ofstream(state(), std::ios::binary)
        << R"({"schema":1,"ownerToken":")" << token << R"(","ownerPid":)" << owner_pid
        << R"(,"ownerStartTicks":")" << owner.ticks << R"(","entries":[]})";
  };
  const auto watch = [&](const std::string& token, const std::string& ticks) {
    platform::SpawnOptions o;
    o.argv = {VELMORA_AUDIO_HELPER, "-Mode", "Watch", "-StatePath", state().string(), "-OwnerPid",
              std::to_string(owner_pid), "-OwnerToken", token, "-WebviewPid", "0", "-OwnerStartTicks", ticks};
    o.null_stdio = true;
    return platform::spawn_process(o);
  };

  // Start ticks that are not the owner's: a process that reused its id, so
  // the owner has ended already and the file is restored at once.
  write_state("tok");
  auto stale = watch("tok", owner.ticks + "1");
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(stale->wait(), (platform::ExitStatus{0, 0}));
  EXPECT_FALSE(fs::exists(state()));

  write_state("tok");
  auto mine = watch("tok", owner.ticks);
  auto other = watch("not-the-owner", owner.ticks);
  ASSERT_TRUE(mine.has_value() && other.has_value());
  // Both wait while the owner runs (the owner answers, so it is up).
  EXPECT_EQ(owner.helper.exchange("Restore\n"), R"({"ok":true,"restored":0})");
  write_state("tok");
  EXPECT_FALSE(mine->try_wait().has_value());
  EXPECT_FALSE(other->try_wait().has_value());
  EXPECT_TRUE(fs::exists(state()));

  ASSERT_TRUE(owner.helper.process().kill());
  owner.helper.process().wait();
  EXPECT_EQ(other->wait(), (platform::ExitStatus{0, 0}));
  EXPECT_EQ(mine->wait(), (platform::ExitStatus{0, 0}));
  EXPECT_FALSE(fs::exists(state()));
}

// The program ducks through the ducker and then dies: its Watch process,
// started by the ducker with the owner's start ticks from Duck's answer,
// clears what is owed.
TEST_F(WindowsHelper, ProgramKilledWhileDuckedIsRestoredByItsWatchProcess) {
  if (!wasapi_answers("")) GTEST_SKIP() << "needs WASAPI with no audio session";
  const fs::path resources = tmp.path() / "res";
  fs::create_directories(resources);
  auto out = platform::make_pipe();
  ASSERT_TRUE(out.has_value());
  platform::SpawnOptions spawn;
  spawn.argv = {VELMORA_AUDIO_PROGRAM, VELMORA_AUDIO_HELPER, resources.string(), folder.string(), "4242"};
  spawn.descriptors = {{1, out->write.get()}};
  spawn.null_stdio = true;
  auto program = platform::spawn_process(spawn);
  out->write.reset();
  ASSERT_TRUE(program.has_value());
  std::string line;
  char c = 0;
  for (;;) {
    auto n = platform::read_some(out->read.get(), &c, 1);
    if (!n || *n == 0 || c == '\n') break;
    if (c != '\r') line += c;
  }
  ASSERT_EQ(line, R"({"depth":1,"ok":true})");
  ASSERT_TRUE(fs::exists(state()));
  const std::string owed = velmora::testing::read_file(state());
  EXPECT_NE(owed.find(R"("ownerPid":)" + std::to_string(program->pid()) + ","), std::string::npos) << owed;

  program->kill();
  program->wait();
  EXPECT_TRUE(eventually([&] { return !fs::exists(state()); }, std::chrono::seconds(60)));
}

// Real sessions: two programs of ours playing silence, one of them standing
// in for the webview. Needs WASAPI that lists sessions (Windows; wine 8 has
// no session enumerator).
TEST_F(WindowsHelper, RealSessionsAreLoweredAndRestoredButTheWebviewsIsNot) {
  auto here = wasapi_here();
  if (!here) GTEST_SKIP() << "WASAPI lists no audio session here: " << here.error();
  Helper music;
  Helper webview;
  ASSERT_EQ(music.start_program({VELMORA_WASAPI_PLAYER}), "");
  ASSERT_EQ(webview.start_program({VELMORA_WASAPI_PLAYER}), "");
  const std::string music_start = music.read_line();
  if (music_start.starts_with("error endpoint")) GTEST_SKIP() << "no playback endpoint here: " << music_start;
  ASSERT_EQ(music_start, "ready");
  ASSERT_EQ(webview.read_line(), "ready");
  const auto music_pid = music.process().pid();
  const auto webview_pid = webview.process().pid();
  ASSERT_TRUE(eventually([&] {
    auto now = wasapi_here();
    if (!now) return false;
    int found = 0;
    for (const auto& s : *now) found += s.pid == music_pid || s.pid == webview_pid;
    return found == 2;
  }));
  const double music_before = std::stod(music.exchange("volume\n"));
  const double webview_before = std::stod(webview.exchange("volume\n"));

  Helper helper;
  ASSERT_EQ(helper.start(serve_args("tok", webview_pid)), "");
  const Json duck = Json::parse(helper.exchange("Duck\n"));
  EXPECT_EQ(duck.value("ok", false), true) << duck.dump();
  EXPECT_GE(duck.value("ducked", 0), 1) << duck.dump();
  EXPECT_NEAR(std::stod(music.exchange("volume\n")), music_before * kDuckLinearFactor, 1e-4);
  EXPECT_DOUBLE_EQ(std::stod(webview.exchange("volume\n")), webview_before);
  auto saved = load_duck_state<SessionEntry>(state());
  ASSERT_EQ(saved.status, StateFileStatus::loaded);
  bool recorded = false;
  for (const auto& e : saved.state.entries) {
    EXPECT_NE(e.pid, webview_pid);
    if (e.pid == music_pid) recorded = std::abs(e.original - music_before) < 1e-6;
  }
  EXPECT_TRUE(recorded) << velmora::testing::read_file(state());

  const Json restore = Json::parse(helper.exchange("Restore\n"));
  EXPECT_EQ(restore.value("ok", false), true) << restore.dump();
  EXPECT_NEAR(std::stod(music.exchange("volume\n")), music_before, 1e-6);
  EXPECT_FALSE(fs::exists(state()));
}

TEST(WindowsDucker, LaunchesTheHelperBesideTheExecutable) {
  auto exe = platform::executable_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(default_helper_program(), exe->parent_path() / "velmora-audio-duck.exe");
  // The Watch line as the ducker starts it: our program, then the switches.
  std::vector<std::string> line = duck_helper_command({"C:/res/audio-duck.ps1", "C:/p/audio-duck-state.json", 40,
                                                       "tok"}, HelperMode::watch, 44);
  line.insert(line.end(), {"-OwnerStartTicks", "133"});
  EXPECT_EQ(helper_launch_argv(line, default_helper_program()),
            (std::vector<std::string>{default_helper_program().string(), "-Mode", "Watch", "-StatePath",
                                      "C:/p/audio-duck-state.json", "-OwnerPid", "40", "-OwnerToken", "tok",
                                      "-WebviewPid", "44", "-OwnerStartTicks", "133"}));
}

TEST(WindowsSessionEntry, StateFileRoundTripAndRefusals) {
  DuckState<SessionEntry> s;
  s.owner_token = "abc";
  s.owner_pid = 1234;
  s.owner_start_ticks = "133000000000000000";
  s.entries.push_back({"{0.0.0.00000000}.{guid}|\\Device\\music.exe%b{1}|1%b5678", 5678, 0.8f, 0.16f});
  s.entries.push_back({"system-sounds", std::nullopt, 1.0f, 0.2f});
  const std::string text = serialize_duck_state(s);
  EXPECT_EQ(parse_duck_state<SessionEntry>(text), s) << text;
  EXPECT_NE(text.find(R"("pid":null,"original":1.0,"ducked":0.2)"), std::string::npos) << text;

  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  for (const auto& bad : {replaced(R"("original":1.0)", R"("original":1.5)"),
                          replaced(R"("original":1.0)", R"("original":-0.1)"),
                          replaced(R"("original":1.0)", R"("original":"1")"),
                          replaced(R"("session":"system-sounds")", R"("session":"")"),
                          replaced(R"("pid":5678)", R"("pid":"5678")")}) {
    EXPECT_FALSE(parse_duck_state<SessionEntry>(bad).has_value()) << bad;
  }
}

// What WASAPI answers here, in this process: wine's answer is one of the two
// failures (no enumerator or no session list) or an empty list; Windows lists.
TEST(WindowsSessionEntry, TheMixerAnswersOrFailsWithAReason) {
  WasapiMixer mixer;
  auto sessions = mixer.list();
  if (!sessions) {
    EXPECT_TRUE(sessions.error() == kReasonAudioUnavailable || sessions.error() == kReasonSessionsUnavailable)
        << sessions.error();
    EXPECT_TRUE(under_wine()) << "Windows lists its audio sessions: " << sessions.error();
    return;
  }
  for (const auto& s : *sessions) {
    EXPECT_FALSE(s.id.empty());
    EXPECT_TRUE(s.volume >= 0.0f && s.volume <= 1.0f) << s.id;
  }
}

}  // namespace
}  // namespace velmora::audio
