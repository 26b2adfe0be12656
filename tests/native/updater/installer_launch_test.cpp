// The installer's start as the system sees it: a real program (the stand-in,
// which records how it was started) given the three arguments, no console
// window and the null device for its standard streams, not waited for.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "native/updater/updater.hpp"
#include "support/eventually.hpp"
#include "support/file_faults.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::updater {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(InstallerLaunch, StartsTheInstallerSilentlyWithItsThreeArguments) {
  velmora::testing::TempDir dir;
  const fs::path installer = dir / "0123456789abcdef-Velmora-TT-Setup-1.2.0.exe";
  fs::copy_file(VELMORA_STANDIN_EXE, installer);
  const fs::path record = dir / "started.txt";
  const auto record_text = record.u8string();
  velmora::testing::ScopedEnv env("VELMORA_STANDIN_RECORD", std::string(record_text.begin(), record_text.end()));
  ASSERT_TRUE(launch_installer(installer).has_value());
  ASSERT_TRUE(velmora::testing::eventually([&] { return fs::exists(record); }));
  std::string expected = "--updated\n/S\n--force-run\nstd0 null\nstd1 null\nstd2 null\n";
#ifdef _WIN32
  expected += "console window no\n";
#endif
  EXPECT_EQ(read_all(record), expected);
}

TEST(InstallerLaunch, AFileThatIsNoProgramIsInstallerLaunch) {
  velmora::testing::TempDir dir;
  const fs::path installer = dir / "0123456789abcdef-Velmora-TT-Setup-1.2.0.exe";
  std::ofstream(installer, std::ios::binary) << "not a program";
  auto r = launch_installer(installer);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "installer-launch");
}

// The installer is made executable before it starts: when that fails it
// is not started, and the answer is installer-launch.
TEST(InstallerLaunch, AModeThatCannotBeSetIsInstallerLaunch) {
  velmora::testing::TempDir dir;
  const fs::path installer = dir / "0123456789abcdef-Velmora-TT-Setup-1.2.0.exe";
  fs::copy_file(VELMORA_STANDIN_EXE, installer);
  velmora::testing::FileFaults faults;
  faults.fail(velmora::testing::FileCall::mode, 1, std::make_error_code(std::errc::permission_denied));
  auto r = launch_installer(installer);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "installer-launch");
  EXPECT_EQ(faults.failed(velmora::testing::FileCall::mode), 1);
}

}  // namespace
}  // namespace velmora::updater
