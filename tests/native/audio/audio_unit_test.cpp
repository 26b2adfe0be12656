// The ducking on Linux: the helper's command line, its /proc reading, its
// stream entries in the state file, and the helper program's behaviour
// without an audio server. What every platform shares is in
// helper_shared_test.cpp.
#include <gtest/gtest.h>

#include <fstream>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "native/audio/audio_ducker.hpp"
#include "native/audio/helper_linux/duck_actions.hpp"
#include "native/audio/helper_linux/proc_info.hpp"
#include "native/audio/helper_linux/stream_entry.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/piped_process.hpp"

namespace velmora::audio {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Fixed identity for the command tests, giving script path, state path, owner pid 4321 and a
// 32-character hex token in that order, so each expected argument vector below can be written out
// in full and compared exactly.
HelperIdentity identity() {
  return {"C:/App/resources/audio-duck.ps1", "C:/Users/u/desktop-data/audio-duck-state.json", 4321,
          "0123456789abcdef0123456789abcdef"};
}

// The whole vector is compared, so order matters: PowerShell with profile loading and prompts off
// runs the script via -File, then each identity field follows its flag and -WebviewPid comes last.
// A webview pid of 0 is still printed as "0".
TEST(HelperCommand, ServeLineInOrder) {
  EXPECT_EQ(duck_helper_command(identity(), HelperMode::serve, 0),
            (Args{"powershell.exe", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                  "C:/App/resources/audio-duck.ps1", "-Mode", "Serve", "-StatePath",
                  "C:/Users/u/desktop-data/audio-duck-state.json", "-OwnerPid", "4321", "-OwnerToken",
                  "0123456789abcdef0123456789abcdef", "-WebviewPid", "0"}));
}

// 4294967295 is the largest 32-bit value and must print as unsigned decimal without wrapping; in
// the 17-element line, index 8 is the value after -Mode and index 16 the value after -WebviewPid.
TEST(HelperCommand, WatchLineCarriesTheWebviewPid) {
  const Args line = duck_helper_command(identity(), HelperMode::watch, 4294967295u);
  ASSERT_EQ(line.size(), 17u);
  EXPECT_EQ(line[8], "Watch");
  EXPECT_EQ(line[16], "4294967295");
}

// helper_launch_argv drops the PowerShell prefix and the script path and keeps everything from
// -Mode on, including arguments appended afterwards such as -OwnerStartTicks 123, behind the given
// helper program.
TEST(HelperCommand, LaunchRunsOurHelperWithTheArgumentsAfterTheScript) {
  Args line = duck_helper_command(identity(), HelperMode::watch, 77);
  line.insert(line.end(), {"-OwnerStartTicks", "123"});
  EXPECT_EQ(helper_launch_argv(line, "/opt/velmora/velmora-audio-duck"),
            (Args{"/opt/velmora/velmora-audio-duck", "-Mode", "Watch", "-StatePath",
                  "C:/Users/u/desktop-data/audio-duck-state.json", "-OwnerPid", "4321", "-OwnerToken",
                  "0123456789abcdef0123456789abcdef", "-WebviewPid", "77", "-OwnerStartTicks", "123"}));
}

// The expected directory is read from the /proc/self/exe link, so the test holds wherever the test
// binary is built.
TEST(HelperCommand, DefaultHelperLivesBesideTheExecutable) {
  EXPECT_EQ(default_helper_program().filename(), "velmora-audio-duck");
  EXPECT_EQ(default_helper_program().parent_path(), fs::read_symlink("/proc/self/exe").parent_path());
}

// Both duckers use the same folders, so their paths must be equal while their tokens differ; a new
// ducker reports owner_pid as this process and starts with state.ducked false.
TEST(HelperCommand, NewDuckerDrawsAFreshTokenAndFixedPaths) {
  testing::TempDir tmp;
  auto a = new_audio_ducker(tmp / "res", tmp / "profile", true);
  auto b = new_audio_ducker(tmp / "res", tmp / "profile", true);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->identity.script_path, tmp / "res" / "audio-duck.ps1");
  EXPECT_EQ((*a)->identity.state_path, tmp / "profile" / "audio-duck-state.json");
  EXPECT_EQ((*a)->identity.owner_pid, ::getpid());
  EXPECT_EQ((*a)->identity.owner_token.size(), 32u);
  // npos from find_first_not_of means all 32 characters are lowercase hex digits.
  EXPECT_EQ((*a)->identity.owner_token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE((*a)->identity.owner_token, (*b)->identity.owner_token);
  EXPECT_FALSE((*a)->state.ducked);
}

TEST(ProcInfo, StatLineWithAStrangeCommandName) {
  // The name may hold spaces and ")": fields count after the last one.
  const std::string line =
      "4242 (we ird) (name) S 17 4242 4242 0 -1 4194304 100 0 0 0 5 3 0 0 20 0 1 0 987654 1000 10 18446744073709551615\n";
  // Fields are counted from the last ")": state 'S' follows it, parent 17 is next, and start_ticks
  // is the 22nd field of the stat line, 987654 here; the 4242 inside the name is never read as a
  // field.
  auto stat = parse_proc_stat(line);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->state, 'S');
  EXPECT_EQ(stat->parent, 17);
  EXPECT_EQ(stat->start_ticks, 987654u);
  // Too few fields after the name, or no parenthesis at all, give no value rather than a partial
  // parse.
  EXPECT_FALSE(parse_proc_stat("4242 (x) S 17 1 2").has_value());
  EXPECT_FALSE(parse_proc_stat("no parenthesis").has_value());
}

TEST(ProcInfo, OwnProcessIsReadAndAlive) {
  // Reads the live test process, so parent and start ticks can be checked against getppid and
  // against the other readers.
  auto self = read_proc_stat(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->parent, ::getppid());
  EXPECT_TRUE(process_alive(::getpid(), std::to_string(self->start_ticks)));
  // An empty start-ticks string is accepted too and still reports the process alive.
  EXPECT_TRUE(process_alive(::getpid(), ""));
  // process_start_ticks gives the decimal text of the same start_ticks field.
  EXPECT_EQ(process_start_ticks(::getpid()), std::to_string(self->start_ticks));
  EXPECT_EQ(process_parent(::getpid()), ::getppid());
  // Another start time: a process that reused our id, not us.
  EXPECT_FALSE(process_alive(::getpid(), std::to_string(self->start_ticks + 1)));
}

// A real child process gives the wait something to follow; sleep 30 outlasts the test unless it is
// killed.
TEST(ProcInfo, WaitEndsWhenTheProcessEnds) {
  platform::SpawnOptions o;
  o.argv = {"/bin/sleep", "30"};
  auto child = platform::spawn_process(o);
  ASSERT_TRUE(child.has_value());
  const pid_t pid = static_cast<pid_t>(child->pid());
  const std::string ticks = *process_start_ticks(pid);
  EXPECT_EQ(ticks, std::to_string(read_proc_stat(pid)->start_ticks));
  // A start time that is not the process's own: it has "ended" already.
  wait_for_process_exit(pid, ticks + "1");
  // The kill runs on another thread because the next wait blocks until the process with these
  // ticks is gone; without it the wait would last the full 30 seconds.
  std::thread killer([&] { child->kill(); });
  wait_for_process_exit(pid, ticks);  // also ends for a zombie not yet reaped
  killer.join();
  // Checked before child->wait, while the killed process may still be a zombie; wait() then reaps
  // it.
  EXPECT_FALSE(process_alive(pid, ticks));
  child->wait();
}

// Two entries cover both pid forms: pid 100 with two volume values per list, and no pid (written
// as null) with one value; each entry holds index, pid, original and ducked in that order.
DuckStateFile sample_state() {
  DuckStateFile s;
  s.owner_token = "abc";
  s.owner_pid = 12;
  s.owner_start_ticks = "345";
  s.entries.push_back({7, 100, {45000, 46000}, {26000, 27000}});
  s.entries.push_back({9, std::nullopt, {65536}, {38000}});
  return s;
}

TEST(StateFile, RoundTripInDeclaredOrder) {
  // Compared byte for byte, so key order (schema first, entries last) and the lack of whitespace
  // are part of the format; parsing the text back must give an equal state.
  const std::string text = serialize_duck_state(sample_state());
  EXPECT_EQ(text,
            R"({"schema":1,"ownerToken":"abc","ownerPid":12,"ownerStartTicks":"345","entries":[)"
            R"({"index":7,"pid":100,"original":[45000,46000],"ducked":[26000,27000]},)"
            R"({"index":9,"pid":null,"original":[65536],"ducked":[38000]}]})");
  EXPECT_EQ(parse_duck_state<StreamEntry>(text), sample_state());
}

TEST(StateFile, MalformedFilesAreRefused) {
  const std::string good = serialize_duck_state(sample_state());
  // Swaps the first occurrence of from; each search string occurs once in good.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Each text breaks one rule of a valid file: an unknown schema, a quoted pid, original and
  // ducked lists of different lengths, a volume of 2^31, negative, fractional or an empty list, an
  // index beyond 32 bits, a duplicated key, and texts that are no state object at all.
  const std::vector<std::string> bad = {
      replaced(R"("schema":1)", R"("schema":2)"),
      replaced(R"("ownerPid":12)", R"("ownerPid":"12")"),
      replaced(R"("original":[45000,46000])", R"("original":[45000])"),
      replaced(R"("original":[65536])", R"("original":[2147483648])"),
      replaced(R"("original":[65536])", R"("original":[-1])"),
      replaced(R"("original":[65536])", R"("original":[1.5])"),
      replaced(R"("original":[65536])", R"("original":[])"),
      replaced(R"("index":9)", R"("index":4294967296)"),
      replaced(R"("ownerToken":"abc")", R"("ownerToken":"abc","ownerToken":"x")"),
      "{}",
      "",
      "[]",
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_duck_state<StreamEntry>(text).has_value()) << text;
}

TEST(StateFile, StoreLoadRemoveAndSetAside) {
  testing::TempDir tmp;
  const fs::path path = tmp / "audio-duck-state.json";
  EXPECT_EQ(load_duck_state<StreamEntry>(path).status, StateFileStatus::missing);
  ASSERT_TRUE(store_duck_state(path, sample_state()));
  // The stored file must be readable and writable by its owner only, mode 0600.
  EXPECT_EQ((fs::status(path).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  auto loaded = load_duck_state<StreamEntry>(path);
  EXPECT_EQ(loaded.status, StateFileStatus::loaded);
  EXPECT_EQ(loaded.state, sample_state());
  ASSERT_TRUE(remove_duck_state(path));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(remove_duck_state(path));  // already gone counts as removed

  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("{not json", f);
    std::fclose(f);
  }
  // Unparseable content loads as corrupt, a status distinct from missing.
  EXPECT_EQ(load_duck_state<StreamEntry>(path).status, StateFileStatus::corrupt);
  // Setting aside moves the damaged file to the state name plus ".corrupt", freeing the state path
  // for a new file.
  ASSERT_TRUE(set_aside_corrupt_state(path));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(tmp / "audio-duck-state.json.corrupt"));

  // A second damage is kept under a name of its own and said on standard
  // error; the first copy stays as it was.
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("{second", f);
    std::fclose(f);
  }
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(set_aside_corrupt_state(path));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(velmora::testing::read_file(tmp / "audio-duck-state.json.corrupt"), "{not json");
  // The second copy takes "-2" before ".corrupt" instead of overwriting the first.
  EXPECT_EQ(velmora::testing::read_file(tmp / "audio-duck-state.json-2.corrupt"), "{second");
  EXPECT_NE(err.find("audio-duck-state.json-2.corrupt"), std::string::npos) << err;
}

// The helper program itself, with no audio server to reach.
class HelperProgram : public ::testing::Test {
 protected:
  // Starts Serve with piped standard streams.
  void start(const std::vector<std::string>& env) {
    // The state file sits in the temp folder and the owner is this test process; start must return
    // an empty string for the test to go on.
    ASSERT_EQ(helper.start({VELMORA_AUDIO_HELPER, "-Mode", "Serve", "-StatePath", (tmp / "state.json").string(),
                            "-OwnerPid", std::to_string(::getpid()), "-OwnerToken", "tok", "-WebviewPid", "0"},
                           env),
              "");
  }
  std::string exchange(std::string_view line) { return helper.exchange(line); }

  testing::TempDir tmp;
  testing::PipedProcess helper;
};

TEST_F(HelperProgram, ServeAnswersEachLineAndEndsWithItsInput) {
  // PULSE_SERVER names a socket that does not exist and HOME and XDG_RUNTIME_DIR point into the
  // temp folder, so the helper cannot reach any audio server on the machine running the test.
  const std::vector<std::string> env = {"PULSE_SERVER=unix:" + (tmp / "no-server").string(),
                                        "HOME=" + tmp.path().string(), "XDG_RUNTIME_DIR=" + tmp.path().string()};
  start(env);
  // No server: Duck fails before anything is written, so no restore is owed.
  EXPECT_EQ(exchange("Duck\n"), R"({"ok":false,"reason":"pulse-unavailable"})");
  EXPECT_FALSE(fs::exists(tmp / "state.json"));
  // A CRLF ending is accepted, and with no state file Restore succeeds with zero restored.
  EXPECT_EQ(exchange("Restore\r\n"), R"({"ok":true,"restored":0})");
  // Commands are case-sensitive: lowercase "duck" is unknown.
  EXPECT_EQ(exchange("duck\n"), R"({"ok":false,"reason":"unknown-command"})");
  // 5000 bytes on one line get one unknown-command answer, and the helper keeps serving.
  EXPECT_EQ(exchange(std::string(5000, 'x') + "\n"), R"({"ok":false,"reason":"unknown-command"})");
  helper.close_input();
  // Closing standard input ends Serve, which must exit with ExitStatus{0, 0}.
  EXPECT_EQ(helper.process().wait(), (platform::ExitStatus{0, 0}));
}


}  // namespace
}  // namespace velmora::audio
