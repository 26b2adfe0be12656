#include "native/app/command_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace velmora::app {
namespace {

struct Expected {
  const char* name;
  CommandRoute route_outside_smoke;
  CommandRoute route_in_smoke;
  bool wired;  // answered by a service of this build
};

constexpr auto F = CommandRoute::fixed;
constexpr auto O = CommandRoute::obs;
constexpr auto S = CommandRoute::store;
constexpr auto U = CommandRoute::unknown;

// Every name of the command table, and how it is matched in each mode.
const Expected kCommands[] = {
    {"connectLive", F, F, true},
    {"startupPhase", F, F, true},
    {"getLiveTools", F, F, true},
    {"setLiveTools", F, F, true},
    {"disconnectLive", F, F, true},
    {"openObsSettings", F, F, true},
    {"installAppUpdate", F, U, true},
    {"stopAudioDucking", F, F, true},
    {"getAppUpdateState", F, F, true},
    {"downloadAppUpdate", F, F, true},
    {"setMinimizeToTray", F, F, true},
    {"startAudioDucking", F, F, true},
    {"rendererSmokeStep", U, F, true},
    {"checkForAppUpdates", F, F, true},
    {"rendererSmokeReady", U, F, true},
    {"loadUserData", S, S, true},
    {"saveUserData", S, S, true},
    {"getCustomSound", S, S, true},
    {"saveCustomSound", S, S, true},
    {"listCustomSounds", S, S, true},
    {"deleteCustomSound", S, S, true},
    {"clearCustomSounds", S, S, true},
    {"getCreatorAvatar", S, S, true},
    {"saveCreatorAvatar", S, S, true},
    {"deleteCreatorAvatar", S, S, true},
    {"clearCreatorAvatars", S, S, true},
    {"getCreatorLiveStatus", S, S, true},
    // Every other name beginning with "obs" goes to the OBS handler.
    {"obs", O, O, true},
    {"obsConnect", O, O, true},
    {"obsNoSuchCommand", O, O, true},
    {"obsloadUserData", O, O, true},
    // Anything else is unknown: other letter case, trailing blank, prefixes.
    {"", U, U, false},
    {"ob", U, U, false},
    {"Obs", U, U, false},
    {"OBSConnect", U, U, false},
    {"LoadUserData", U, U, false},
    {"loaduserdata", U, U, false},
    {"loadUserData ", U, U, false},
    {" loadUserData", U, U, false},
    {"loadUserData/x", U, U, false},
    {"connectLiv", U, U, false},
    {"unknownCommand", U, U, false},
};

TEST(CommandTable, MatchesEveryNameInBothModes) {
  for (const auto& c : kCommands) {
    for (const bool smoke : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (smoke ? " (smoke)" : ""));
      const CommandMatch match = match_native_command(c.name, smoke);
      const CommandRoute expected = smoke ? c.route_in_smoke : c.route_outside_smoke;
      EXPECT_EQ(match.route, expected);
      EXPECT_EQ(match.row != nullptr, expected != CommandRoute::unknown);
      EXPECT_EQ(match.wired(), expected != CommandRoute::unknown && c.wired);
      if (match.route == CommandRoute::fixed || match.route == CommandRoute::store) {
        EXPECT_EQ(match.row->name, c.name);
      }
    }
  }
}

TEST(CommandTable, HoldsExactlyTheNamesOfTheTable) {
  std::set<std::string> named;
  for (const auto& c : kCommands) {
    if (match_native_command(c.name, false).route == CommandRoute::fixed ||
        match_native_command(c.name, true).route == CommandRoute::fixed ||
        match_native_command(c.name, false).route == CommandRoute::store) {
      named.insert(c.name);
    }
  }
  std::set<std::string> rows;
  for (const auto& row : fixed_command_rows()) rows.insert(std::string(row.name));
  for (const auto& row : store_command_rows()) rows.insert(std::string(row.name));
  EXPECT_EQ(fixed_command_rows().size(), 15u);
  EXPECT_EQ(store_command_rows().size(), 12u);
  EXPECT_EQ(rows, named);
  EXPECT_TRUE(obs_command_row().name.empty());
}

// The transport learns each command's body limit and error status from its
// row, whatever the mode and whether or not its service is wired.
TEST(CommandTable, RowsCarryWhatTheTransportNeeds) {
  EXPECT_EQ(command_traits("saveUserData").body_limit, 73'400'320u);
  EXPECT_FALSE(command_traits("saveUserData").error_object_is_bad_request);
  EXPECT_TRUE(command_traits("saveCustomSound").error_object_is_bad_request);
  EXPECT_EQ(command_traits("saveCustomSound").body_limit, 12'582'912u);
  for (const char* name : {"saveuserdata", "", "loadUserData", "obsConnect", "rendererSmokeStep", "unknown"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(command_traits(name).body_limit, 12'582'912u);
    EXPECT_FALSE(command_traits(name).error_object_is_bad_request);
  }
}

}  // namespace
}  // namespace velmora::app
