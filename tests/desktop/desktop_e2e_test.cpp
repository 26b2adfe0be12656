// The built executable's desktop modes, run as a user would (headless: no display).
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/random.hpp"
#include "support/processes.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::desktop {
namespace {

using testing::run_process;

bool any_process_naming(const std::string& needle) { return !testing::live_processes_naming(needle).empty(); }

// Without the start-up task a smoke run cannot be confirmed: it says so and
// fails, after having set up its hidden start-up window in the profile base.
TEST(DesktopExecutable, SmokeRunUsesTheProfileBaseAsGivenAndFailsHonestly) {
  testing::TempDir dir;
  const std::string relative = "velmora-e2e-" + platform::random_hex(6).value();
  struct Case {
    std::string value;
    std::filesystem::path expected;
  };
  for (const Case& c : {Case{(dir / "abs").string(), dir / "abs"},
                        Case{relative, std::filesystem::current_path() / relative}}) {
    auto r = run_process({VELMORA_EXE, "--app-smoke"},
                         {{"VELMORA_LAB_PROFILE_DIR", c.value}, {"DISPLAY", "\x01unset"}, {"WAYLAND_DISPLAY", "\x01unset"}});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("Velmora TT Nevri: ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(std::filesystem::is_directory(c.expected / "desktop-webview")) << c.expected;
    bool left = any_process_naming(c.expected.string());
    for (int i = 0; i < 400 && left; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      left = any_process_naming(c.expected.string());
    }
    EXPECT_FALSE(left) << "a browser outlived the program";
  }
  std::filesystem::remove_all(std::filesystem::current_path() / relative);
}

}  // namespace
}  // namespace velmora::desktop
