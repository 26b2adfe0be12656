// The built executable's desktop modes, run as a user would (headless: no display).
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <thread>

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
  // The executable sits in the build folder: it falls back to the source checkout's resources.
  const auto looked_in = std::filesystem::path(VELMORA_TEST_SOURCE_DIR) / "resources" / "web-client";
  EXPECT_EQ(r.err, "Velmora TT Nevri: Brakuje zasob\u00f3w VelmoraTT.\nVelmora TT Nevri: klienta WWW szukano w " +
                       looked_in.string() + " (brak index.html). Umie\u015b\u0107 go w resources/web-client obok programu.\n");
  EXPECT_TRUE(browsers_gone(dir / "profile")) << "a browser outlived the program";
}

}  // namespace
}  // namespace velmora::desktop
