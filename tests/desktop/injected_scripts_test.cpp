// The injected script of each app window, and the scripts it carries.
#include "desktop/injected_scripts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/files.hpp"
#include "support/scoped_env.hpp"

namespace velmora::desktop {
namespace {

const std::string kOrigin = "http://127.0.0.1:47931";
const std::string kToken(64, 'f');

// Reads a script from the test source tree's resources/injected folder, so each expectation is
// compared byte for byte with the file on disk.
std::string resource(const std::string& name) {
  return velmora::testing::read_expected_file(std::string(VELMORA_TEST_SOURCE_DIR) + "/resources/injected/" + name);
}

TEST(InjectedScripts, CarryTheResourceFilesUnchanged) {
  EXPECT_EQ(bridge_script(), resource("bridge.js"));
  // The features script is the Polish speech script and the page-features script joined by exactly
  // one newline, in that order.
  EXPECT_EQ(page_features_script(), resource("polish-tts.js") + "\n" + resource("page-features.js"));
  EXPECT_EQ(update_dialog_script(), resource("update-dialog.js"));
}

TEST(InjectedScripts, EachWindowGetsItsScriptsAndArguments) {
  struct Case {
    std::string label;
    bool smoke;
    std::optional<std::string> creator;
    std::string role;
    std::string creator_argument;
    bool features;
    bool updates;
  };
  // Without smoke, role and creator are always null; the features script goes only to "velmora",
  // and so does the update dialog, but only outside smoke. With smoke, "velmora" gets role "main"
  // and "velmora-obs" gets "obs", while any other label, including "Velmora" in another case, gets
  // null. The creator reaches the main window only after trimming: " @Ala.Nowak_1 " becomes
  // "Ala.Nowak_1". A name with a space, an empty name or an invalid byte gives null, and so does
  // any creator on the OBS window.
  const std::vector<Case> cases = {
      {"velmora", false, std::nullopt, "null", "null", true, true},
      {"velmora", false, "ala", "null", "null", true, true},
      {"velmora-obs", false, std::nullopt, "null", "null", false, false},
      {"other", false, std::nullopt, "null", "null", false, false},
      {"velmora", true, std::nullopt, "\"main\"", "null", true, false},
      {"velmora", true, " @Ala.Nowak_1 ", "\"main\"", "\"Ala.Nowak_1\"", true, false},
      {"velmora", true, "ala kot", "\"main\"", "null", true, false},
      {"velmora", true, "", "\"main\"", "null", true, false},
      {"velmora", true, "ala\xff", "\"main\"", "null", true, false},
      {"velmora-obs", true, "ala", "\"obs\"", "null", false, false},
      {"other", true, "ala", "null", "null", false, false},
      {"Velmora", true, "ala", "null", "null", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + (c.smoke ? " smoke " : " ") + c.creator.value_or("<unset>"));
    auto script = app_window_script({.label = c.label,
                                     .origin = kOrigin,
                                     .session_token = kToken,
                                     .smoke = c.smoke,
                                     .smoke_creator = c.creator});
    ASSERT_TRUE(script.has_value()) << script.error();
    // The whole script is guarded to run only in the top frame of the given origin. The bridge is
    // installed with token, role and creator. A script that is left out leaves an empty line in
    // its slot, so the newlines stay in the same places.
    const std::string expected = "if (window.top === window && location.origin === \"http://127.0.0.1:47931\") {\n" +
                                 std::string(bridge_script()) + "\ninstallBridge(\"" + kToken + "\"," + c.role + "," +
                                 c.creator_argument + ");\n" +
                                 (c.features ? std::string(page_features_script()) : "") + "\n" +
                                 (c.updates ? std::string(update_dialog_script()) : "") + "\n}";
    EXPECT_EQ(*script, expected);
  }
}

// The origin carries a quote, code meant to end the literal, U+2028 and "</script>". The token
// carries a backslash and a newline.
TEST(InjectedScripts, ValuesArePastedAsAsciiJsonStrings) {
  auto script = app_window_script({.label = "other",
                                   .origin = "http://x\"); alert(1); (\"\u2028</script>",
                                   .session_token = "t\\\n"});
  ASSERT_TRUE(script.has_value());
  EXPECT_TRUE(script->starts_with(
      "if (window.top === window && location.origin === \"http://x\\\"); alert(1); (\\\"\\u2028</script>\") {\n"))
      << script->substr(0, 120);
  EXPECT_NE(script->find("\ninstallBridge(\"t\\\\\\n\",null,null);\n"), std::string::npos);
  EXPECT_EQ(script_string_literal("żółw"), "\"\\u017c\\u00f3\\u0142w\"");
  EXPECT_EQ(script_string_literal("a\xc3"), std::nullopt);
}

TEST(InjectedScripts, InvalidTextInTheOriginOrTokenIsAnError) {
  // Invalid UTF-8 in either value fails the whole script rather than giving a partly escaped one.
  EXPECT_FALSE(app_window_script({.label = "velmora", .origin = "http://\xff", .session_token = kToken}).has_value());
  EXPECT_FALSE(app_window_script({.label = "velmora", .origin = kOrigin, .session_token = "\xc3"}).has_value());
}

TEST(InjectedScripts, SmokeCreatorComesFromTheEnvironment) {
  {
    testing::ScopedEnv unset("VELMORA_LAB_SMOKE_CREATOR", std::nullopt);
    EXPECT_EQ(smoke_creator_variable(), std::nullopt);
  }
  testing::ScopedEnv set("VELMORA_LAB_SMOKE_CREATOR", "@ala ");
  // The variable comes back raw, with the "@" and the space kept. Trimming happens only when the
  // script is built.
  EXPECT_EQ(smoke_creator_variable(), "@ala ");
}

}  // namespace
}  // namespace velmora::desktop
