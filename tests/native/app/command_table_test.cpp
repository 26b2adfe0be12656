#include "native/app/command_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace velmora::app {
namespace {

// How a name is found in one mode: its own row, the row of every other
// "obs" name, or no row (unknown).
enum class Found { own_row, obs_prefix_row, unknown };

struct Expected {
  const char* name;
  Found outside_smoke;
  Found in_smoke;
};

constexpr auto R = Found::own_row;
constexpr auto P = Found::obs_prefix_row;
constexpr auto U = Found::unknown;

// Every name of the command table, and how it is found in each mode.
const Expected kCommands[] = {
    {"connectLive", R, R},
    {"disconnectLive", R, R},
    {"startupPhase", R, R},
    {"openObsSettings", R, R},
    {"setMinimizeToTray", R, R},
    {"rendererSmokeStep", U, R},
    {"rendererSmokeReady", U, R},
    {"getLiveTools", R, R},
    {"setLiveTools", R, R},
    {"getCreatorLiveStatus", R, R},
    {"startAudioDucking", R, R},
    {"stopAudioDucking", R, R},
    {"checkForAppUpdates", R, R},
    {"getAppUpdateState", R, R},
    {"downloadAppUpdate", R, R},
    {"installAppUpdate", R, U},
    {"obsConnect", R, R},
    {"obsDisconnect", R, R},
    {"obsGetStatus", R, R},
    {"obsConfigure", R, R},
    {"obsListScenes", R, R},
    {"obsListInputs", R, R},
    {"obsListSceneItems", R, R},
    {"obsSetScene", R, R},
    {"obsSetSceneItem", R, R},
    {"obsGetInputText", R, R},
    {"obsSetInputText", R, R},
    {"obsSaveReplay", R, R},
    {"obsDuck", R, R},
    {"obsRestore", R, R},
    {"loadUserData", R, R},
    {"saveUserData", R, R},
    {"getCustomSound", R, R},
    {"saveCustomSound", R, R},
    {"listCustomSounds", R, R},
    {"deleteCustomSound", R, R},
    {"clearCustomSounds", R, R},
    {"getCreatorAvatar", R, R},
    {"saveCreatorAvatar", R, R},
    {"deleteCreatorAvatar", R, R},
    {"clearCreatorAvatars", R, R},
    // Every other name beginning with "obs" goes to the OBS service.
    {"obs", P, P},
    {"obsNoSuchCommand", P, P},
    {"obsloadUserData", P, P},
    // Anything else is unknown: other letter case, trailing blank, prefixes.
    {"", U, U},
    {"ob", U, U},
    {"Obs", U, U},
    {"OBSConnect", U, U},
    {"LoadUserData", U, U},
    {"loaduserdata", U, U},
    {"loadUserData ", U, U},
    {" loadUserData", U, U},
    {"loadUserData/x", U, U},
    {"connectLiv", U, U},
    {"unknownCommand", U, U},
};

TEST(CommandTable, FindsEveryNameInBothModes) {
  for (const auto& c : kCommands) {
    for (const bool smoke : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (smoke ? " (smoke)" : ""));
      const CommandRow* row = find_native_command(c.name, smoke);
      const Found expected = smoke ? c.in_smoke : c.outside_smoke;
      ASSERT_EQ(row != nullptr, expected != U);
      if (!row) continue;
      EXPECT_NE(row->handler, nullptr);
      EXPECT_EQ(row->name, expected == R ? std::string_view(c.name) : std::string_view());
    }
  }
}

TEST(CommandTable, HoldsExactlyTheNamesOfTheTable) {
  std::set<std::string> named;
  for (const auto& c : kCommands) {
    if (c.outside_smoke == R || c.in_smoke == R) named.insert(c.name);
  }
  std::set<std::string> rows;
  for (const auto& row : native_command_rows()) rows.insert(std::string(row.name));
  EXPECT_EQ(native_command_rows().size(), 41u);
  EXPECT_EQ(rows, named);
}

// The transport learns each command's body limit and error status from its
// row; a name without a row gets the defaults.
TEST(CommandTable, RowsCarryWhatTheTransportNeeds) {
  for (const bool smoke : {false, true}) {
    EXPECT_EQ(find_native_command("saveUserData", smoke)->traits.body_limit, 73'400'320u);
    EXPECT_FALSE(find_native_command("saveUserData", smoke)->traits.error_object_is_bad_request);
    EXPECT_TRUE(find_native_command("saveCustomSound", smoke)->traits.error_object_is_bad_request);
    EXPECT_EQ(find_native_command("saveCustomSound", smoke)->traits.body_limit, 12'582'912u);
  }
  for (const auto& row : native_command_rows()) {
    if (row.name == "saveUserData" || row.name == "saveCustomSound") continue;
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.traits.body_limit, 12'582'912u);
    EXPECT_FALSE(row.traits.error_object_is_bad_request);
  }
  const server::CommandTraits defaults;
  EXPECT_EQ(find_native_command("obsNoSuchCommand", false)->traits.body_limit, defaults.body_limit);
  EXPECT_EQ(defaults.body_limit, 12'582'912u);
  EXPECT_FALSE(defaults.error_object_is_bad_request);
}

}  // namespace
}  // namespace velmora::app
