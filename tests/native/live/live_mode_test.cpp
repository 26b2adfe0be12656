#include "native/live/live_mode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora::live {
namespace {

// The settings file's texts: only the two stored ones, exactly, name a mode.
TEST(LiveModeTest, StoredTextsReadAndWriteBackExactly) {
  struct Case {
    std::string text;
    std::optional<LiveMode> parsed;  // what setLiveTools accepts
    LiveMode loaded;                 // what a settings file holding it means
  };
  const Case cases[] = {
      {"standard", LiveMode::standard, LiveMode::standard},
      {"browser", LiveMode::browser, LiveMode::browser},
      {"Browser", std::nullopt, LiveMode::standard},
      {"Standard", std::nullopt, LiveMode::standard},
      {"BROWSER", std::nullopt, LiveMode::standard},
      {" browser", std::nullopt, LiveMode::standard},
      {"browser ", std::nullopt, LiveMode::standard},
      {std::string("browser\0", 8), std::nullopt, LiveMode::standard},
      {"native", std::nullopt, LiveMode::standard},
      {"", std::nullopt, LiveMode::standard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(parse_live_mode(c.text), c.parsed);
    EXPECT_EQ(live_mode_or_standard(c.text), c.loaded);
  }
  for (LiveMode mode : {LiveMode::standard, LiveMode::browser}) {
    EXPECT_EQ(parse_live_mode(live_mode_text(mode)), mode);
  }
  EXPECT_EQ(live_mode_text(LiveMode::standard), "standard");
  EXPECT_EQ(live_mode_text(LiveMode::browser), "browser");
  // A default-made mode is the native connection, as fresh settings are.
  EXPECT_EQ(LiveMode{}, LiveMode::standard);
}

}  // namespace
}  // namespace velmora::live
