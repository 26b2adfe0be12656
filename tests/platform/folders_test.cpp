#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace velmora::platform {
namespace {

// Sets (or with nothing, unsets) a variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Folders, XdgVariablesWinWhenAbsolute) {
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
  EXPECT_EQ(exe->filename(), "platform_tests");
}

}  // namespace
}  // namespace velmora::platform
