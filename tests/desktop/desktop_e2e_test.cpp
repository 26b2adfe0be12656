// The built executable's desktop modes, run as a user would (headless: no display).
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "base/json.hpp"
#include "support/files.hpp"
#include "support/eventually.hpp"
#include "support/processes.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using testing::run_process;

bool any_process_naming(const std::string& needle) { return !testing::live_processes_naming(needle).empty(); }

// Browsers end with the program; give a slow machine time to reap them.
bool browsers_gone(const fs::path& profile) {
  return testing::eventually([&] { return !any_process_naming(profile.string()); });
}

// An installed copy of the program: the executable beside resources/web-client
// (the fixture web client, possibly changed by `edit`).
class Installed {
 public:
  explicit Installed(const std::function<void(const fs::path&)>& edit = {}) {
    const fs::path exe = dir_ / "velmora-tt";
    std::error_code ec;
    fs::create_hard_link(VELMORA_EXE, exe, ec);
    if (ec) fs::copy_file(VELMORA_EXE, exe);
    const fs::path web = dir_ / "resources" / "web-client";
    fs::create_directories(web);
    fs::copy(fs::path(VELMORA_TEST_SOURCE_DIR) / "tests" / "fixtures" / "web-client", web);
    if (edit) edit(web);
  }
  fs::path exe() const { return dir_ / "velmora-tt"; }
  fs::path profile() const { return dir_ / "profile"; }

  // The smoke run's environment with `env` over it.
  std::vector<std::string> smoke_environment(std::map<std::string, std::string> env) const {
    env.insert({{"VELMORA_LAB_PROFILE_DIR", profile().string()},
                {"VELMORA_LAB_SMOKE_CREATOR", "\x01unset"},
                {"DISPLAY", "\x01unset"},
                {"WAYLAND_DISPLAY", "\x01unset"}});
    std::vector<std::string> out;
    for (auto& entry : platform::environment_entries()) {
      if (!env.contains(entry.substr(0, entry.find('=')))) out.push_back(std::move(entry));
    }
    for (const auto& [k, v] : env) {
      if (v != "\x01unset") out.push_back(k + "=" + v);
    }
    return out;
  }
  // A smoke run left running (its output dropped).
  platform::ChildProcess start_smoke(std::map<std::string, std::string> env = {}) const {
    platform::SpawnOptions o;
    o.argv = {exe().string(), "--app-smoke"};
    o.env = smoke_environment(std::move(env));
    o.null_stdio = true;
    auto child = platform::spawn_process(o);
    EXPECT_TRUE(child.has_value());
    return child ? std::move(*child) : platform::ChildProcess();
  }

  testing::ProcessResult run_smoke(std::map<std::string, std::string> env = {}) const {
    env.insert({{"VELMORA_LAB_PROFILE_DIR", profile().string()},
                {"VELMORA_LAB_SMOKE_CREATOR", "\x01unset"},
                {"DISPLAY", "\x01unset"},
                {"WAYLAND_DISPLAY", "\x01unset"}});
    return run_process({exe().string(), "--app-smoke"}, env, std::chrono::seconds(120));
  }

 private:
  testing::TempDir dir_;
};

// A web client that never says it is ready: the smoke run waits for it,
// so a test can end the run from outside while it stands.
void never_ready(const fs::path& web) {
  std::ofstream(web / "app.js", std::ios::trunc) << "window.__packets = [];\n";
}

// Until the run's browser has started on its data folder: the folder's
// singleton link points at a live socket other than `before`'s.
fs::path wait_for_browser(const fs::path& data, const fs::path& before) {
  fs::path now;
  testing::eventually([&] {
    std::error_code ec;
    now = fs::read_symlink(data / "SingletonSocket", ec);
    return !ec && now != before && fs::exists(now, ec);
  });
  return now;
}

constexpr const char* kPassedLine =
    "Ekran startowy, g\u0142\u00f3wne okno VelmoraTT i OBS przesz\u0142y pr\u00f3b\u0119 uruchomienia.\n";

TEST(DesktopExecutable, SmokeRunWithTheFixtureWebClientPasses) {
  Installed installed;
  auto r = installed.run_smoke();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with(kPassedLine)) << r.out;
  EXPECT_TRUE(r.err.empty()) << r.err;
  EXPECT_TRUE(fs::is_directory(installed.profile() / "desktop-webview"));
  EXPECT_TRUE(fs::is_directory(installed.profile() / "desktop-data"));
  EXPECT_TRUE(browsers_gone(installed.profile())) << "a browser outlived the program";
}

TEST(DesktopExecutable, AFixtureThatFailsACheckEndsWithTheFailureLine) {
  Installed installed([](const fs::path& web) {
    std::string page = velmora::testing::read_file(web / "index.html");
    page.replace(page.find("id=\"settings\""), 13, "id=\"elsewhere\"");
    std::ofstream(web / "index.html", std::ios::trunc) << page;
  });
  auto r = installed.run_smoke();
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "Velmora TT Nevri: Most desktopowy nie jest gotowy w oknie main.\n");
  EXPECT_EQ(r.out.find(kPassedLine), std::string::npos) << r.out;
  EXPECT_TRUE(browsers_gone(installed.profile())) << "a browser outlived the program";
}

// An update service address of the wrong form is dropped at start with one
// line, and the run goes on with the default service.
TEST(DesktopExecutable, AMalformedUpdateBaseIsIgnoredWithOneLine) {
  struct Case {
    std::string value;
    std::string err;
  };
  const std::string prefix = "Velmora TT Nevri: pomini\u0119to zmienn\u0105 VELMORA_UPDATE_BASE, bo jej warto\u015b\u0107 ";
  const std::string tail = "; obowi\u0105zuje adres domy\u015blny.\n";
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9/windows/", prefix + "to nie adres https" + tail},
      {"https://127.0.0.1:9/windows", prefix + "\u015bcie\u017cka nie ko\u0144czy si\u0119 znakiem /" + tail},
      {"ftp://127.0.0.1:9/windows/", prefix + "to nie adres http ani https z nazw\u0105 hosta" + tail},
      {"updates.example/windows/", prefix + "to nie adres http ani https z nazw\u0105 hosta" + tail},
      {"https://127.0.0.1:9/windows/", ""},
  };
  // The runs are independent: side by side they take the time of one.
  std::vector<std::future<testing::ProcessResult>> runs;
  std::vector<std::unique_ptr<Installed>> installs;
  for (const Case& c : cases) {
    installs.push_back(std::make_unique<Installed>());
    runs.push_back(std::async(std::launch::async, [&installed = *installs.back(), value = c.value] {
      return installed.run_smoke({{"VELMORA_UPDATE_BASE", value}});
    }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].value);
    const auto r = runs[i].get();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with(kPassedLine)) << r.out;
    EXPECT_EQ(r.err, cases[i].err);
    EXPECT_TRUE(browsers_gone(installs[i]->profile())) << "a browser outlived the program";
  }
}

// The web client is a separate product: without it the run ends at start-up.
TEST(DesktopExecutable, WithoutTheWebClientStartupFailsNamingTheFolder) {
  testing::TempDir dir;
  auto r = run_process({VELMORA_EXE, "--app-smoke"}, {{"VELMORA_LAB_PROFILE_DIR", (dir / "profile").string()},
                                                      {"DISPLAY", "\x01unset"},
                                                      {"WAYLAND_DISPLAY", "\x01unset"}});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // The executable sits in the build folder; the checkout has no web client
  // either, so the line names the folder beside the program.
  const auto looked_in = std::filesystem::path(VELMORA_EXE).parent_path() / "resources" / "web-client";
  EXPECT_EQ(r.err, "Velmora TT Nevri: Brakuje zasob\u00f3w VelmoraTT.\nVelmora TT Nevri: klienta WWW szukano w " +
                       looked_in.string() + " (brak index.html). Umie\u015b\u0107 go w resources/web-client obok programu.\n");
  EXPECT_TRUE(browsers_gone(dir / "profile")) << "a browser outlived the program";
}

// Damage found while the program starts is said at start, one line a file:
// a live-tools.json too large to read, and an OBS duck state file cut short
// (handled only at the next OBS connection, which a run may never make).
TEST(DesktopExecutable, DamagedFilesFoundAtStartAreSaidAtStart) {
  Installed installed;
  const fs::path data = installed.profile() / "desktop-data";
  fs::create_directories(data);
  const fs::path live_tools = data / "live-tools.json";
  std::ofstream(live_tools) << R"({"mode":"standard","relayEnabled":false,"token":")" << std::string(2 << 20, 'a') << "\"}";
  const fs::path ducks = data / "obs-audio-duck-state.json";
  std::ofstream(ducks) << R"({"entries":[{"applied":0.25,"expiresAt":1,"inputName":"Music","original":1.0},{"app)";
  auto r = installed.run_smoke();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "Velmora TT Nevri: wyciszanie OBS: plik stanu " + ducks.string() +
                       " jest uszkodzony; przy nast\u0119pnym po\u0142\u0105czeniu z OBS wymienione w nim \u017ar\u00f3d\u0142a "
                       "odzyskaj\u0105 g\u0142o\u015bno\u015b\u0107, a plik zostanie od\u0142o\u017cony\n"
                       "Velmora TT Nevri: przeka\u017anik: nie mo\u017cna odczyta\u0107 " + live_tools.string() +
                       " (File too large); przeka\u017anik pozostaje wy\u0142\u0105czony.\n");
  EXPECT_TRUE(browsers_gone(installed.profile())) << "a browser outlived the program";
}

// SIGTERM (log-out, shutdown, kill) runs the orderly end: the program takes
// its browsers with it and ends with the code of a smoke run cut short (1).
TEST(DesktopExecutable, SigtermEndsTheRunInOrder) {
  Installed installed(never_ready);
  auto child = installed.start_smoke();
  ASSERT_TRUE(child);
  wait_for_browser(installed.profile() / "desktop-webview", {});
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(installed.profile() / "desktop-data"); }));
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(static_cast<pid_t>(child.pid()), SIGTERM), 0);
  const platform::ExitStatus status = child.wait();
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(status, (platform::ExitStatus{1, 0}));
  EXPECT_TRUE(browsers_gone(installed.profile())) << "a browser outlived the program";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  RecordProperty("sigterm_to_exit_ms", std::to_string(ms));
  std::printf("SIGTERM to exit: %lld ms\n", static_cast<long long>(ms));
}

// A run killed again and again does not fill the temporary folder it was
// given: what a killed browser left there (the folder of its singleton
// socket) goes at the next start, and an orderly end leaves nothing. Nothing
// goes into the user's own Chromium folder either: crash reports stay in a
// folder of ours under the browser's data folder.
TEST(DesktopExecutable, KilledRunsLeaveNoTemporaryFoldersBehind) {
  Installed installed(never_ready);
  testing::TempDir tmp, home;
  const std::map<std::string, std::string> env = {{"TMPDIR", tmp.path().string()},
                                                   {"HOME", home.path().string()},
                                                   {"XDG_CONFIG_HOME", "\x01unset"},
                                                   {"CHROME_CONFIG_HOME", "\x01unset"}};
  const fs::path data = installed.profile() / "desktop-webview";
  fs::path socket;
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    auto child = installed.start_smoke(env);
    ASSERT_TRUE(child);
    socket = wait_for_browser(data, socket);
    ASSERT_TRUE(socket.string().starts_with(tmp.path().string())) << socket;
    ASSERT_EQ(::kill(static_cast<pid_t>(child.pid()), SIGKILL), 0);
    (void)child.wait();
    ASSERT_TRUE(browsers_gone(installed.profile())) << "a browser outlived the program";
    // At most the one this run left.
    const auto left = testing::entry_names(tmp.path());
    ASSERT_LE(left.size(), 1u) << dump_json(Json(left));
  }
  auto last = installed.start_smoke(env);
  ASSERT_TRUE(last);
  wait_for_browser(data, socket);
  ASSERT_EQ(::kill(static_cast<pid_t>(last.pid()), SIGTERM), 0);
  EXPECT_EQ(last.wait(), (platform::ExitStatus{1, 0}));
  EXPECT_TRUE(browsers_gone(installed.profile())) << "a browser outlived the program";
  EXPECT_EQ(testing::entry_names(tmp.path()), std::set<std::string>{});
  EXPECT_FALSE(fs::exists(home.path() / ".config" / "chromium"));
  EXPECT_TRUE(fs::is_directory(data / "velmora-temp" / "chromium"));
}

}  // namespace
}  // namespace velmora::desktop
