/*
 * Checks the platform folder lookups. The data and config folders come from XDG_DATA_HOME and
 * XDG_CONFIG_HOME only when those hold absolute paths, and otherwise fall back to folders under
 * HOME. executable_path must name this running test program.
 */
#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

#include <cstdlib>
#include <optional>
#include <string>

namespace velmora::platform {
namespace {

using testing::ScopedEnv;

TEST(Folders, XdgVariablesWinWhenAbsolute) {
  // HOME is fixed so the fallback folders in the second and third cases have known values.
  ScopedEnv home("HOME", "/home/tester");
  struct Case {
    std::optional<std::string> data, config;
    std::string want_data, want_config;
  };
  const Case cases[] = {
      {"/x/data", "/x/config", "/x/data", "/x/config"},
      {std::nullopt, std::nullopt, "/home/tester/.local/share", "/home/tester/.config"},
      {"relative/data", "", "/home/tester/.local/share", "/home/tester/.config"},  // invalid values are ignored
  };
  for (const auto& c : cases) {
    ScopedEnv d("XDG_DATA_HOME", c.data), cf("XDG_CONFIG_HOME", c.config);
    EXPECT_EQ(local_data_dir(), std::filesystem::path(c.want_data));
    EXPECT_EQ(roaming_config_dir(), std::filesystem::path(c.want_config));
  }
}

TEST(Folders, ExecutablePathIsThisTest) {
  auto exe = executable_path();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  // Comparing the stem ignores any extension, such as ".exe".
  EXPECT_EQ(exe->stem(), VELMORA_TEST_PROGRAM);
}

}  // namespace
}  // namespace velmora::platform
